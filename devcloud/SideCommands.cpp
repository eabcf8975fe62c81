// Feedback uploads (9800), behaviour events (9200) and the plug-in pages.
#include "SideServices.h"

#include "Commands.h"
#include "Envelope.h"
#include "ModelCommandsSupport.h"
#include "Pages.h"
#include "Tokens.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace devcloud {

namespace side {

// Looks up each wanted name first, then compares the counts. As the callers pass distinct names,
// equal counts mean nothing else was sent: accessToken, dataType and a third field give 3 against
// 2 and fail. On true the caller may read the fields without checking again; err is written only
// on false.
bool exactFields(const PageRequest& req, std::initializer_list<const char*> names, std::string& err) {
    for (const char* n : names) {
        std::string v;
        if (!formValue(req.fields, n, v)) {
            err = std::string("missing field \"") + n + "\"";
            return false;
        }
    }
    if (req.fields.size() != names.size()) {
        err = "unexpected fields";
        return false;
    }
    return true;
}

// Refuses a page request with HTTP 400 and the reason as a string under "error", the key that
// holds a number in the replies sent with status 200.
PageReply badPage(const std::string& reason) {
    Json::Value v(Json::objectValue);
    v["error"] = reason;
    return PageReply{400, jsonText(v)};
}

// Accepts an optional minus and digits only, so "+5", " 5" and "5x" fail although strtoll alone
// would read a number from them. The limit of 18 characters keeps the value inside int64_t, so
// strtoll can't overflow; the sign counts, which leaves 17 digits for a negative number. out is
// untouched on false.
bool parseDecimal(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 18)
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    // A lone "-" has i == size == 1 and is refused here; all_of over no characters would let it
    // pass.
    if (i == text.size() ||
        !std::all_of(text.begin() + i, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace side

namespace {

// In the order the parts must arrive: the loop in feedbackCommand compares by index, and parts[0]
// to parts[4] are read by these positions.
const char* const kFeedbackParts[] = {"file", "des", "fbType", "ct", "vs"};

// 9800: a multipart form of exactly the five parts, the file first. A report sent before a login
// (crash report) carries no token and the target 0; a token that is sent must be valid.
CommandReply feedbackCommand(const CommandRequest& req, TokenStore& tokens, SideServices& side) {
    FeedbackRecord r;
    // The user id in the record comes from this token check, not from req.userId.
    if (!req.accessToken.empty()) {
        if (tokens.checkAccess(req.accessToken, r.userId) != TokenStore::Check::Ok) {
            CommandReply reply;
            reply.e = "-200";
            return reply;
        }
    } else if (req.tuid.value_or(0) != 0) {
        // A missing target counts as 0 and passes; any other target without a token gets the same
        // -200 as a bad token.
        CommandReply reply;
        reply.e = "-200";
        return reply;
    }
    r.tuid = req.tuid.value_or(0);
    std::string boundary;
    if (!multipartBoundary(req.contentType, boundary))
        return modelcmd::badRequest(9800, "feedback is not a multipart form");
    bool leadingCrLf = false;
    std::vector<Part> parts;
    std::string err;
    if (!parseMultipart(req.envelope->raw, boundary, leadingCrLf, parts, err))
        return modelcmd::badRequest(9800, err);
    // The parser reports a leading line break through its own flag, so a successful parse still
    // needs this test.
    if (leadingCrLf)
        return modelcmd::badRequest(9800, "feedback body begins with a line break");
    // Must come before the loop and the fixed indexes below: a sixth part would read past
    // kFeedbackParts, and a short form past the end of parts.
    if (parts.size() != 5)
        return modelcmd::badRequest(9800, "feedback needs the five parts file, des, fbType, ct, vs");
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        const bool file = i == 0;
        if (p.name != kFeedbackParts[i])
            return modelcmd::badRequest(
                9800, "part " + std::to_string(i) + " is not \"" + kFeedbackParts[i] + "\"");
        // The whole string is compared, so a part's type has to match exactly, with nothing added
        // after it.
        if (p.contentType != (file ? "application/octet-stream" : "text/plain"))
            return modelcmd::badRequest(9800, "part \"" + p.name + "\" has Content-Type " + p.contentType);
        if (!file && !p.filename.empty())
            return modelcmd::badRequest(9800, "text part \"" + p.name + "\" names a file");
    }
    if (parts[0].filename.empty() || !isValidUtf8(parts[0].filename))
        return modelcmd::badRequest(9800, "the file part needs a UTF-8 file name");
    if (parts[3].data != "0")
        return modelcmd::badRequest(9800, "\"ct\" must be 0");
    r.fileName = parts[0].filename;
    r.file = parts[0].data;
    r.des = parts[1].data;
    r.fbType = parts[2].data;
    r.ct = parts[3].data;
    r.vs = parts[4].data;
    // r is moved away here and must not be read afterwards.
    side.addFeedback(std::move(r));
    return modelcmd::okReply(Json::Value(Json::objectValue));
}

// 9200: "ct=0&co=<100|101|104>", or an empty body.
CommandReply behaviourCommand(const CommandRequest& req, SideServices& side) {
    BehaviourEvent e;
    e.userId = req.userId;
    e.tuid = req.tuid.value_or(0);
    e.body = req.envelope->raw;
    // An empty body skips the checks and is still recorded, with co left as BehaviourEvent sets it
    // up.
    if (!e.body.empty()) {
        FormFields fields;
        std::string err;
        std::string ct, co;
        // Two fields with both names found means exactly ct and co, in either order: "co=100&ct=0"
        // passes too.
        if (!parseForm(e.body, false, fields, err) || fields.size() != 2 || !formValue(fields, "ct", ct) ||
            !formValue(fields, "co", co) || ct != "0" || (co != "100" && co != "101" && co != "104"))
            return modelcmd::badRequest(9200, "a behaviour report is \"ct=0&co=100|101|104\"");
        e.co = std::atoi(co.c_str());
    }
    side.addEvent(std::move(e));
    return modelcmd::okReply(Json::Value(Json::objectValue));
}

PageReply pluginInfoPage(const PageRequest& req, SideServices& side) {
    std::string err;
    if (!side::exactFields(req, {"accessToken"}, err))
        return side::badPage(err);
    Json::Value v(Json::objectValue);
    v["error"] = 0;
    v["plugin"] = side.plugins(req.userId).plugins;
    return PageReply{200, side::json(v)};
}

// The share password as the service sends it: its Base64 text written backwards.
PageReply pluginValuePage(const PageRequest& req, SideServices& side) {
    std::string err;
    std::string dataType;
    if (!side::exactFields(req, {"accessToken", "dataType"}, err))
        return side::badPage(err);
    // The result can be ignored because exactFields has already found the field.
    formValue(req.fields, "dataType", dataType);
    if (dataType != "2")
        return side::badPage("\"dataType\" must be 2");
    const UserPlugins up = side.plugins(req.userId);
    Json::Value v(Json::objectValue);
    // Having no password is a normal answer with status 200 and a numeric error, unlike a
    // malformed request, which gets 400.
    if (!up.password) {
        v["error"] = 20111;
        return PageReply{200, side::json(v)};
    }
    // For example "1234" becomes "MTIzNA==" and is sent as "==ANzITM"; a client has to reverse the
    // text before decoding it.
    std::string value = base64(*up.password);
    std::reverse(value.begin(), value.end());
    v["error"] = 0;
    v["value"] = value;
    return PageReply{200, side::json(v)};
}

// Switches the user's network-disk plug-in of that type on or off and answers its entry.
PageReply alterPluginPage(const PageRequest& req, SideServices& side) {
    std::string err;
    if (!side::exactFields(req, {"accessToken", "open", "pluginType", "feature"}, err))
        return side::badPage(err);
    std::string open, typeText, feature;
    int64_t type = 0;
    formValue(req.fields, "open", open);
    formValue(req.fields, "pluginType", typeText);
    formValue(req.fields, "feature", feature);
    if ((open != "0" && open != "1") || !side::parseDecimal(typeText, type))
        return side::badPage("\"open\" is 0 or 1 and \"pluginType\" a number");
    // Held until the return, because up and entry point into the shared plug-in data while it is
    // searched, changed and copied.
    std::lock_guard<std::mutex> lock(side.mutex);
    UserPlugins& up = side.userPlugins[req.userId];
    Json::Value* entry = nullptr;
    for (Json::Value& p : up.plugins) {
        // The type test comes first because asInt64 throws on a value such as a string. There is
        // no break, so the last of several matching entries is the one changed.
        if (p["pluginType"].isIntegral() && p["pluginType"].asInt64() == type)
            entry = &p;
    }
    // Read once, so a new entry gets equal createTime and modifiedTime.
    const int64_t now = side::nowMs();
    if (!entry) {
        Json::Value p(Json::objectValue);
        p["pluginName"] = "DISK_DRIVE";
        p["pluginType"] = static_cast<Json::Int64>(type);
        p["spaceId"] = static_cast<Json::Int64>(req.userId);
        p["createTime"] = static_cast<Json::Int64>(now);
        // append returns a reference to the stored element, so the assignments below change the
        // user's list and not the local p.
        entry = &up.plugins.append(p);
    }
    (*entry)["status"] = open == "1" ? 1 : 0;
    (*entry)["features"] = feature;
    (*entry)["modifiedTime"] = static_cast<Json::Int64>(now);
    // A copy, so that "error" goes into the reply only and is not stored with the plug-in.
    Json::Value v = *entry;
    v["error"] = 0;
    return PageReply{200, side::json(v)};
}

}  // namespace

// The handlers capture tokens and side by reference, so both must outlive the registry and the
// page table. Only 9800 is handed the token store, as it checks its token itself; the other
// handlers here rely on req.userId.
void registerSideServices(CommandRegistry& commands, PageTable& pages, TokenStore& tokens,
                          SideServices& side) {
    commands.add(9800, CommandSpec{[&tokens, &side](const CommandRequest& req) {
                                       return feedbackCommand(req, tokens, side);
                                   },
                                   false, true, false});
    commands.add(9200, CommandSpec{[&side](const CommandRequest& req) { return behaviourCommand(req, side); },
                                   true, true, false});
    pages.addRoute("/api/user/info",
                   PageRoute{[&side](const PageRequest& req) { return pluginInfoPage(req, side); }, "error"});
    pages.addRoute(
        "/api/user/getPluginInfo",
        PageRoute{[&side](const PageRequest& req) { return pluginValuePage(req, side); }, "error"});
    pages.addRoute(
        "/api/user/plugin",
        PageRoute{[&side](const PageRequest& req) { return alterPluginPage(req, side); }, "error"});
    registerDemoServices(commands, pages, side);
}

}  // namespace devcloud
