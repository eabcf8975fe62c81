#pragma once

#include <json/json.h>

#include <httplib.h>

#include <string>

#include "Envelope.h"

// JSON answers of the control routes.
namespace devcloud {

inline void sendJson(httplib::Response& res, int status, const Json::Value& v) {
    res.status = status;
    res.set_content(jsonText(v), "application/json");
}

// {"error": text} with |status|.
inline void sendError(httplib::Response& res, int status, const std::string& text) {
    Json::Value v(Json::objectValue);
    v["error"] = text;
    sendJson(res, status, v);
}

}  // namespace devcloud
