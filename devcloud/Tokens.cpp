/*
 * Holds users and their token sessions in memory behind one mutex and answers OAuth token and code
 * requests from them. The password grant, the refresh grant and issue() all create sessions
 * through newSessionLocked, which appends to m_sessions; checkAccess later finds the access token
 * in that list. A refresh marks the old session revoked instead of erasing it, and clear() is what
 * empties the list. OAuth failures come back as status 400 with a numeric "error", while success
 * keeps the reply's default status of 200.
 */
#include "Tokens.h"

#include "Envelope.h"

namespace devcloud {

namespace {

Json::Value oauthError(int code) {
    Json::Value v(Json::objectValue);
    v["error"] = code;
    return v;
}

}  // namespace

TokenStore::TokenStore() = default;

void TokenStore::setClient(const std::string& clientId, const std::string& clientSecret) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clientId = clientId;
    m_clientSecret = clientSecret;
}

// Applies to sessions created from now on. Existing ones keep their expiry, because
// newSessionLocked stores absolute time points.
void TokenStore::setLifetimes(std::chrono::seconds access, std::chrono::seconds refresh) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accessTtl = access;
    m_refreshTtl = refresh;
}

void TokenStore::addUser(const User& user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The name is the key: a second add with the same name replaces the whole record, so m_users
    // holds each name once.
    for (User& u : m_users) {
        if (u.name == user.name) {
            u = user;
            return;
        }
    }
    m_users.push_back(user);
}

std::optional<User> TokenStore::userById(int64_t userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The result is a copy, so the caller keeps no reference into m_users once the lock is gone.
    for (const User& u : m_users)
        if (u.userId == userId)
            return u;
    return std::nullopt;
}

std::optional<User> TokenStore::userByName(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const User& u : m_users)
        if (u.name == name)
            return u;
    return std::nullopt;
}

std::string TokenStore::randomToken() {
    return randomHex(20);
}

// The caller must hold m_mutex; it is not recursive, so locking here again would deadlock. The
// append may reallocate m_sessions, which invalidates pointers and references into it, hence the
// returned copy.
TokenStore::Session TokenStore::newSessionLocked(int64_t userId) {
    Session s;
    s.accessToken = randomToken();
    s.refreshToken = randomToken();
    s.userId = userId;
    Clock::time_point now = Clock::now();
    s.accessExpiry = now + m_accessTtl;
    s.refreshExpiry = now + m_refreshTtl;
    m_sessions.push_back(s);
    return s;
}

std::optional<TokenStore::Session> TokenStore::issue(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const User& u : m_users)
        if (u.name == name)
            return newSessionLocked(u.userId);
    return std::nullopt;
}

std::optional<TokenStore::Session> TokenStore::newestSession(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t userId = 0;
    bool found = false;
    for (const User& u : m_users) {
        if (u.name == name) {
            userId = u.userId;
            found = true;
        }
    }
    if (!found)
        return std::nullopt;
    // Sessions are appended, so the first match from the back is the newest. Revoked ones are
    // skipped, but an expired one is still returned; callers can test it with accessExpired().
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it)
        if (it->userId == userId && !it->revoked)
            return *it;
    return std::nullopt;
}

// Writes |userId| only for Ok. A revoked token answers Unknown, just like one that was never
// issued. Expiry is inclusive: with a lifetime of 0 the token is Expired at its first check.
TokenStore::Check TokenStore::checkAccess(const std::string& token, int64_t& userId) const {
    if (token.empty())
        return Check::Missing;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Session& s : m_sessions) {
        if (s.accessToken == token) {
            if (s.revoked)
                return Check::Unknown;
            if (Clock::now() >= s.accessExpiry)
                return Check::Expired;
            userId = s.userId;
            return Check::Ok;
        }
    }
    return Check::Unknown;
}

int TokenStore::expire(const std::string& name, const std::string& token, bool refresh) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays empty when no name is given, which means no user filter. An unknown name must return 0
    // below, or it would look like "no name" and expire everybody's sessions.
    std::optional<int64_t> userId;
    if (!name.empty()) {
        for (const User& u : m_users)
            if (u.name == name)
                userId = u.userId;
        if (!userId)
            return 0;
    }
    // One second back, so the >= comparisons report expiry from this moment on.
    Clock::time_point past = Clock::now() - std::chrono::seconds(1);
    int count = 0;
    for (Session& s : m_sessions) {
        if (s.revoked)
            continue;
        // The name and token filters combine: with both given, a session must match both. Only
        // access tokens are compared, so passing a refresh token here touches nothing.
        if (!token.empty() && s.accessToken != token)
            continue;
        if (userId && s.userId != *userId)
            continue;
        s.accessExpiry = past;
        if (refresh)
            s.refreshExpiry = past;
        ++count;
    }
    return count;
}

// Checks run from general to specific: unreadable form 20013, missing field 20012, wrong client
// 20011, then the errors of the chosen grant, or 20010 for a grant other than the two handled
// here.
TokenStore::OAuthReply TokenStore::accessTokenRequest(const std::string& body) {
    OAuthReply reply;
    FormFields fields;
    std::string err;
    if (!parseForm(body, true, fields, err)) {
        reply.status = 400;
        reply.body = oauthError(20013);
        return reply;
    }
    std::string clientId, clientSecret, grantType;
    formValue(fields, "grant_type", grantType);
    // Set before the checks that follow, so their error replies also carry the requested grant.
    reply.grantType = grantType;
    if (!formValue(fields, "client_id", clientId) || !formValue(fields, "client_secret", clientSecret) ||
        clientId.empty() || clientSecret.empty() || grantType.empty()) {
        reply.status = 400;
        reply.body = oauthError(20012);
        return reply;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each value is compared only when it has been configured; an empty m_clientId or
    // m_clientSecret accepts whatever non-empty value the form sends.
    if ((!m_clientId.empty() && clientId != m_clientId) ||
        (!m_clientSecret.empty() && clientSecret != m_clientSecret)) {
        reply.status = 400;
        reply.body = oauthError(20011);
        return reply;
    }
    Session session;
    if (grantType == "password") {
        std::string username, password;
        if (!formValue(fields, "username", username) || !formValue(fields, "password", password)) {
            reply.status = 400;
            reply.body = oauthError(20012);
            return reply;
        }
        // Points into m_users, which cannot change while the lock is held.
        const User* user = nullptr;
        for (const User& u : m_users)
            if (u.name == username && u.password == password)
                user = &u;
        if (!user) {
            reply.status = 400;
            reply.body = oauthError(20014);
            return reply;
        }
        session = newSessionLocked(user->userId);
    } else if (grantType == "refresh_token") {
        std::string refreshToken;
        if (!formValue(fields, "refresh_token", refreshToken) || refreshToken.empty()) {
            reply.status = 400;
            reply.body = oauthError(20012);
            return reply;
        }
        Session* old = nullptr;
        for (Session& s : m_sessions)
            if (s.refreshToken == refreshToken)
                old = &s;
        // An already used refresh token is revoked and gets the same 20008 as an unknown one, so
        // each refresh token works once.
        if (!old || old->revoked) {
            reply.status = 400;
            reply.body = oauthError(20008);
            return reply;
        }
        if (Clock::now() >= old->refreshExpiry) {
            reply.status = 400;
            reply.body = oauthError(20018);
            return reply;
        }
        // Revoking also ends the old access token, since checkAccess looks at the same flag.
        old->revoked = true;
        int64_t userId = old->userId;  // |old| dangles once a session is appended
        session = newSessionLocked(userId);
    } else {
        reply.status = 400;
        reply.body = oauthError(20010);
        return reply;
    }
    reply.body = Json::Value(Json::objectValue);
    reply.body["access_token"] = session.accessToken;
    reply.body["refresh_token"] = session.refreshToken;
    // The full lifetime in seconds, 3600 by default. It matches the session just made because the
    // lock has been held since then.
    reply.body["expires_in"] = static_cast<Json::Int64>(m_accessTtl.count());
    return reply;
}

// Client credentials and lifetimes are kept.
void TokenStore::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users.clear();
    m_sessions.clear();
}

TokenStore::OAuthReply TokenStore::authCodeRequest(const std::string& body) {
    OAuthReply reply;
    reply.grantType = "code";
    FormFields fields;
    std::string err;
    std::string token;
    if (!parseForm(body, true, fields, err) || !formValue(fields, "access_token", token) || token.empty()) {
        reply.status = 400;
        reply.body = oauthError(20012);
        return reply;
    }
    int64_t userId = 0;
    // Called without holding m_mutex, because checkAccess locks it itself. The token is not empty
    // here, so a result other than Ok means unknown, revoked or expired.
    if (checkAccess(token, userId) != Check::Ok) {
        reply.status = 400;
        reply.body = oauthError(20009);
        return reply;
    }
    reply.body = Json::Value(Json::objectValue);
    reply.body["code"] = randomToken().substr(0, 16);
    return reply;
}

}  // namespace devcloud
