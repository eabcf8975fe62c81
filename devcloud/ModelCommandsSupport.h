#pragma once

// Helpers shared by the model's command handlers: strict reading of request values and the reply forms.

#include "Commands.h"
#include "Envelope.h"
#include "Model.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devcloud {
namespace modelcmd {

inline CommandReply okReply(const Json::Value& body) {
    CommandReply reply;
    reply.body = jsonText(body);
    return reply;
}

// A refused command: reply header "e" and the reason in the body (the client does not read it; the
// request log shows it).
inline CommandReply failReply(int command, const Status& status) {
    std::cerr << "devcloud: command " << command << " e=" << status.e << ": " << status.reason << std::endl;
    CommandReply reply;
    reply.e = status.e;
    Json::Value body(Json::objectValue);
    body["error"] = status.reason;
    reply.body = jsonText(body);
    return reply;
}

// The space a command works in ("tuid", else the user's personal space) into |space| when the
// user may read it (or, with |write|, change it); otherwise the refusal to send back.
inline std::optional<CommandReply> refuseAccess(Model& model, const CommandRequest& req, bool write,
                                                int64_t& space) {
    const Status st = model.access(req.userId, req.tuid, write, space);
    if (st.ok())
        return std::nullopt;
    return failReply(req.command, st);
}

inline CommandReply badRequest(int command, const std::string& reason) {
    return failReply(command, Status::fail(kErrBadRequest, reason));
}

inline const Json::Value& requestJson(const CommandRequest& req) {
    static const Json::Value empty(Json::objectValue);
    return req.envelope && req.envelope->json.isObject() ? req.envelope->json : empty;
}

// Reads typed values from a request object; the first problem is kept in |error|.
class Fields {
public:
    explicit Fields(const Json::Value& object, std::string where = std::string())
        : m_object(object), m_where(std::move(where)) {}

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    std::optional<int64_t> int64(const char* key, bool required) {
        if (!present(key, required))
            return std::nullopt;
        const Json::Value& v = m_object[key];
        if (!v.isInt64() || v.isBool()) {
            bad(key, "an integer");
            return std::nullopt;
        }
        return v.asInt64();
    }
    std::optional<int> int32(const char* key, bool required) {
        if (!present(key, required))
            return std::nullopt;
        const Json::Value& v = m_object[key];
        if (!v.isInt() || v.isBool()) {
            bad(key, "a 32-bit integer");
            return std::nullopt;
        }
        return v.asInt();
    }
    std::optional<uint32_t> uint32(const char* key, bool required) {
        if (!present(key, required))
            return std::nullopt;
        const Json::Value& v = m_object[key];
        if (!v.isUInt() || v.isBool()) {
            bad(key, "an unsigned 32-bit integer");
            return std::nullopt;
        }
        return v.asUInt();
    }
    // A flag: true/false or an integer (non-zero is true).
    std::optional<bool> flag(const char* key, bool required) {
        if (!present(key, required))
            return std::nullopt;
        const Json::Value& v = m_object[key];
        if (v.isBool())
            return v.asBool();
        if (v.isInt64())
            return v.asInt64() != 0;
        {
            bad(key, "a flag");
            return std::nullopt;
        }
    }
    std::optional<std::string> text(const char* key, bool required) {
        if (!present(key, required))
            return std::nullopt;
        const Json::Value& v = m_object[key];
        if (!v.isString()) {
            bad(key, "a text");
            return std::nullopt;
        }
        return v.asString();
    }

private:
    bool present(const char* key, bool required) {
        if (!m_error.empty())
            return false;
        if (m_object.isObject() && m_object.isMember(key))
            return true;
        if (required)
            m_error = m_where + "missing \"" + key + "\"";
        return false;
    }
    void bad(const char* key, const char* what) { m_error = m_where + "\"" + key + "\" is not " + what; }

    const Json::Value& m_object;
    std::string m_where;
    std::string m_error;
};

// Entries of a request's JSON, which outlives the handler's use of them.
using EntryList = std::vector<std::reference_wrapper<const Json::Value>>;

// The entry list under |key|: a non-empty array of objects.
inline bool entryList(const Json::Value& body, const char* key, EntryList& out, std::string& error) {
    out.clear();
    const Json::Value& list = body.isObject() ? body[key] : Json::Value::nullSingleton();
    if (!list.isArray() || list.empty()) {
        error = std::string("\"") + key + "\" is not a non-empty list";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!list[i].isObject()) {
            error = std::string("\"") + key + "\" entry " + std::to_string(i) + " is not an object";
            return false;
        }
        out.push_back(list[i]);
    }
    return true;
}

inline Json::Value int64Value(int64_t v) {
    return Json::Value(static_cast<Json::Int64>(v));
}

// The single entry of the list under |key| of a request that names exactly one |what|.
// Null (and |error|) otherwise.
inline const Json::Value* oneEntry(const CommandRequest& req, const char* key, const char* what,
                                   std::string& error) {
    EntryList entries;
    if (!entryList(requestJson(req), key, entries, error))
        return nullptr;
    if (entries.size() != 1) {
        error = std::string("one ") + what + " per request";
        return nullptr;
    }
    return &entries[0].get();
}

// A reply whose body holds |list| under |key|.
inline CommandReply listReply(const char* key, Json::Value list) {
    Json::Value body(Json::objectValue);
    body[key] = std::move(list);
    return okReply(body);
}

using ModelHandler = CommandReply (*)(Model&, const CommandRequest&);

// Registers each handler of |table| (command number, handler) for |model|.
template <size_t N>
void registerHandlers(CommandRegistry& registry, Model& model,
                      const std::pair<int, ModelHandler> (&table)[N]) {
    for (const auto& entry : table) {
        ModelHandler handler = entry.second;
        registry.add(entry.first,
                     CommandSpec{[&model, handler](const CommandRequest& req) { return handler(model, req); },
                                 true, false});
    }
}

// Registers the file commands (100, 500, 700, 710, 1000).
void registerFileCommands(CommandRegistry& registry, Model& model);

}  // namespace modelcmd
}  // namespace devcloud
