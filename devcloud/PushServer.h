#pragma once

// The push server's long poll (GET /sub) and its test-control endpoints (/_control/push/...).
//
// Protocol as the client speaks it:
//   GET /sub?cmd=conn&nick=<userId>                      -> {'cmd':'polling','sid':'<sid>'}
//   GET /sub?cmd=polling&nick=<n>&sid=<sid>&cid=<a,b,c>  -> held until an item for one of the cids
//                                                          (or the session's user) is queued, or the
//                                                          hold time ends; then
//                                                          {"cmd":"polling","data":[item,...]} or
//                                                          {"cmd":"polling"} without items.
// A poll for an unknown or expired session is answered {"cmd":"reconn"}. Items are kept in one
// ordered log; every session has a cursor into it, so items queued between two polls are delivered
// by the next one. A session that is not polled for the session lifetime expires.

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devcloud {

struct PushOptions {
    int holdMs = 30000;           // how long a poll is held without items
    int sessionTtlMs = 120000;    // a session not polled for this long expires
    bool singleQuotes = true;     // the conn answer is written with single quotes, as the push server does
    bool numericSids = false;     // session ids are decimal numbers, written as JSON numbers
    size_t maxLogItems = 100000;  // oldest items are dropped beyond this
};

class PushServer {
public:
    explicit PushServer(const PushOptions& options = PushOptions());
    ~PushServer();
    PushServer(const PushServer&) = delete;
    PushServer& operator=(const PushServer&) = delete;

    // Registers GET /sub and the routes under /_control/push on |server|.
    void registerRoutes(httplib::Server& server);

    // Queues one push item (a JSON object such as {"type":2,"cid":30}) for every session that
    // listens to the item's "cid" (or whose user is that id). Returns the item's sequence number.
    int64_t publish(const Json::Value& item);
    // Queues |item| for the sessions that listen to |target| (a connection id or a user id); 0
    // means the item's "cid".
    int64_t publish(const Json::Value& item, int64_t target);
    // Queues an item given as raw text (not checked; for tests of malformed items).
    int64_t publishRaw(const std::string& itemText, int64_t target);

    // Releases every held poll and answers later polls at once; used when the server stops.
    void stop();
    // Forgets sessions, items, scripted answers, counters and the request log; options stay.
    void reset();

    Json::Value counters() const;

private:
    struct Item {
        int64_t seq = 0;
        int64_t target = 0;
        std::string text;
    };
    struct Session {
        std::string sid;
        std::string nick;
        int64_t user = 0;
        int64_t cursor = 0;        // last item sequence considered for this session
        std::set<int64_t> cids;    // connection ids of the latest poll
        int64_t lastActiveMs = 0;  // steady-clock time of the latest request or answer
        uint64_t pollGeneration = 0;
        int waiting = 0;
    };
    struct Script {
        std::string match;  // "conn", "polling" or "any"
        std::string body;
        int status = 200;
        int remaining = 1;  // -1: until cleared
    };
    struct Counters {
        int64_t connRequests = 0;
        int64_t pollRequests = 0;
        int64_t badRequests = 0;
        int64_t answersWithData = 0;
        int64_t emptyAnswers = 0;
        int64_t reconnAnswers = 0;
        int64_t scriptedAnswers = 0;
        int64_t itemsDelivered = 0;
        int64_t itemsPublished = 0;
        int64_t sessionsCreated = 0;
        int64_t sessionsExpired = 0;
        int64_t superseded = 0;
        int64_t abandoned = 0;  // polls whose client went away before an answer
        int64_t maxHeld = 0;
    };

    void handleSub(const httplib::Request& req, httplib::Response& res);
    void handleConn(const httplib::Request& req, httplib::Response& res, std::unique_lock<std::mutex>& lock);
    void handlePoll(const httplib::Request& req, httplib::Response& res, std::unique_lock<std::mutex>& lock);
    bool takeScript(const std::string& cmd, Script& out);
    void answerScript(const Script& script, httplib::Response& res);
    // Items after the session's cursor addressed to it; advances the cursor past every logged item.
    std::vector<const Item*> collect(Session& session);
    bool anyFor(const Session& session) const;
    // Drops the sessions without a held poll that saw no request for |idleMs|; returns how many.
    int expireSessions(int64_t idleMs);
    std::string newSid();
    std::string connAnswer(const std::string& sid) const;
    int64_t appendItem(int64_t target, std::string text);

    void controlPublish(const httplib::Request& req, httplib::Response& res);
    void controlScript(const httplib::Request& req, httplib::Response& res);
    void controlConfig(const httplib::Request& req, httplib::Response& res);
    Json::Value sessionsJson() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    PushOptions m_options;
    std::map<std::string, std::shared_ptr<Session>> m_sessions;
    std::deque<Item> m_items;
    int64_t m_nextSeq = 1;
    std::vector<Script> m_scripts;
    std::vector<Json::Value> m_requestLog;
    Counters m_counters;
    int m_held = 0;
    bool m_stopped = false;
    uint64_t m_sidCounter = 0;
};

}  // namespace devcloud
