// The stores of the side services and their control routes.
#include "SideServices.h"

#include "Envelope.h"

#include <httplib.h>

#include "JsonReply.h"

#include <chrono>
#include <cstdlib>

namespace devcloud {

namespace side {

// Wall-clock time, which can step backwards when the system clock is set; do not use it to measure
// durations.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string json(const Json::Value& v) {
    return jsonText(v);
}

}  // namespace side

// Empties all stores under one lock, so no reader sees some cleared and others not. The mutex is
// not recursive: a caller that already holds it must not call this or the other locking methods.
void SideServices::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    feedback.clear();
    events.clear();
    userPlugins.clear();
    screens.clear();
    demos.clear();
    invites.clear();
}

void SideServices::addFeedback(FeedbackRecord r) {
    std::lock_guard<std::mutex> lock(mutex);
    feedback.push_back(std::move(r));
}

void SideServices::addEvent(BehaviourEvent e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
}

Json::Value SideServices::feedbackJson() const {
    std::lock_guard<std::mutex> lock(mutex);
    Json::Value arr(Json::arrayValue);
    for (const FeedbackRecord& r : feedback) {
        Json::Value v(Json::objectValue);
        // The casts name one JsonCpp constructor; where int64_t and Json::Int64 are different
        // types, the plain value could make the overload ambiguous.
        v["userId"] = static_cast<Json::Int64>(r.userId);
        v["tuid"] = static_cast<Json::Int64>(r.tuid);
        v["fileName"] = r.fileName;
        // Counts the raw bytes of the upload, not the longer base64 text that follows.
        v["fileSize"] = static_cast<Json::UInt64>(r.file.size());
        // An upload may hold bytes that are not valid text in JSON, hence base64.
        v["fileBase64"] = base64(r.file);
        v["des"] = r.des;
        v["fbType"] = r.fbType;
        v["ct"] = r.ct;
        v["vs"] = r.vs;
        arr.append(v);
    }
    return arr;
}

Json::Value SideServices::eventsJson() const {
    std::lock_guard<std::mutex> lock(mutex);
    Json::Value arr(Json::arrayValue);
    for (const BehaviourEvent& e : events) {
        Json::Value v(Json::objectValue);
        v["userId"] = static_cast<Json::Int64>(e.userId);
        v["tuid"] = static_cast<Json::Int64>(e.tuid);
        v["body"] = e.body;
        v["co"] = e.co;
        arr.append(v);
    }
    return arr;
}

// Replaces the user's whole entry: setting plug-ins without a password drops a password set
// before.
void SideServices::setPlugins(int64_t userId, UserPlugins p) {
    std::lock_guard<std::mutex> lock(mutex);
    userPlugins[userId] = std::move(p);
}

// Returns a copy, so the caller can use it without the lock. A user without an entry gets an empty
// list and no password, and the lookup creates no entry.
UserPlugins SideServices::plugins(int64_t userId) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = userPlugins.find(userId);
    return it == userPlugins.end() ? UserPlugins() : it->second;
}

// Adds the screen or overwrites its state. The shows' listener sets are not touched, so a
// connected screen stays listed in its show whatever state is set here.
void SideServices::setScreen(const std::string& listenId, const std::string& state) {
    std::lock_guard<std::mutex> lock(mutex);
    screens[listenId] = state;
}

// An unknown id is ignored. Shows may go on listing a removed screen, which is why closeDemo looks
// each one up before freeing it.
void SideServices::removeScreen(const std::string& listenId) {
    std::lock_guard<std::mutex> lock(mutex);
    screens.erase(listenId);
}

// Screens, shows and invitations are read under a single lock, so they fit together: no show can
// be caught halfway through a takeover.
Json::Value SideServices::demoJson() const {
    std::lock_guard<std::mutex> lock(mutex);
    Json::Value v(Json::objectValue);
    // Set explicitly so that an empty store appears as {} and not as null or a missing member; the
    // two lists below do the same with [].
    v["screens"] = Json::Value(Json::objectValue);
    for (const auto& s : screens)
        v["screens"][s.first] = s.second;
    v["demos"] = Json::Value(Json::arrayValue);
    // Closed shows are included, marked by "closed" and with no listeners left.
    for (const auto& d : demos) {
        Json::Value j(Json::objectValue);
        j["demoId"] = d.second.demoId;
        j["demoCreated"] = d.second.demoCreated;
        j["owner"] = static_cast<Json::Int64>(d.second.owner);
        j["streamId"] = d.second.streamId;
        j["closed"] = d.second.closed;
        j["listeners"] = Json::Value(Json::arrayValue);
        for (const std::string& l : d.second.listeners)
            j["listeners"].append(l);
        v["demos"].append(j);
    }
    v["invites"] = Json::Value(Json::arrayValue);
    for (const auto& i : invites) {
        Json::Value j(Json::objectValue);
        j["streamId"] = i.second.streamId;
        j["userId"] = static_cast<Json::Int64>(i.second.userId);
        j["fields"] = i.second.fields;
        j["status"] = i.second.status;
        v["invites"].append(j);
    }
    return v;
}

namespace {

Json::Value okJson() {
    Json::Value v(Json::objectValue);
    v["ok"] = true;
    return v;
}

// On failure the 400 reply is already written, so the caller only has to return.
bool parseSpec(const httplib::Request& req, httplib::Response& res, Json::Value& spec) {
    std::string err;
    if (!parseJsonObject(req.body, spec, err)) {
        sendError(res, 400, err);
        return false;
    }
    return true;
}

}  // namespace

// The handlers hold a reference to side, which must outlive the server. httplib may run them on
// several threads at once, so each reaches the stores through a locking method or takes the mutex
// itself.
void installSideControl(httplib::Server& svr, SideServices& side) {
    svr.Get("/_control/feedback", [&side](const httplib::Request&, httplib::Response& res) {
        Json::Value v(Json::objectValue);
        v["feedback"] = side.feedbackJson();
        sendJson(res, 200, v);
    });
    svr.Get("/_control/events", [&side](const httplib::Request&, httplib::Response& res) {
        Json::Value v(Json::objectValue);
        v["events"] = side.eventsJson();
        sendJson(res, 200, v);
    });
    svr.Post("/_control/plugins", [&side](const httplib::Request& req, httplib::Response& res) {
        Json::Value spec;
        if (!parseSpec(req, res, spec))
            return;
        // get() returns a temporary; binding it to a const reference keeps it alive to the end of
        // the handler.
        const Json::Value& plugins = spec.get("plugins", Json::Value(Json::arrayValue));
        // An absent password reads as null, which is allowed and means that the user has none.
        const Json::Value& password = spec["password"];
        if (!spec["userId"].isIntegral() || !plugins.isArray() || !(password.isNull() || password.isString()))
            return sendError(
                res, 400,
                "plug-ins need \"userId\", may have \"plugins\" (a list) and \"password\" (a text)");
        // The whole list is checked before anything is stored, so a bad element leaves the user's
        // former entry unchanged.
        for (const Json::Value& p : plugins) {
            if (!p.isObject())
                return sendError(res, 400, "every plug-in is an object");
        }
        UserPlugins up;
        up.plugins = plugins;
        if (password.isString())
            up.password = password.asString();
        side.setPlugins(spec["userId"].asInt64(), up);
        sendJson(res, 200, okJson());
    });
    svr.Get("/_control/plugins", [&side](const httplib::Request& req, httplib::Response& res) {
        // strtoll gives 0 for a missing or non-numeric "userId", so such a request is answered
        // with the entry of user 0.
        const UserPlugins up = side.plugins(std::strtoll(req.get_param_value("userId").c_str(), nullptr, 10));
        Json::Value v(Json::objectValue);
        v["plugins"] = up.plugins;
        // Tells only whether a password is set; the password itself is not returned.
        v["hasPassword"] = up.password.has_value();
        sendJson(res, 200, v);
    });
    svr.Post("/_control/demo/screens", [&side](const httplib::Request& req, httplib::Response& res) {
        Json::Value spec;
        if (!parseSpec(req, res, spec))
            return;
        if (!spec["listenId"].isString() || spec["listenId"].asString().empty())
            return sendError(res, 400, "a screen needs \"listenId\"");
        // Looked at before "state", so a removal ignores any state sent with it.
        if (spec.get("remove", false).asBool()) {
            side.removeScreen(spec["listenId"].asString());
            return sendJson(res, 200, okJson());
        }
        const std::string state = spec.get("state", "free").asString();
        // listenDemo tests for the three refusing states only and connects a screen in any other.
        // A misspelt "expird" would thus act like "free" if it were stored.
        if (state != "free" && state != "busy" && state != "expired" && state != "occupied")
            return sendError(res, 400, "\"state\" is free, busy, expired or occupied");
        side.setScreen(spec["listenId"].asString(), state);
        sendJson(res, 200, okJson());
    });
    svr.Post("/_control/demo/status", [&side](const httplib::Request& req, httplib::Response& res) {
        Json::Value spec;
        if (!parseSpec(req, res, spec))
            return;
        if (!spec["streamId"].isString() || !spec["status"].isIntegral())
            return sendError(res, 400, "a show state needs \"streamId\" and \"status\"");
        // This handler works on the map directly, so it takes the mutex itself and holds it until
        // the new status is written.
        std::lock_guard<std::mutex> lock(side.mutex);
        auto it = side.invites.find(spec["streamId"].asString());
        // The invitation must come first: a status cannot be set ahead for a stream that no page
        // has asked for yet.
        if (it == side.invites.end())
            return sendError(res, 404, "no invitation for that stream");
        it->second.status = spec["status"].asInt();
        sendJson(res, 200, okJson());
    });
    svr.Get("/_control/demo", [&side](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, side.demoJson());
    });
}

}  // namespace devcloud
