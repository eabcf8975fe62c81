// Screen sharing: command 14000 (create, connect, take over and close a show) and the pages of
// the web-started show (share/InviteDemo.do, share/demoDetail.do).
#include "SideServices.h"

#include "Commands.h"
#include "Envelope.h"
#include "ModelCommandsSupport.h"
#include "Pages.h"

namespace devcloud {

namespace {

// Result codes of the listen requests.
constexpr int kConnected = 60;
// demoDetailPage answers with this number too, as "errorCode", for an invitation that is missing
// or belongs to another user.
constexpr int kNoSuchScreen = 40003;
constexpr int kAlreadyConnected = 40007;
constexpr int kScreenBusy = 40008;
constexpr int kScreenExpired = 40009;
constexpr int kScreenOccupied = 40010;

Json::Value resultCode(int code) {
    Json::Value v(Json::objectValue);
    v["resultCode"] = code;
    return v;
}

// The body "demo=<percent-encoded JSON>&commandType4DemoOnly=14000", exactly.
bool readDemoRequest(const std::string& body, Json::Value& demo, std::string& err) {
    FormFields fields;
    if (!parseForm(body, false, fields, err))
        return false;
    // The count is tested first, so both indexed reads are in range. Order matters: the same two
    // fields swapped, or a third field, are refused.
    if (fields.size() != 2 || fields[0].first != "demo" || fields[1].first != "commandType4DemoOnly" ||
        fields[1].second != "14000") {
        err = "a show request is \"demo=<JSON>&commandType4DemoOnly=14000\"";
        return false;
    }
    std::string text;
    // The value is decoded only after the body was split into fields, so an encoded "&" inside the
    // JSON does not cut it short.
    if (!percentDecode(fields[0].second, false, text, err) || !parseJsonObject(text, demo, err))
        return false;
    return true;
}

// The members of |demo| are exactly |names| and all texts, except the ones listed in |integers|.
bool exactMembers(const Json::Value& demo, std::initializer_list<const char*> names,
                  std::initializer_list<const char*> integers, std::string& err) {
    // The count and the loops work together. With three names, an object of four members fails
    // here; one of three with a misspelt name passes here and fails in the loop, because the
    // expected name is missing. Neither test alone would give "exactly".
    if (demo.size() != names.size() + integers.size()) {
        err = "unexpected members";
        return false;
    }
    for (const char* n : names) {
        // On a const value, operator[] yields null for a missing member and adds nothing, so
        // absent and wrongly typed members are refused alike.
        if (!demo[n].isString()) {
            err = std::string("\"") + n + "\" must be a text";
            return false;
        }
    }
    for (const char* n : integers) {
        if (!demo[n].isIntegral()) {
            err = std::string("\"") + n + "\" must be an integer";
            return false;
        }
    }
    return true;
}

// Checks everything and builds the reply before taking the lock, which then covers only the insert
// into the store.
CommandReply createDemo(const CommandRequest& req, const Json::Value& demo, SideServices& side) {
    std::string err;
    if (!exactMembers(demo, {"action", "demoType", "desktopInfo"}, {"demoOwner"}, err))
        return modelcmd::badRequest(14000, err);
    // Three ids must agree: the owner named in the JSON, the user of the request and its tuid. A
    // missing tuid counts as 0, so it matches only user 0.
    if (demo["demoOwner"].asInt64() != req.userId || req.tuid.value_or(0) != req.userId)
        return modelcmd::failReply(14000, Status::fail("-500", "a show belongs to the user who creates it"));
    // "{streamID:'<id>'}", the id without quotes.
    const std::string info = demo["desktopInfo"].asString();
    const std::string head = "{streamID:'";
    const std::string tail = "'}";
    // The strict ">" demands at least one character of id. It also keeps head and tail from
    // overlapping and the subtraction in substr from going below zero. For "{streamID:'abc'}", 16
    // characters with a head of 11 and a tail of 2, substr(11, 3) gives "abc".
    const bool framed = info.size() > head.size() + tail.size() && info.compare(0, head.size(), head) == 0 &&
                        info.compare(info.size() - tail.size(), tail.size(), tail) == 0;
    const std::string streamId =
        framed ? info.substr(head.size(), info.size() - head.size() - tail.size()) : "";
    // A quote inside the id is refused, since it would end the quoted text early. Without the
    // frame the id is empty and the frame test already rejects the request.
    if (demo["demoType"].asString() != "desktop" || !framed || streamId.find('\'') != std::string::npos)
        return modelcmd::badRequest(14000, "\"desktopInfo\" is {streamID:'<id>'} of a desktop show");
    Demo d;
    d.demoId = randomHex(16);
    // Kept as text because findDemo compares it character for character; the client has to send
    // back the string it got here.
    d.demoCreated = std::to_string(side::nowMs());
    d.gmtModified = d.demoCreated;
    d.owner = req.userId;
    d.streamId = streamId;
    Json::Value v(Json::objectValue);
    v["demo"]["demoId"] = d.demoId;
    v["demo"]["demoCreated"] = d.demoCreated;
    v["demo"]["gmtModified"] = d.gmtModified;
    std::lock_guard<std::mutex> lock(side.mutex);
    side.demos[d.demoId] = d;
    return modelcmd::okReply(v);
}

// The open show of the request's owner named by "demoId" and "demoCreated"; null when none.
Demo* findDemo(const CommandRequest& req, const Json::Value& demo, SideServices& side) {
    // The caller must hold side.mutex and have run exactMembers, so that both members are texts.
    auto it = side.demos.find(demo["demoId"].asString());
    if (it == side.demos.end() || it->second.closed ||
        it->second.demoCreated != demo["demoCreated"].asString() ||
        it->second.owner != req.tuid.value_or(0) || it->second.owner != req.userId)
        return nullptr;
    // Points into the map, so it may be used only while the caller still holds the lock; reset()
    // would destroy the entry.
    return &it->second;
}

// Connects a screen to an open show. The order of the tests decides which code wins when several
// apply, and the stores change only after all of them have passed.
CommandReply listenDemo(const CommandRequest& req, const Json::Value& demo, bool occupy, SideServices& side) {
    std::string err;
    if (!exactMembers(demo, {"action", "demoCreated", "demoId", "listenId"}, {}, err))
        return modelcmd::badRequest(14000, err);
    std::lock_guard<std::mutex> lock(side.mutex);
    Demo* d = findDemo(req, demo, side);
    if (!d)
        return modelcmd::badRequest(14000, "no such open show");
    const std::string screen = demo["listenId"].asString();
    auto it = side.screens.find(screen);
    if (it == side.screens.end())
        return modelcmd::okReply(resultCode(kNoSuchScreen));
    // Must come before the state tests: a screen connected to this show is normally "busy" and
    // would otherwise answer 40008, or be taken over from its own show.
    if (d->listeners.count(screen))
        return modelcmd::okReply(resultCode(kAlreadyConnected));
    if (it->second == "expired")
        return modelcmd::okReply(resultCode(kScreenExpired));
    if (it->second == "occupied")
        return modelcmd::okReply(resultCode(kScreenOccupied));
    // Taking over helps only against "busy"; "expired" and "occupied" have already returned for
    // both actions.
    if (it->second == "busy" && !occupy)
        return modelcmd::okReply(resultCode(kScreenBusy));
    // Taken over: the screen leaves the show it showed before.
    for (auto& other : side.demos)
        other.second.listeners.erase(screen);
    // With the erase above, a screen is in at most one show's set. The erase matters for "free"
    // screens too, as the control route can set a screen to "free" while a show still lists it.
    d->listeners.insert(screen);
    it->second = "busy";
    return modelcmd::okReply(resultCode(kConnected));
}

CommandReply closeDemo(const CommandRequest& req, const Json::Value& demo, SideServices& side) {
    std::string err;
    if (!exactMembers(demo, {"action", "demoCreated", "demoId"}, {}, err))
        return modelcmd::badRequest(14000, err);
    std::lock_guard<std::mutex> lock(side.mutex);
    Demo* d = findDemo(req, demo, side);
    if (!d)
        return modelcmd::badRequest(14000, "no such open show");
    // Frees only screens that are still "busy". One that was removed or set to another state since
    // it connected is left as it is.
    for (const std::string& screen : d->listeners) {
        auto it = side.screens.find(screen);
        if (it != side.screens.end() && it->second == "busy")
            it->second = "free";
    }
    d->listeners.clear();
    // The show stays in the map and in demoJson, but findDemo passes over it, so a second close
    // answers "no such open show".
    d->closed = true;
    return modelcmd::okReply(resultCode(kConnected));
}

CommandReply demoCommand(const CommandRequest& req, SideServices& side) {
    Json::Value demo;
    std::string err;
    if (!readDemoRequest(req.envelope->raw, demo, err))
        return modelcmd::badRequest(14000, err);
    // A missing or non-text action becomes an empty string and ends at "unknown action".
    const std::string action = demo["action"].isString() ? demo["action"].asString() : std::string();
    if (action == "createDemo")
        return createDemo(req, demo, side);
    if (action == "connectDemoListen" || action == "occupyDemoSession")
        return listenDemo(req, demo, action == "occupyDemoSession", side);
    if (action == "closeDemo")
        return closeDemo(req, demo, side);
    return modelcmd::badRequest(14000, "unknown action");
}

// The stream id and the further fields of a web page's request; "errorCode" 0.
PageReply inviteDemoPage(const PageRequest& req, SideServices& side) {
    Invite inv;
    inv.userId = req.userId;
    if (!formValue(req.fields, "streamId", inv.streamId) || inv.streamId.empty())
        return side::badPage("an invitation needs \"streamId\"");
    for (const auto& f : req.fields) {
        if (f.first == "accessToken" || f.first == "streamId")
            continue;
        // Pairs in a list keep the order and repeated names, which an object would merge: a=1 and
        // a=2 become [["a","1"],["a","2"]].
        Json::Value pair(Json::arrayValue);
        pair.append(f.first);
        pair.append(f.second);
        inv.fields.append(pair);
    }
    std::lock_guard<std::mutex> lock(side.mutex);
    // A repeated invitation for the same stream replaces the earlier one, which also sets its
    // status back to 0.
    side.invites[inv.streamId] = inv;
    Json::Value v(Json::objectValue);
    v["errorCode"] = 0;
    return PageReply{200, side::json(v)};
}

// {"status": 0 wait | 1 stream | 2 stop} of the user's own invitation; 40003 for another stream.
PageReply demoDetailPage(const PageRequest& req, SideServices& side) {
    std::string err;
    std::string streamId;
    if (!side::exactFields(req, {"accessToken", "streamId"}, err))
        return side::badPage(err);
    formValue(req.fields, "streamId", streamId);
    std::lock_guard<std::mutex> lock(side.mutex);
    auto it = side.invites.find(streamId);
    Json::Value v(Json::objectValue);
    // An unknown stream and another user's stream get the same answer, so the reply does not tell
    // which it was.
    if (it == side.invites.end() || it->second.userId != req.userId)
        v["errorCode"] = kNoSuchScreen;
    else
        v["status"] = it->second.status;
    return PageReply{200, side::json(v)};
}

}  // namespace

// The handlers keep a reference to side, so it must outlive both the registry and the page table.
void registerDemoServices(CommandRegistry& commands, PageTable& pages, SideServices& side) {
    commands.add(14000, CommandSpec{[&side](const CommandRequest& req) { return demoCommand(req, side); },
                                    true, true, false});
    pages.addRoute(
        "/share/InviteDemo.do",
        PageRoute{[&side](const PageRequest& req) { return inviteDemoPage(req, side); }, "errorCode"});
    pages.addRoute(
        "/share/demoDetail.do",
        PageRoute{[&side](const PageRequest& req) { return demoDetailPage(req, side); }, "errorCode"});
}

}  // namespace devcloud
