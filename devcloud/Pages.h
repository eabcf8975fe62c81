#pragma once

// Canned replies of the newer form pages (any POST path outside /clouddrive, /oauth/ and /_control/).

#include <json/json.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devcloud {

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

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Page> m_pages;
};

}  // namespace devcloud
