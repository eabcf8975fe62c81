// Test-control routes of the model under /_control/model/: seeding users' spaces, team areas, folders
// and files, and changing them as another client would.

#include "ModelControl.h"
#include "SeedPattern.h"

#include "Envelope.h"
#include "Model.h"

#include <httplib.h>

#include "JsonReply.h"

#include <cstdlib>

namespace devcloud {

namespace {

// Registers HTTP routes that read or change the model and turns its results into replies: 200 with
// "ok" added to the answer, or 400 with the reason and code of the failed Status. Most posts carry
// a JSON object, which one dispatcher handles by the last part of the path. It tries the
// operations that need no space first; a check for "space" then guards the rest. Raw file uploads
// and the read-only routes bypass the dispatcher. The handlers keep no state of their own but hold
// the model by reference, so it must outlive the server.
void sendStatus(httplib::Response& res, const Status& st,
                Json::Value answer = Json::Value(Json::objectValue)) {
    if (!st.ok()) {
        Json::Value v(Json::objectValue);
        v["error"] = st.reason;
        v["e"] = st.e;
        return sendJson(res, 400, v);
    }
    answer["ok"] = true;
    sendJson(res, 200, answer);
}

// |size| must be checked by the caller first: the cast would turn a negative value into a huge
// length.
std::string patternBytes(int64_t size, uint64_t seed) {
    std::string out(static_cast<size_t>(size), '\0');
    fillSeedPattern(out.data(), out.size(), seed);
    return out;
}

// Leaves |out| alone on failure, so the caller's initial value survives. A whole double such as
// 5.0 passes, since jsoncpp counts it as an Int64; 5.5, "5" and true do not.
bool int64Field(const Json::Value& spec, const char* key, int64_t& out) {
    // isObject() has to come first, as jsoncpp raises an error when isMember() is called on an
    // array or a string.
    if (!spec.isObject() || !spec.isMember(key) || !spec[key].isInt64() || spec[key].isBool())
        return false;
    out = spec[key].asInt64();
    return true;
}

// A field of the wrong type counts as absent: "maxQuota": "10" gives nullopt and leaves the quota
// as it is, without an error.
std::optional<int64_t> optionalInt64(const Json::Value& spec, const char* key) {
    int64_t v = 0;
    if (int64Field(spec, key, v))
        return v;
    return std::nullopt;
}

// A flag given as true/false or as an integer; |fallback| when absent or of another type.
bool flagField(const Json::Value& spec, const char* key, bool fallback) {
    if (!spec.isObject() || !spec.isMember(key))
        return fallback;
    const Json::Value& v = spec[key];
    if (v.isBool())
        return v.asBool();
    if (v.isInt64())
        return v.asInt64() != 0;
    return fallback;
}

// Absent and non-string fields both give an empty string, so a caller that has to tell them apart
// must test the field itself.
std::string textField(const Json::Value& spec, const char* key) {
    return spec.isObject() && spec.isMember(key) && spec[key].isString() ? spec[key].asString()
                                                                         : std::string();
}

// Uses the key names that the "config" post reads, so an answer can be posted back. The state file
// has its own name for the quota, "defaultMaxQuotaKb".
Json::Value configJson(const ModelConfig& c) {
    Json::Value v(Json::objectValue);
    v["defaultMaxQuota"] = static_cast<Json::Int64>(c.defaultMaxQuotaKb);
    v["echoAllDeltas"] = c.echoAllDeltas;
    v["verifyCommit"] = c.verifyCommit;
    v["dedupChunks"] = c.dedupChunks;
    v["caseInsensitiveNames"] = c.caseInsensitiveNames;
    return v;
}

// Can be called whatever |st| says: on failure sendStatus() drops the answer built here, so ids
// that were never set are not sent.
void seedAnswer(httplib::Response& res, const Status& st, int64_t fileId, int64_t version,
                const std::string& data) {
    Json::Value v(Json::objectValue);
    v["id"] = static_cast<Json::Int64>(fileId);
    v["version"] = static_cast<Json::Int64>(version);
    v["size"] = static_cast<Json::Int64>(data.size());
    sendStatus(res, st, v);
}

// |spec| is an object by the time it gets here. Being const, its operator[] yields null for a
// missing key instead of adding one, so the isString() tests and loops below need no isMember()
// first.
void handlePost(Model& model, const std::string& what, const Json::Value& spec, httplib::Response& res) {
    int64_t space = 0;
    const bool hasSpace = int64Field(spec, "space", space);
    if (what == "reset") {
        model.clear();
        return sendStatus(res, Status());
    }
    if (what == "config") {
        // Starts from the current settings, so that keys absent from the post keep their values.
        ModelConfig c = model.config();
        if (auto v = optionalInt64(spec, "defaultMaxQuota"))
            c.defaultMaxQuotaKb = *v;
        if (spec.isMember("echoAllDeltas"))
            c.echoAllDeltas = flagField(spec, "echoAllDeltas", c.echoAllDeltas);
        if (spec.isMember("verifyCommit"))
            c.verifyCommit = flagField(spec, "verifyCommit", c.verifyCommit);
        if (spec.isMember("dedupChunks"))
            c.dedupChunks = flagField(spec, "dedupChunks", c.dedupChunks);
        if (spec.isMember("caseInsensitiveNames"))
            c.caseInsensitiveNames = flagField(spec, "caseInsensitiveNames", c.caseInsensitiveNames);
        model.setConfig(c);
        // The model raises a value that is too low to one above the ids in use, and the answer
        // does not show the number chosen.
        if (auto v = optionalInt64(spec, "nextId"))
            model.setNextId(*v);
        return sendStatus(res, Status(), configJson(c));
    }
    if (what == "teams") {
        int64_t id = 0;
        if (!int64Field(spec, "id", id) || !spec["name"].isString())
            return sendError(res, 400, "a team area needs \"id\" and \"name\"");
        // Without "members" the loop runs zero times and the team is created empty. If a userId is
        // listed twice, the later role wins.
        std::map<int64_t, Role> members;
        for (const Json::Value& m : spec["members"]) {
            int64_t user = 0;
            Role role = Role::Member;
            if (!int64Field(m, "userId", user) ||
                (m.isMember("role") && !parseRole(textField(m, "role"), role)))
                return sendError(res, 400,
                                 "a member needs \"userId\" and may have \"role\" (owner, member, reader)");
            members[user] = role;
        }
        return sendStatus(res, model.createTeam(id, spec["name"].asString(), members));
    }
    if (what == "members") {
        int64_t team = 0;
        int64_t user = 0;
        Role role = Role::Member;
        if (!int64Field(spec, "team", team) || !int64Field(spec, "userId", user) ||
            (spec.isMember("role") && !parseRole(textField(spec, "role"), role)))
            return sendError(res, 400,
                             "a member needs \"team\", \"userId\" and may have \"role\" or \"remove\"");
        // A "role" sent along with "remove" must still parse, but is then ignored: nullopt tells
        // setMember() to erase the user.
        const bool remove = flagField(spec, "remove", false);
        return sendStatus(res,
                          model.setMember(team, user, remove ? std::nullopt : std::optional<Role>(role)));
    }
    if (what == "messages") {
        int64_t user = 0;
        if (!int64Field(spec, "userId", user) || !spec["message"].isString())
            return sendError(res, 400, "a message needs \"userId\" and \"message\"");
        Message m;
        m.message = spec["message"].asString();
        m.url = textField(spec, "url");
        m.isSSO = flagField(spec, "isSSO", false);
        model.addMessage(user, m);
        return sendStatus(res, Status());
    }
    if (what == "whitelist") {
        int64_t user = 0;
        if (!int64Field(spec, "userId", user))
            return sendError(res, 400, "needs \"userId\"");
        // A post with just "userId" adds the user; "listed": false takes the user off again.
        model.setWhiteListed(user, flagField(spec, "listed", true));
        return sendStatus(res, Status());
    }
    if (what == "public") {
        // The list replaces the whole library, so a post without "dirs" empties it. Missing fields
        // of an entry become an empty name and zeros.
        std::vector<PublicEntry> entries;
        for (const Json::Value& d : spec["dirs"]) {
            PublicEntry p;
            p.name = textField(d, "name");
            p.index = optionalInt64(d, "index").value_or(0);
            p.id = optionalInt64(d, "id").value_or(0);
            entries.push_back(p);
        }
        model.setPublicLibrary(entries);
        return sendStatus(res, Status());
    }
    // The operations from here on use |space|, which would otherwise be 0 without the sender
    // having asked for it.
    if (!hasSpace)
        return sendError(res, 400, "needs \"space\"");
    if (what == "quota")
        return sendStatus(
            res, model.setQuota(space, optionalInt64(spec, "maxQuota"), optionalInt64(spec, "recyleQuota")));
    // Both lists are replaced together. One that is left out arrives as null, which the model
    // stores as an empty array, so sending just "dirs" clears the files.
    if (what == "extra")
        return sendStatus(res, model.setExtraEntries(space, spec["dirs"], spec["files"]));
    if (what == "folders") {
        int64_t id = 0;
        // An empty path succeeds with id 0, the root.
        Status st = model.makeFolders(space, textField(spec, "path"), id);
        Json::Value v(Json::objectValue);
        v["id"] = static_cast<Json::Int64>(id);
        return sendStatus(res, st, v);
    }
    if (what == "files") {
        std::string data;
        // The sources are tried in a fixed order: "base64", then "pattern", then "text". With none
        // of them the file is seeded empty.
        if (spec.isMember("base64")) {
            if (!decodeBase64(textField(spec, "base64"), data))
                return sendError(res, 400, "\"base64\" is not base64");
        } else if (spec.isMember("pattern")) {
            int64_t size = 0;
            // Sizes from 0 up to and including 1073741824 bytes pass. This has to stand before
            // patternBytes(), which allocates the full size at once.
            if (!int64Field(spec["pattern"], "size", size) || size < 0 || size > (int64_t(1) << 30))
                return sendError(res, 400, "\"pattern\" needs \"size\" (and may have \"seed\")");
            // A negative seed wraps around in the cast: -1 becomes the largest uint64_t.
            data =
                patternBytes(size, static_cast<uint64_t>(optionalInt64(spec["pattern"], "seed").value_or(0)));
        } else {
            data = textField(spec, "text");
        }
        int64_t fileId = 0;
        int64_t version = 0;
        Status st = model.seedFile(space, textField(spec, "path"), data, fileId, version);
        return seedAnswer(res, st, fileId, version, data);
    }
    // "to" is a folder path for a move and a plain new name for a rename; changePath() checks the
    // operation.
    if (what == "change")
        return sendStatus(res, model.changePath(space, textField(spec, "op"), textField(spec, "path"),
                                                textField(spec, "to")));
    if (what == "chunks") {
        int64_t file = 0;
        int64_t chunk = 0;
        std::string data;
        if (!int64Field(spec, "fileId", file) || !int64Field(spec, "chunkId", chunk) ||
            !decodeBase64(textField(spec, "base64"), data))
            return sendError(res, 400, "needs \"fileId\", \"chunkId\" and \"base64\"");
        return sendStatus(res, model.putChunkData(space, file, chunk, data));
    }
    // A new operation needs both a branch above and its name in the route pattern of
    // installModelControl(); with the pattern alone it ends here.
    sendError(res, 404, "unknown model control " + what);
}

// An absent parameter or one without leading digits gives 0. Reading stops at the first other
// character, so "12abc" gives 12.
int64_t queryInt(const httplib::Request& req, const char* key) {
    return req.has_param(key) ? std::strtoll(req.get_param_value(key).c_str(), nullptr, 10) : 0;
}

}  // namespace

void installModelControl(httplib::Server& svr, Model& model) {
    // Takes the request body as the file's bytes, with no JSON around them. It needs its own route
    // because the pattern of the next one ends after "files".
    svr.Post("/_control/model/files/raw", [&model](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("space") || !req.has_param("path"))
            return sendError(res, 400, "needs the query parameters space and path");
        int64_t fileId = 0;
        int64_t version = 0;
        Status st =
            model.seedFile(queryInt(req, "space"), req.get_param_value("path"), req.body, fileId, version);
        seedAnswer(res, st, fileId, version, req.body);
    });
    svr.Post(
        "/_control/model/"
        "(reset|config|teams|members|messages|whitelist|public|quota|extra|folders|files|change|chunks)",
        [&model](const httplib::Request& req, httplib::Response& res) {
            // An empty body stands for an empty object, so "reset" can be posted without one.
            Json::Value spec(Json::objectValue);
            std::string err;
            if (!req.body.empty() && !parseJsonObject(req.body, spec, err))
                return sendError(res, 400, err);
            // matches[1] is the operation name caught by the parentheses in the route pattern.
            handlePost(model, req.matches[1], spec, res);
        });
    svr.Get("/_control/model/config", [&model](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, configJson(model.config()));
    });
    svr.Get("/_control/model/space", [&model](const httplib::Request& req, httplib::Response& res) {
        // A null value is how describe() reports an unknown space.
        Json::Value v = model.describe(queryInt(req, "id"));
        if (v.isNull())
            return sendError(res, 404, "no such space");
        sendJson(res, 200, v);
    });
    svr.Get("/_control/model/content", [&model](const httplib::Request& req, httplib::Response& res) {
        std::string data;
        if (!model.content(queryInt(req, "space"), queryInt(req, "file"), queryInt(req, "version"), data))
            return sendError(res, 404, "no such version, or a chunk's bytes are missing");
        res.set_content(data, "application/octet-stream");
    });
}

}  // namespace devcloud
