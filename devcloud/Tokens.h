#pragma once

// Users, token sessions with expiry, and the OAuth token request (password and refresh grants).

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devcloud {

struct User {
    std::string name;
    std::string password;
    int64_t userId = 0;
    std::string features;
};

class TokenStore {
public:
    using Clock = std::chrono::steady_clock;

    struct Session {
        std::string accessToken;
        std::string refreshToken;
        int64_t userId = 0;
        Clock::time_point accessExpiry;
        Clock::time_point refreshExpiry;
        bool revoked = false;
    };

    enum class Check { Ok, Missing, Unknown, Expired };

    // The reply of one token request: HTTP status and JSON body.
    struct OAuthReply {
        int status = 200;
        Json::Value body;
        std::string grantType;
    };

    TokenStore();

    void setClient(const std::string& clientId, const std::string& clientSecret);
    void setLifetimes(std::chrono::seconds access, std::chrono::seconds refresh);
    void addUser(const User& user);
    std::optional<User> userById(int64_t userId) const;
    std::optional<User> userByName(const std::string& name) const;

    // A fresh session for the user (no password asked); nullopt for an unknown user.
    std::optional<Session> issue(const std::string& name);
    std::optional<Session> newestSession(const std::string& name) const;
    bool accessExpired(const Session& s) const { return Clock::now() >= s.accessExpiry; }
    bool refreshExpired(const Session& s) const { return Clock::now() >= s.refreshExpiry; }

    Check checkAccess(const std::string& token, int64_t& userId) const;

    // Expires access tokens now: one token, one user's, or all (both empty). With |refresh| also the
    // refresh tokens. Returns the number of sessions touched.
    int expire(const std::string& name, const std::string& token, bool refresh);

    // POST oauth/access_token with a form body.
    OAuthReply accessTokenRequest(const std::string& body);
    // One-time web code for the access token of the form "access_token=…": 200 {"code"} for a
    // valid token, 400 {"error":20009} (expired or unknown token) or 400 {"error":20012}.
    OAuthReply authCodeRequest(const std::string& body);

    void clear();

private:
    Session newSessionLocked(int64_t userId);
    static std::string randomToken();

    mutable std::mutex m_mutex;
    std::string m_clientId;
    std::string m_clientSecret;
    std::chrono::seconds m_accessTtl{3600};
    std::chrono::seconds m_refreshTtl{30 * 24 * 3600};
    std::vector<User> m_users;
    std::vector<Session> m_sessions;  // oldest first
};

}  // namespace devcloud
