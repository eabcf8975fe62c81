/*
 * Serves the JSON control API: the GET and DELETE routes answer inside their lambdas, while the
 * POST routes share one function that picks the action by path. A POST body is parsed once into an
 * object, and each branch then checks the fields it needs before it changes the shared State. Bad
 * input is answered with 400, an unknown user or path with 404, and success with {"ok":true} or
 * the data asked for.
 */
#include "Control.h"

#include "Envelope.h"
#include "Server.h"

#include <httplib.h>

#include "JsonReply.h"

#include <cstdlib>

namespace devcloud {

namespace {

Json::Value ok() {
    Json::Value v(Json::objectValue);
    v["ok"] = true;
    return v;
}

// The two expired flags are not copied from the session: the store is asked for each one while the
// reply is built.
Json::Value sessionJson(const TokenStore& tokens, const TokenStore::Session& s) {
    Json::Value v(Json::objectValue);
    v["accessToken"] = s.accessToken;
    v["refreshToken"] = s.refreshToken;
    v["userId"] = static_cast<Json::Int64>(s.userId);
    v["accessExpired"] = tokens.accessExpired(s);
    v["refreshExpired"] = tokens.refreshExpired(s);
    return v;
}

// Returns false for a wrong type, not for a missing key. A missing key leaves |out| as it was, so
// a caller that requires the field must test it afterwards, as the users branch does with an empty
// name.
bool textField(const Json::Value& spec, const char* key, std::string& out) {
    if (!spec.isMember(key))
        return true;
    if (!spec[key].isString())
        return false;
    out = spec[key].asString();
    return true;
}

// A header name (a token) or value (visible characters and spaces) that cannot break the reply.
bool headerText(const std::string& text, bool name) {
    // An empty value is allowed, an empty name is not.
    if (name && text.empty())
        return false;
    for (unsigned char c : text) {
        // CR and LF are below 0x20, so a text cannot end its header line early and begin another.
        // Space and ':' are refused in names only, because the first ':' ends the name on the
        // wire. Tabs are refused as well; bytes from 0x80 up pass.
        if (c < 0x20 || c == 0x7f || (name && (c == ' ' || c == ':')))
            return false;
    }
    return true;
}

}  // namespace

// The lambdas hold |state| by reference, so it must live as long as |svr| can serve requests.
void installControl(httplib::Server& svr, State& state) {
    // The names in this pattern must match the branches of handleControlPost(): a new POST action
    // needs an entry in both places, or the request does not reach its branch.
    svr.Post("/_control/(reset|users|tokens|expire|config|faults|commands|pages)",
             [&state](const httplib::Request& req, httplib::Response& res) {
                 handleControlPost(req.path, req.body, res, state);
             });
    svr.Get("/_control/ping",
            [](const httplib::Request&, httplib::Response& res) { sendJson(res, 200, ok()); });
    svr.Get("/_control/requests", [&state](const httplib::Request& req, httplib::Response& res) {
        // Without "since" the listing starts from 0, and text that is not a number also gives 0.
        int64_t since =
            req.has_param("since") ? std::strtoll(req.get_param_value("since").c_str(), nullptr, 10) : 0;
        // -1 stands for a query without "command"; CommandRequest uses the same value as its
        // default.
        int command = req.has_param("command") ? std::atoi(req.get_param_value("command").c_str()) : -1;
        Json::Value v(Json::objectValue);
        v["requests"] = state.journal.list(since, command, req.get_param_value("path"));
        sendJson(res, 200, v);
    });
    svr.Delete("/_control/requests", [&state](const httplib::Request&, httplib::Response& res) {
        state.journal.clearLog();
        sendJson(res, 200, ok());
    });
    svr.Get("/_control/tokens", [&state](const httplib::Request& req, httplib::Response& res) {
        std::optional<TokenStore::Session> s = state.tokens.newestSession(req.get_param_value("name"));
        // No session is reported as 404 rather than as an empty object, so a test can tell the two
        // apart by status.
        if (!s)
            return sendError(res, 404, "no session for that user");
        sendJson(res, 200, sessionJson(state.tokens, *s));
    });
    svr.Get("/_control/faults", [&state](const httplib::Request&, httplib::Response& res) {
        Json::Value v(Json::objectValue);
        v["faults"] = state.faults.list();
        sendJson(res, 200, v);
    });
    svr.Delete("/_control/faults", [&state](const httplib::Request&, httplib::Response& res) {
        state.faults.clear();
        sendJson(res, 200, ok());
    });
    svr.Delete("/_control/commands", [&state](const httplib::Request&, httplib::Response& res) {
        // Drops the scripted replies only; handlers registered with add() stay.
        state.commands.clearScripted();
        sendJson(res, 200, ok());
    });
    svr.Get("/_control/pages", [&state](const httplib::Request&, httplib::Response& res) {
        Json::Value v(Json::objectValue);
        v["pages"] = state.pages.list();
        sendJson(res, 200, v);
    });
    svr.Delete("/_control/pages", [&state](const httplib::Request&, httplib::Response& res) {
        state.pages.clear();
        sendJson(res, 200, ok());
    });
    svr.Get("/_control/uploads", [&state](const httplib::Request&, httplib::Response& res) {
        Json::Value v(Json::objectValue);
        v["uploads"] = state.journal.chunkUploads();
        sendJson(res, 200, v);
    });
    svr.Delete("/_control/uploads", [&state](const httplib::Request&, httplib::Response& res) {
        state.journal.clearChunkUploads();
        sendJson(res, 200, ok());
    });
    svr.Get("/_control/counters", [&state](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, state.journal.counters());
    });
    svr.Delete("/_control/counters", [&state](const httplib::Request&, httplib::Response& res) {
        state.journal.clearCounters();
        sendJson(res, 200, ok());
    });
}

void handleControlPost(const std::string& path, const std::string& body, httplib::Response& res,
                       State& state) {
    // Starts as an empty object so that an empty body is accepted and counts as {}: a reset needs
    // no body. A body that is present must parse, whatever the path, because this check comes
    // before the path is looked at.
    Json::Value spec(Json::objectValue);
    std::string err;
    if (!body.empty() && !parseJsonObject(body, spec, err))
        return sendError(res, 400, err);

    if (path == "/_control/reset") {
        state.journal.clearLog();
        state.journal.clearCounters();
        state.journal.clearChunkUploads();
        state.faults.clear();
        state.pages.clear();
        state.commands.clearScripted();
        state.tokens.clear();
        state.model.clear();
        state.push.reset();
        state.side.reset();
        state.live.reset();
        state.update.reset();
        return sendJson(res, 200, ok());
    }
    if (path == "/_control/users") {
        User u;
        // Looking up "userId" when it is absent yields a null value, which is not integral, so a
        // missing id and a text id such as "7" are refused by the same test.
        if (!textField(spec, "name", u.name) || !textField(spec, "password", u.password) ||
            !textField(spec, "features", u.features) || u.name.empty() || !spec["userId"].isIntegral())
            return sendError(res, 400,
                             "a user needs \"name\", \"password\", \"userId\" (and may have \"features\")");
        u.userId = spec["userId"].asInt64();
        state.tokens.addUser(u);
        Json::Value v(Json::objectValue);
        v["userId"] = static_cast<Json::Int64>(u.userId);
        return sendJson(res, 200, v);
    }
    if (path == "/_control/tokens") {
        // Issues a new session by name alone; no password is asked for here. An unknown name gives
        // no session and so a 404.
        std::optional<TokenStore::Session> s = state.tokens.issue(spec.get("name", "").asString());
        if (!s)
            return sendError(res, 404, "unknown user");
        return sendJson(res, 200, sessionJson(state.tokens, *s));
    }
    if (path == "/_control/expire") {
        // Either text may be left out and is then passed on empty; only a wrong type is an error.
        std::string name, token;
        if (!textField(spec, "name", name) || !textField(spec, "accessToken", token))
            return sendError(res, 400, "\"name\" and \"accessToken\" are texts");
        Json::Value v(Json::objectValue);
        v["expired"] = state.tokens.expire(name, token, spec.get("refresh", false).asBool());
        return sendJson(res, 200, v);
    }
    if (path == "/_control/config") {
        // The client id and secret are set as a pair, so a request naming one of them also sets
        // the other, to empty text. Send both to keep both.
        if (spec.isMember("clientId") || spec.isMember("clientSecret"))
            state.tokens.setClient(spec.get("clientId", "").asString(),
                                   spec.get("clientSecret", "").asString());
        // The lifetimes are a pair too: one left out takes the default given here, 3600 seconds
        // for access or 30 days for refresh, not its current value. {"accessTtlSeconds":5}
        // therefore also sets refresh to 2592000 seconds.
        if (spec.isMember("accessTtlSeconds") || spec.isMember("refreshTtlSeconds"))
            state.tokens.setLifetimes(
                std::chrono::seconds(spec.get("accessTtlSeconds", 3600).asInt64()),
                std::chrono::seconds(spec.get("refreshTtlSeconds", 30 * 24 * 3600).asInt64()));
        return sendJson(res, 200, ok());
    }
    if (path == "/_control/faults") {
        // An id of 0 means the fault was refused and |err| says why, so 0 can't be used as a real
        // id.
        int id = state.faults.add(spec, err);
        if (!id)
            return sendError(res, 400, err);
        Json::Value v(Json::objectValue);
        v["id"] = id;
        return sendJson(res, 200, v);
    }
    if (path == "/_control/commands") {
        if (!spec["command"].isIntegral() || !spec["body"].isString())
            return sendError(res, 400, "a scripted reply needs \"command\" and \"body\"");
        // The reply is built completely before it is stored, so a request refused further down
        // leaves an earlier scripted reply for this command untouched.
        CommandReply reply;
        reply.body = spec["body"].asString();
        reply.status = spec.get("status", 200).asInt();
        // Numbers are accepted as well as texts and become decimal text: -200 and "-200" give the
        // same header.
        if (spec.isMember("e"))
            reply.e = spec["e"].isString() ? spec["e"].asString() : std::to_string(spec["e"].asInt64());
        if (spec.isMember("t"))
            reply.t = spec["t"].isString() ? spec["t"].asString() : std::to_string(spec["t"].asInt64());
        if (spec.isMember("headers")) {
            // The reply's command headers exactly, in this order: [["t","2"],["e","-200"]].
            const Json::Value& list = spec["headers"];
            // "t" and "e" beside the list are refused because the list already stands for the full
            // set of command headers. In the loop, the array and size tests must come before the
            // element tests, as && stops there and a non-array is not indexed.
            bool valid = list.isArray() && !spec.isMember("t") && !spec.isMember("e");
            for (Json::ArrayIndex i = 0; valid && i < list.size(); ++i)
                valid = list[i].isArray() && list[i].size() == 2 && list[i][0].isString() &&
                        list[i][1].isString() && headerText(list[i][0].asString(), true) &&
                        headerText(list[i][1].asString(), false);
            if (!valid)
                return sendError(
                    res, 400,
                    "\"headers\" is a list of [name, value] texts (without \"t\" or \"e\" beside it)");
            for (const Json::Value& h : list)
                reply.headers.emplace_back(h[0].asString(), h[1].asString());
            // Set for an empty list too, so "headers": [] asks for a reply with no command headers
            // at all, unlike leaving the key out.
            reply.orderedHeaders = true;
        }
        // A later script for the same command replaces this one.
        state.commands.setScripted(spec["command"].asInt(), reply);
        return sendJson(res, 200, ok());
    }
    if (path == "/_control/pages") {
        if (!state.pages.set(spec, err))
            return sendError(res, 400, err);
        return sendJson(res, 200, ok());
    }
    // Reached for a path that matches no branch, for instance when this function is called
    // directly and not through the route pattern.
    sendError(res, 404, "unknown control path " + path);
}

}  // namespace devcloud
