#pragma once

// The service's side requests: feedback uploads (9800), the behaviour event log (9200), the
// user's plug-ins on the form pages (api/user/info, api/user/getPluginInfo, api/user/plugin) and
// screen sharing (14000, share/InviteDemo.do, share/demoDetail.do). Each keeps what it received
// for the tests (see README.md, "Side services").

#include <json/json.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace devcloud {

class CommandRegistry;
class PageTable;
class TokenStore;
struct PageRequest;
struct PageReply;

// Uploaded feedback: the file and the text parts of each upload, in arrival order.
struct FeedbackRecord {
    int64_t userId = 0;  // of the token; 0 for a report sent without one
    int64_t tuid = 0;
    std::string fileName;
    std::string file;
    std::string des;
    std::string fbType;
    std::string ct;
    std::string vs;
};

// Reported behaviour: one entry per 9200 request.
struct BehaviourEvent {
    int64_t userId = 0;
    int64_t tuid = 0;
    std::string body;
    int co = 0;  // 0 for an empty body
};

// One user's plug-ins as api/user/info lists them, and the share password (none: error 20111).
struct UserPlugins {
    Json::Value plugins = Json::Value(Json::arrayValue);
    std::optional<std::string> password;
};

// A screen-sharing show made by "createDemo".
struct Demo {
    std::string demoId;
    std::string demoCreated;
    std::string gmtModified;
    int64_t owner = 0;
    std::string streamId;
    bool closed = false;
    std::set<std::string> listeners;  // screens connected to it
};

// A stream that a web page asked for.
struct Invite {
    std::string streamId;
    int64_t userId = 0;
    Json::Value fields = Json::Value(Json::arrayValue);  // further form fields, decoded
    int status = 0;                                      // 0 wait, 1 stream, 2 stop
};

class SideServices {
public:
    void reset();

    // Feedback and events.
    void addFeedback(FeedbackRecord r);
    void addEvent(BehaviourEvent e);
    Json::Value feedbackJson() const;
    Json::Value eventsJson() const;

    // Plug-ins.
    void setPlugins(int64_t userId, UserPlugins p);
    UserPlugins plugins(int64_t userId) const;

    // Screens: "free" (connects), "busy" (40008 unless taken over), "expired" (40009), "occupied"
    // (40010); an unknown screen gives 40003.
    void setScreen(const std::string& listenId, const std::string& state);
    void removeScreen(const std::string& listenId);
    Json::Value demoJson() const;

    mutable std::mutex mutex;  // guards everything below
    std::vector<FeedbackRecord> feedback;
    std::vector<BehaviourEvent> events;
    std::map<int64_t, UserPlugins> userPlugins;
    std::map<std::string, std::string> screens;
    std::map<std::string, Demo> demos;
    std::map<std::string, Invite> invites;
};

// Registers commands 9800, 9200 and 14000 and the five form pages.
void registerSideServices(CommandRegistry& commands, PageTable& pages, TokenStore& tokens,
                          SideServices& side);
// Control routes: /_control/feedback, /_control/events, /_control/plugins, /_control/demo/...
void installSideControl(httplib::Server& svr, SideServices& side);

// Helpers shared by the side services' files.
namespace side {
int64_t nowMs();
// Compact JSON text of a page reply.
std::string json(const Json::Value& v);
// Exactly the form fields |names| (in any order), each once; else false with a reason.
bool exactFields(const PageRequest& req, std::initializer_list<const char*> names, std::string& err);
// 400 {"error": reason}: a request the client never sends.
PageReply badPage(const std::string& reason);
bool parseDecimal(const std::string& text, int64_t& out);
}  // namespace side

// Command 14000 and the two pages of the web-started show (SideDemos.cpp).
void registerDemoServices(CommandRegistry& commands, PageTable& pages, SideServices& side);

}  // namespace devcloud
