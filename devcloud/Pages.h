#pragma once

// Canned replies of the newer form pages (any POST path outside /clouddrive, /oauth/ and /_control/).

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Envelope.h"

namespace devcloud {

// A page answered by code: the request's form fields, percent-decoded, and the user of its token.
struct PageRequest {
    std::string path;
    int64_t userId = 0;
    FormFields fields;
};

struct PageReply {
    int status = 200;
    std::string body = "{}";
};

struct PageRoute {
    std::function<PageReply(const PageRequest&)> handler;
    std::string tokenErrorKey = "error";  // the key of the expired-token answer (20009)
};

struct Page {
    std::string path;
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    bool checkToken = true;
    std::string tokenErrorKey = "error";
    Json::Value toJson() const;
};

class PageTable {
public:
    bool set(const Json::Value& spec, std::string& err);
    std::optional<Page> find(const std::string& path) const;
    Json::Value list() const;
    void clear();

    // Pages answered by code; a canned reply of the same path takes their place. Kept by clear().
    void addRoute(const std::string& path, PageRoute route);
    std::optional<PageRoute> route(const std::string& path) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Page> m_pages;
    std::map<std::string, PageRoute> m_routes;
};

}  // namespace devcloud
