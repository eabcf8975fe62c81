/*
 * Serves a long-polling push channel and the control routes that drive it. A client first asks
 * with conn and gets a session, then polls with its sid; a poll is held until an item for the
 * session's user or watched cids arrives, a script matches, or the hold time ends. Published items
 * go into one log ordered by sequence number, and each session keeps a cursor into it. All of this
 * state is guarded by m_mutex, and whoever changes what a held poll waits for must notify
 * m_changed afterwards.
 */
#include "devcloud/PushServer.h"

#include <httplib.h>

#include "JsonReply.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "devcloud/Envelope.h"

namespace devcloud {

namespace {

// Once the log is full, later requests are served but not recorded until the log is cleared.
constexpr size_t kMaxRequestLog = 10000;
// Longest single wait of a held poll, and so about how long a vanished client can go unnoticed.
constexpr int kPeerCheckMs = 50;

// Returns -1 for sockets that are not IP; findConnectionFd accepts only positive ports, so such a
// socket cannot match.
int portOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    }
    return -1;
}

// The descriptor of this process's TCP connection from |localPort| to |remotePort| (the library
// does not hand it to handlers), or -1. The connection stays open while its handler runs.
int findConnectionFd(int localPort, int remotePort) {
    if (localPort <= 0 || remotePort <= 0) {
        return -1;
    }
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor opened for this very
        // listing.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLen = sizeof local;
        socklen_t peerLen = sizeof peer;
        // getsockname fails on descriptors that are not sockets and getpeername on sockets without
        // a peer, such as listening ones, so both are filtered out here.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
            continue;
        }
        if (portOf(local) == localPort && portOf(peer) == remotePort) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// True when the peer has closed the connection (or it broke).
bool peerClosed(int fd) {
    char c = 0;
    // MSG_PEEK leaves any byte in place for the HTTP library, and MSG_DONTWAIT returns at once,
    // which matters because handlePoll calls this with m_mutex held.
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        return true;
    }
    // EAGAIN and EWOULDBLOCK mean an open but silent connection, and EINTR says nothing about the
    // peer, so none of them counts as closed.
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Uses the steady clock, so changing the system time neither expires sessions nor keeps them
// alive.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Decimal int64 of 1 to 18 digits (no sign, no spaces).
bool parseId(const std::string& text, int64_t& out) {
    // Eighteen nines are still below the int64 limit of 9223372036854775807, so the loop below
    // cannot overflow. out is written only on success.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// An empty text is a valid empty list, but an empty piece is not: "5,7" gives {5, 7}, while "5,,7"
// fails. On failure out may already hold the ids read before the bad piece.
bool parseIdList(const std::string& text, std::set<int64_t>& out, std::string& err) {
    out.clear();
    if (text.empty()) {
        return true;
    }
    size_t start = 0;
    // The bound includes text.size() so that a trailing comma is caught: for "5," start becomes 2,
    // equal to the size, and the empty last piece is refused.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        int64_t id = 0;
        if (!parseId(text.substr(start, comma - start), id)) {
            err = "bad id list";
            return false;
        }
        out.insert(id);
        start = comma + 1;
    }
    return true;
}

void badRequest(httplib::Response& res, const std::string& reason) {
    sendError(res, 400, reason);
    std::fprintf(stderr, "devcloud: 400 /sub: %s\n", reason.c_str());
}

// A missing body counts as an empty object, so control calls can rely on defaults. When this
// returns false the 400 answer is already set and the caller only has to return.
bool readBody(const httplib::Request& req, httplib::Response& res, Json::Value& body) {
    std::string err;
    if (req.body.empty()) {
        body = Json::Value(Json::objectValue);
        return true;
    }
    if (!parseJsonObject(req.body, body, err)) {
        Json::Value v(Json::objectValue);
        v["error"] = err;
        sendJson(res, 400, v);
        return false;
    }
    return true;
}

Json::Value okJson() {
    Json::Value v(Json::objectValue);
    v["ok"] = true;
    return v;
}

}  // namespace

PushServer::PushServer(const PushOptions& options) : m_options(options) {}

PushServer::~PushServer() {
    stop();
}

// The handlers capture this object, so it must outlive the server's use of them.
void PushServer::registerRoutes(httplib::Server& server) {
    server.Get("/sub", [this](const httplib::Request& req, httplib::Response& res) { handleSub(req, res); });
    server.Post("/_control/push/publish",
                [this](const httplib::Request& req, httplib::Response& res) { controlPublish(req, res); });
    server.Post("/_control/push/script",
                [this](const httplib::Request& req, httplib::Response& res) { controlScript(req, res); });
    server.Delete("/_control/push/script", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_scripts.clear();
        }
        sendJson(res, 200, okJson());
    });
    server.Post("/_control/push/config",
                [this](const httplib::Request& req, httplib::Response& res) { controlConfig(req, res); });
    server.Get("/_control/push/counters",
               [this](const httplib::Request&, httplib::Response& res) { sendJson(res, 200, counters()); });
    server.Delete("/_control/push/counters", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_counters = Counters();
        }
        sendJson(res, 200, okJson());
    });
    server.Get("/_control/push/requests", [this](const httplib::Request&, httplib::Response& res) {
        Json::Value v(Json::objectValue);
        v["requests"] = Json::Value(Json::arrayValue);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Json::Value& e : m_requestLog) {
            v["requests"].append(e);
        }
        sendJson(res, 200, v);
    });
    server.Delete("/_control/push/requests", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requestLog.clear();
        }
        sendJson(res, 200, okJson());
    });
    server.Get("/_control/push/sessions", [this](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, sessionsJson());
    });
    server.Post("/_control/push/expire", [this](const httplib::Request& req, httplib::Response& res) {
        Json::Value parsed;
        if (!readBody(req, res, parsed)) {
            return;
        }
        // Read through a const reference: the const operator[] gives null for a missing member,
        // where the non-const one would insert it.
        const Json::Value& body = parsed;
        // Without idleMs the limit is 0, which expires every session that has no poll waiting.
        const int idleMs = body["idleMs"].isInt() ? std::max(0, body["idleMs"].asInt()) : 0;
        Json::Value v(Json::objectValue);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            v["expired"] = expireSessions(idleMs);
        }
        sendJson(res, 200, v);
    });
    server.Post("/_control/push/reset", [this](const httplib::Request&, httplib::Response& res) {
        reset();
        sendJson(res, 200, okJson());
    });
}

int64_t PushServer::publish(const Json::Value& item) {
    return publish(item, 0);
}

// Target 0 means "take it from the item": an item with cid 42 then goes to target 42. If cid is
// not an integer the target stays 0.
int64_t PushServer::publish(const Json::Value& item, int64_t target) {
    if (target == 0) {
        const Json::Value& cid = item["cid"];
        if (cid.isInt64()) {
            target = cid.asInt64();
        }
    }
    return publishRaw(jsonText(item), target);
}

int64_t PushServer::publishRaw(const std::string& itemText, int64_t target) {
    int64_t seq = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        seq = appendItem(target, itemText);
    }
    // Notified after the lock is released, so woken polls do not run straight into a mutex still
    // held here.
    m_changed.notify_all();
    return seq;
}

// The caller holds m_mutex. Numbers only grow and items are added at the end, which keeps m_items
// sorted for the binary searches in anyFor and collect.
int64_t PushServer::appendItem(int64_t target, std::string text) {
    Item item;
    item.seq = m_nextSeq++;
    item.target = target;
    item.text = std::move(text);
    m_items.push_back(std::move(item));
    // The oldest items go first, whether or not every session has collected them; a session that
    // polls too late misses them.
    while (m_items.size() > m_options.maxLogItems) {
        m_items.pop_front();
    }
    ++m_counters.itemsPublished;
    return m_items.back().seq;
}

// Held polls wake and answer empty. The flag stays set, even through reset(), so later polls of a
// known session are answered without being held.
void PushServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_changed.notify_all();
}

// Held polls find their session gone and answer reconn. m_nextSeq runs on, so sequence numbers are
// not reused, and m_held is left alone because each held poll still lowers it on its way out.
void PushServer::reset() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.clear();
        m_items.clear();
        m_scripts.clear();
        m_requestLog.clear();
        m_counters = Counters();
    }
    m_changed.notify_all();
}

Json::Value PushServer::counters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v(Json::objectValue);
    v["connRequests"] = Json::Int64(m_counters.connRequests);
    v["pollRequests"] = Json::Int64(m_counters.pollRequests);
    v["badRequests"] = Json::Int64(m_counters.badRequests);
    v["answersWithData"] = Json::Int64(m_counters.answersWithData);
    v["emptyAnswers"] = Json::Int64(m_counters.emptyAnswers);
    v["reconnAnswers"] = Json::Int64(m_counters.reconnAnswers);
    v["scriptedAnswers"] = Json::Int64(m_counters.scriptedAnswers);
    v["itemsDelivered"] = Json::Int64(m_counters.itemsDelivered);
    v["itemsPublished"] = Json::Int64(m_counters.itemsPublished);
    v["sessionsCreated"] = Json::Int64(m_counters.sessionsCreated);
    v["sessionsExpired"] = Json::Int64(m_counters.sessionsExpired);
    v["superseded"] = Json::Int64(m_counters.superseded);
    v["maxHeld"] = Json::Int64(m_counters.maxHeld);
    v["abandoned"] = Json::Int64(m_counters.abandoned);
    // heldNow and sessions show the present state; the values above add up, or keep a peak, since
    // the counters were last cleared.
    v["heldNow"] = m_held;
    v["sessions"] = Json::UInt64(m_sessions.size());
    return v;
}

Json::Value PushServer::sessionsJson() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v(Json::objectValue);
    v["sessions"] = Json::Value(Json::arrayValue);
    for (const auto& entry : m_sessions) {
        const Session& s = *entry.second;
        Json::Value j(Json::objectValue);
        j["sid"] = s.sid;
        j["nick"] = s.nick;
        // Can be above 1 for a moment, while an older poll has yet to notice that a newer one
        // replaced it.
        j["waiting"] = s.waiting;
        j["cids"] = Json::Value(Json::arrayValue);
        for (int64_t c : s.cids) {
            j["cids"].append(Json::Int64(c));
        }
        v["sessions"].append(j);
    }
    return v;
}

// Takes the lock once and passes it by reference; each branch releases it before writing its
// answer.
void PushServer::handleSub(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Idle sessions are expired on incoming requests, not by a timer. expireSessions compares with
    // >=, so the 1 is added to let a session idle for exactly the limit survive: with 1000, 1000
    // ms stays and 1001 ms goes.
    expireSessions(static_cast<int64_t>(m_options.sessionTtlMs) + 1);
    const std::string cmd = req.get_param_value("cmd");

    Json::Value entry(Json::objectValue);
    entry["cmd"] = cmd;
    entry["nick"] = req.get_param_value("nick");
    entry["hasSid"] = req.has_param("sid");
    entry["sid"] = req.get_param_value("sid");
    entry["hasCid"] = req.has_param("cid");
    entry["cid"] = req.get_param_value("cid");
    std::string order;
    // Parameter names in the order of the query text (httplib keeps only a multimap).
    {
        size_t pos = 0;
        const std::string& target = req.target;
        const size_t q = target.find('?');
        if (q != std::string::npos) {
            pos = q + 1;
            while (pos < target.size()) {
                size_t amp = target.find('&', pos);
                if (amp == std::string::npos) {
                    amp = target.size();
                }
                const std::string pair = target.substr(pos, amp - pos);
                if (!order.empty()) {
                    order += ",";
                }
                // "/sub?cmd=polling&cid=5" gives "cmd,cid". Without '=' find returns npos and the
                // whole piece is taken as the name.
                order += pair.substr(0, pair.find('='));
                pos = amp + 1;
            }
        }
    }
    entry["order"] = order;
    // The query as it came over the wire, and the request headers (names as sent).
    entry["query"] =
        req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    entry["headers"] = Json::Value(Json::arrayValue);
    for (const auto& h : req.headers) {
        Json::Value pair(Json::arrayValue);
        pair.append(h.first);
        pair.append(h.second);
        entry["headers"].append(pair);
    }
    if (m_requestLog.size() < kMaxRequestLog) {
        m_requestLog.push_back(entry);
    }

    if (cmd == "conn") {
        handleConn(req, res, lock);
    } else if (cmd == "polling") {
        handlePoll(req, res, lock);
    } else {
        ++m_counters.badRequests;
        lock.unlock();
        badRequest(res, "unknown cmd");
    }
}

void PushServer::handleConn(const httplib::Request& req, httplib::Response& res,
                            std::unique_lock<std::mutex>& lock) {
    ++m_counters.connRequests;
    Script script;
    // Scripts come before any check, so a scripted answer goes out even for a bad nick and creates
    // no session.
    if (takeScript("conn", script)) {
        lock.unlock();
        answerScript(script, res);
        return;
    }
    int64_t user = 0;
    const std::string nick = req.get_param_value("nick");
    if (!parseId(nick, user)) {
        ++m_counters.badRequests;
        lock.unlock();
        badRequest(res, "bad nick");
        return;
    }
    // Shared ownership lets a held poll go on using its session after expiry or reset has taken it
    // out of the map.
    auto session = std::make_shared<Session>();
    session->sid = newSid();
    session->nick = nick;
    session->user = user;
    // A new session sees only what is published after it: if the next number is 8 the cursor is 7,
    // and item 8 is the first one beyond it.
    session->cursor = m_nextSeq - 1;
    session->lastActiveMs = steadyMs();
    m_sessions[session->sid] = session;
    ++m_counters.sessionsCreated;
    // Built under the lock, since it reads options that controlConfig may change.
    const std::string answer = connAnswer(session->sid);
    lock.unlock();
    res.status = 200;
    res.set_content(answer, "application/json");
}

// Entered with the lock held. After the early answers, the poll registers itself on the session
// and loops over its reasons to finish, each of which leaves by break so that the counts are
// undone in one place.
void PushServer::handlePoll(const httplib::Request& req, httplib::Response& res,
                            std::unique_lock<std::mutex>& lock) {
    // The directory scan runs unlocked so that it does not hold up other requests. Nothing read
    // from the shared state before it is used after it.
    lock.unlock();
    const int connectionFd = findConnectionFd(req.local_port, req.remote_port);
    lock.lock();
    ++m_counters.pollRequests;
    Script script;
    if (takeScript("polling", script)) {
        lock.unlock();
        answerScript(script, res);
        return;
    }
    std::set<int64_t> cids;
    std::string err;
    if (!parseIdList(req.get_param_value("cid"), cids, err)) {
        ++m_counters.badRequests;
        lock.unlock();
        badRequest(res, err);
        return;
    }
    const std::string sid = req.get_param_value("sid");
    auto found = m_sessions.find(sid);
    // No such session, for example because it expired or was reset: the answer is reconn at once,
    // without a hold.
    if (sid.empty() || found == m_sessions.end()) {
        ++m_counters.reconnAnswers;
        lock.unlock();
        res.status = 200;
        res.set_content("{\"cmd\":\"reconn\"}", "application/json");
        return;
    }
    std::shared_ptr<Session> session = found->second;
    // The watched cids are replaced on every poll, not added to, so a poll without cid watches
    // only the user's own target.
    session->cids = cids;
    session->lastActiveMs = steadyMs();
    // The newest poll owns the session. If the first poll holds 1 and a second raises the counter
    // to 2, the first wakes, sees 1 != 2 and leaves with an empty answer.
    const uint64_t generation = ++session->pollGeneration;
    m_changed.notify_all();  // an older poll of this session gives way
    // While this is above zero, expireSessions leaves the session alone, however long the hold
    // lasts.
    ++session->waiting;
    ++m_held;
    m_counters.maxHeld = std::max<int64_t>(m_counters.maxHeld, m_held);

    // Fixed at the start, so a changed holdMs applies to later polls, not to this one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.holdMs);
    std::string answer = "{\"cmd\":\"polling\"}";
    bool scripted = false;
    // The order of the checks matters: collect() moves the cursor, so a poll that is superseded or
    // whose client has gone must leave before it, or the items would be spent on an answer nobody
    // reads.
    for (;;) {
        auto current = m_sessions.find(sid);
        // The pointer is compared too, so a different session stored under the same sid does not
        // pass for this one.
        if (current == m_sessions.end() || current->second != session) {
            ++m_counters.reconnAnswers;
            answer = "{\"cmd\":\"reconn\"}";
            break;
        }
        if (m_stopped) {
            ++m_counters.emptyAnswers;
            break;
        }
        if (generation != session->pollGeneration) {
            // The client gave this poll up and asked again; the newer poll gets the items.
            ++m_counters.superseded;
            break;
        }
        // With no descriptor found (-1) the check is skipped and the poll just runs until another
        // reason ends it.
        if (connectionFd >= 0 && peerClosed(connectionFd)) {
            // The client went away (it aborted the poll); its items stay queued for the next poll.
            ++m_counters.abandoned;
            break;
        }
        if (takeScript("polling", script)) {
            scripted = true;
            break;
        }
        if (anyFor(*session)) {
            // The pointers lead into m_items and are good only while the lock is held, so the
            // texts are joined here, before any wait or unlock.
            std::vector<const Item*> items = collect(*session);
            answer = "{\"cmd\":\"polling\",\"data\":[";
            for (size_t i = 0; i < items.size(); ++i) {
                if (i > 0) {
                    answer += ",";
                }
                // Inserted as it was published; text from publishRaw is not checked for being
                // JSON.
                answer += items[i]->text;
            }
            answer += "]}";
            ++m_counters.answersWithData;
            m_counters.itemsDelivered += static_cast<int64_t>(items.size());
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested after the items, so even a holdMs of 0 delivers what is already queued.
        if (now >= deadline) {
            ++m_counters.emptyAnswers;
            break;
        }
        // Woken by new items, scripts and newer polls; the slices notice a client that went away.
        m_changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(kPeerCheckMs)));
    }
    --session->waiting;
    --m_held;
    // Idle time counts from the end of the hold, not from the arrival of the poll.
    session->lastActiveMs = steadyMs();
    lock.unlock();
    if (scripted) {
        answerScript(script, res);
        return;
    }
    res.status = 200;
    res.set_content(answer, "application/json");
}

// The first matching script in order of arrival wins. A count of 2 answers twice and is then
// erased; a negative count is never lowered and so never runs out. The caller holds m_mutex.
bool PushServer::takeScript(const std::string& cmd, Script& out) {
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        if (it->match != "any" && it->match != cmd) {
            continue;
        }
        // Copied before the countdown, because the entry may be erased just below.
        out = *it;
        if (it->remaining > 0 && --it->remaining == 0) {
            m_scripts.erase(it);
        }
        ++m_counters.scriptedAnswers;
        return true;
    }
    return false;
}

void PushServer::answerScript(const Script& script, httplib::Response& res) {
    res.status = script.status;
    res.set_content(script.body, "application/json");
}

// Finds the first item beyond the cursor by binary search, then scans on for a target equal to the
// user or a watched cid. The cursor stays put, so unmatched items can still reach a later poll
// that names their cid.
bool PushServer::anyFor(const Session& session) const {
    auto it = std::upper_bound(m_items.begin(), m_items.end(), session.cursor,
                               [](int64_t seq, const Item& item) { return seq < item.seq; });
    for (; it != m_items.end(); ++it) {
        if (it->target == session.user || session.cids.count(it->target) != 0) {
            return true;
        }
    }
    return false;
}

std::vector<const PushServer::Item*> PushServer::collect(Session& session) {
    std::vector<const Item*> out;
    auto it = std::upper_bound(m_items.begin(), m_items.end(), session.cursor,
                               [](int64_t seq, const Item& item) { return seq < item.seq; });
    for (; it != m_items.end(); ++it) {
        if (it->target == session.user || session.cids.count(it->target) != 0) {
            out.push_back(&*it);
        }
    }
    // The cursor passes every item, not just the matching ones. With cursor 4, item 5 for this
    // user and item 6 for an unwatched cid, only 5 is returned and the cursor becomes 6, so naming
    // that cid later does not bring item 6 back.
    session.cursor = m_nextSeq - 1;
    return out;
}

int PushServer::expireSessions(int64_t idleMs) {
    const int64_t now = steadyMs();
    int expired = 0;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const Session& s = *it->second;
        // Sessions with a held poll are spared, since their lastActiveMs dates from the start of
        // that poll.
        if (s.waiting == 0 && now - s.lastActiveMs >= idleMs) {
            ++m_counters.sessionsExpired;
            ++expired;
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

std::string PushServer::newSid() {
    // One generator per thread, so it needs no lock; m_sidCounter is shared and relies on the
    // caller holding m_mutex.
    static thread_local std::mt19937_64 rng(std::random_device{}());
    char buf[40];
    // The sum lies between 100000000000000 and 999999999999999, which is below 2^53 and so exact
    // even as a double.
    if (m_options.numericSids) {
        // Up to 15 digits, beyond 32 bits: exact in any JSON reader.
        std::snprintf(buf, sizeof buf, "%llu",
                      static_cast<unsigned long long>((rng() % 900000000000000ULL) + 100000000000000ULL));
        return buf;
    }
    // Sixteen random hex digits followed by eight from the counter, 24 characters in all. The
    // counter keeps sids apart even if the random part repeats, until its 32 bits wrap.
    std::snprintf(buf, sizeof buf, "%016llx%08llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(++m_sidCounter & 0xffffffffULL));
    return buf;
}

std::string PushServer::connAnswer(const std::string& sid) const {
    // A numeric sid is written without quotes, as a JSON number. The single-quoted forms are not
    // strict JSON.
    if (m_options.numericSids) {
        return m_options.singleQuotes ? "{'cmd':'polling','sid':" + sid + "}"
                                      : "{\"cmd\":\"polling\",\"sid\":" + sid + "}";
    }
    if (m_options.singleQuotes) {
        return "{'cmd':'polling','sid':'" + sid + "'}";
    }
    return "{\"cmd\":\"polling\",\"sid\":\"" + sid + "\"}";
}

void PushServer::controlPublish(const httplib::Request& req, httplib::Response& res) {
    Json::Value parsed;
    if (!readBody(req, res, parsed)) {
        return;
    }
    const Json::Value& body = parsed;
    Json::Value err(Json::objectValue);
    const bool hasTarget = body["target"].isInt64();
    // A target of the wrong type, null included, is refused rather than treated as absent.
    if (body.isMember("target") && !hasTarget) {
        err["error"] = "target must be an integer";
        sendJson(res, 400, err);
        return;
    }
    int64_t seq = 0;
    // raw wins when both raw and item are given. It needs an explicit target because its text is
    // not parsed for a cid.
    if (body["raw"].isString()) {
        if (!hasTarget) {
            err["error"] = "raw items need a target";
            sendJson(res, 400, err);
            return;
        }
        seq = publishRaw(body["raw"].asString(), body["target"].asInt64());
    } else if (body["item"].isObject()) {
        const Json::Value& item = body["item"];
        if (hasTarget) {
            // A target of 0 counts as none: publish() then falls back to the item's cid.
            seq = publish(item, body["target"].asInt64());
        } else if (item["cid"].isInt64()) {
            seq = publish(item);
        } else {
            err["error"] = "an item without cid needs a target";
            sendJson(res, 400, err);
            return;
        }
    } else {
        err["error"] = "item (object) or raw (text) required";
        sendJson(res, 400, err);
        return;
    }
    Json::Value v(Json::objectValue);
    v["seq"] = Json::Int64(seq);
    sendJson(res, 200, v);
}

void PushServer::controlScript(const httplib::Request& req, httplib::Response& res) {
    Json::Value parsed;
    if (!readBody(req, res, parsed)) {
        return;
    }
    const Json::Value& body = parsed;
    Script script;
    script.match = body.get("match", "any").asString();
    script.body = body.get("body", "").asString();
    script.status = body.get("status", 200).asInt();
    script.remaining = body.get("count", 1).asInt();
    // A count of 0 is refused because takeScript would never count it down, so it would act as an
    // endless script.
    if ((script.match != "any" && script.match != "conn" && script.match != "polling") ||
        script.remaining == 0 || script.status < 100 || script.status > 599) {
        Json::Value err(Json::objectValue);
        err["error"] = "bad script";
        sendJson(res, 400, err);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.push_back(script);
    }
    // Wakes held polls, so a script for polling can end one that is already waiting.
    m_changed.notify_all();
    sendJson(res, 200, okJson());
}

void PushServer::controlConfig(const httplib::Request& req, httplib::Response& res) {
    Json::Value parsed;
    if (!readBody(req, res, parsed)) {
        return;
    }
    const Json::Value& body = parsed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each option changes only if its member is present with the right type; others are passed
        // over without an error. Negative times become 0.
        if (body["holdMs"].isInt()) {
            m_options.holdMs = std::max(0, body["holdMs"].asInt());
        }
        if (body["sessionTtlMs"].isInt()) {
            m_options.sessionTtlMs = std::max(0, body["sessionTtlMs"].asInt());
        }
        if (body["singleQuotes"].isBool()) {
            m_options.singleQuotes = body["singleQuotes"].asBool();
        }
        if (body["numericSids"].isBool()) {
            m_options.numericSids = body["numericSids"].asBool();
        }
    }
    m_changed.notify_all();
    sendJson(res, 200, okJson());
}

}  // namespace devcloud
