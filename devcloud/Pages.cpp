/*
 * Holds, by exact path, the canned replies and the code handlers that can answer a form page. A
 * canned page arrives as JSON, is checked in full and only then stored; lookups hand out copies.
 * One mutex guards both maps and is held only for the map access itself, so handlers run and
 * replies are built outside it.
 */
#include "Pages.h"

namespace devcloud {

Json::Value Page::toJson() const {
    Json::Value v(Json::objectValue);
    v["path"] = path;
    v["status"] = status;
    v["body"] = body;
    v["contentType"] = contentType;
    v["checkToken"] = checkToken;
    v["tokenErrorKey"] = tokenErrorKey;
    return v;
}

// Builds the page in a local object and stores it as the last step, so a refused spec leaves an
// earlier page of that path as it was.
bool PageTable::set(const Json::Value& spec, std::string& err) {
    if (!spec.isObject() || !spec["path"].isString() || spec["path"].asString().empty() ||
        spec["path"].asString()[0] != '/') {
        err = "a page needs \"path\" beginning with '/'";
        return false;
    }
    Page p;
    p.path = spec["path"].asString();
    // "/clouddrive" is compared whole, the other two as prefixes: "/oauth/x" is refused here.
    if (p.path == "/clouddrive" || p.path.rfind("/oauth/", 0) == 0 || p.path.rfind("/_control/", 0) == 0) {
        err = "that path is not a form page";
        return false;
    }
    if (spec.isMember("status")) {
        if (!spec["status"].isIntegral() || spec["status"].asInt() < 100 || spec["status"].asInt() > 599) {
            err = "\"status\" must be an HTTP status";
            return false;
        }
        p.status = spec["status"].asInt();
    }
    if (spec.isMember("body")) {
        if (!spec["body"].isString()) {
            err = "\"body\" must be a text";
            return false;
        }
        p.body = spec["body"].asString();
    }
    // Members left out keep the defaults of Page.
    p.contentType = spec.get("contentType", p.contentType).asString();
    p.checkToken = spec.get("checkToken", true).asBool();
    p.tokenErrorKey = spec.get("tokenErrorKey", p.tokenErrorKey).asString();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pages[p.path] = p;
    return true;
}

// Returns a copy, since another thread may replace or clear the entry once the lock is gone.
std::optional<Page> PageTable::find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pages.find(path);
    if (it == m_pages.end())
        return std::nullopt;
    return it->second;
}

Json::Value PageTable::list() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value arr(Json::arrayValue);
    for (const auto& p : m_pages)
        arr.append(p.second.toJson());
    return arr;
}

void PageTable::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pages.clear();
}

void PageTable::addRoute(const std::string& path, PageRoute route) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = std::move(route);
}

// The handler is copied out too, so the caller can run it without holding m_mutex.
std::optional<PageRoute> PageTable::route(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_routes.find(path);
    if (it == m_routes.end())
        return std::nullopt;
    return it->second;
}

}  // namespace devcloud
