/*
 * Keeps a list of scripted faults behind one mutex and hands them out one match at a time. add()
 * turns a JSON description into a Fault and refuses it whole at the first problem; take() walks
 * the list in insertion order, spends one use and returns a copy, so the caller acts on it without
 * the lock. The same mutex guards the flag that wait() sleeps on, and stop() ends present and
 * later waits.
 */
#include "Faults.h"

#include <chrono>

namespace devcloud {

namespace {

// An absent key succeeds and leaves |out| untouched, so the default the caller put there stands.
bool readInt(const Json::Value& spec, const char* key, int64_t& out, std::string& err) {
    if (!spec.isMember(key))
        return true;
    if (!spec[key].isIntegral()) {
        err = std::string("\"") + key + "\" must be an integer";
        return false;
    }
    out = spec[key].asInt64();
    return true;
}

// An integer is stored as its decimal text, so 5 and "5" give the same fault.
bool readText(const Json::Value& spec, const char* key, std::optional<std::string>& out, std::string& err) {
    if (!spec.isMember(key))
        return true;
    if (spec[key].isString()) {
        out = spec[key].asString();
    } else if (spec[key].isIntegral()) {
        out = std::to_string(spec[key].asInt64());
    } else {
        err = std::string("\"") + key + "\" must be a string or an integer";
        return false;
    }
    return true;
}

}  // namespace

// Settings still at their "not set" value are left out. "id" and "remaining" are not keys that
// add() accepts, so this output cannot be fed back unchanged.
Json::Value Fault::toJson() const {
    Json::Value v(Json::objectValue);
    v["id"] = id;
    if (command >= 0)
        v["command"] = command;
    if (!path.empty())
        v["path"] = path;
    v["remaining"] = remaining;
    if (after)
        v["after"] = static_cast<Json::Int64>(after);
    if (status)
        v["status"] = *status;
    if (e)
        v["e"] = *e;
    if (t)
        v["t"] = *t;
    if (omitT)
        v["omitT"] = true;
    if (body)
        v["body"] = *body;
    if (delayMs)
        v["delayMs"] = static_cast<Json::Int64>(delayMs);
    if (hang)
        v["hang"] = true;
    if (cutAfter >= 0)
        v["cutAfter"] = static_cast<Json::Int64>(cutAfter);
    if (truncateTo >= 0)
        v["truncateTo"] = static_cast<Json::Int64>(truncateTo);
    if (padTo >= 0)
        v["padTo"] = static_cast<Json::Int64>(padTo);
    return v;
}

int FaultTable::add(const Json::Value& spec, std::string& err) {
    if (!spec.isObject()) {
        err = "a fault is a JSON object";
        return 0;
    }
    // A misspelt key is refused instead of being silently ignored. A new setting has to be listed
    // here as well as read below.
    static const char* known[] = {"command", "path", "count",   "after", "status",   "e",          "t",
                                  "omitT",   "body", "delayMs", "hang",  "cutAfter", "truncateTo", "padTo"};
    for (const std::string& name : spec.getMemberNames()) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || name == k;
        if (!ok) {
            err = "unknown fault key \"" + name + "\"";
            return 0;
        }
    }
    Fault f;
    int64_t command = -1, count = 1, status = -1;
    if (!readInt(spec, "command", command, err) || !readInt(spec, "count", count, err) ||
        !readInt(spec, "after", f.after, err) || !readInt(spec, "status", status, err) ||
        !readInt(spec, "delayMs", f.delayMs, err) || !readInt(spec, "cutAfter", f.cutAfter, err) ||
        !readInt(spec, "truncateTo", f.truncateTo, err) || !readInt(spec, "padTo", f.padTo, err) ||
        !readText(spec, "e", f.e, err) || !readText(spec, "t", f.t, err) ||
        !readText(spec, "body", f.body, err))
        return 0;
    if (spec.isMember("path")) {
        if (!spec["path"].isString() || spec["path"].asString().empty() ||
            spec["path"].asString()[0] != '/') {
            err = "\"path\" must be a text that begins with '/'";
            return 0;
        }
        f.path = spec["path"].asString();
    }
    // A negative number counts as "not by command", so the fault then needs a path.
    f.command = static_cast<int>(command);
    if (f.command < 0 && f.path.empty()) {
        err = "a fault needs \"command\" or \"path\"";
        return 0;
    }
    if (count == 0 || count < -1) {
        err = "\"count\" must be positive or -1";
        return 0;
    }
    f.remaining = static_cast<int>(count);
    if (f.after < 0) {
        err = "\"after\" must not be negative";
        return 0;
    }
    // A negative status means none was given; 0 to 99 and 600 upwards are errors.
    if (status >= 0) {
        if (status < 100 || status > 599) {
            err = "\"status\" must be an HTTP status";
            return 0;
        }
        f.status = static_cast<int>(status);
    }
    f.omitT = spec.get("omitT", false).asBool();
    f.hang = spec.get("hang", false).asBool();
    // "t" and "omitT" are no action by themselves, because replaces() looks at status, e and body:
    // {"command":300,"t":"5"} is refused, and adding "e" makes it valid.
    if (!f.replaces() && !f.hang && f.delayMs <= 0 && f.cutAfter < 0 && f.truncateTo < 0 && f.padTo < 0) {
        err = "a fault needs an action";
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids start at 1, which leaves 0 free as the failure result.
    f.id = m_nextId++;
    m_faults.push_back(f);
    return f.id;
}

std::optional<Fault> FaultTable::take(int command, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Fault& f : m_faults) {
        // Spent faults stay in the list, so list() still shows them with remaining 0.
        if (f.remaining == 0)
            continue;
        bool match = (f.command >= 0 && f.command == command && path == "/clouddrive") ||
                     (!f.path.empty() && f.path == path && (f.command < 0 || f.command == command));
        if (!match)
            continue;
        // With after 2 and count 1, two matching requests pass and the third gets the fault. The
        // search goes on, so a later fault may still claim this request.
        if (f.after > 0) {
            --f.after;
            continue;
        }
        if (f.remaining > 0)
            --f.remaining;
        return f;
    }
    return std::nullopt;
}

Json::Value FaultTable::list() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value arr(Json::arrayValue);
    for (const Fault& f : m_faults)
        arr.append(f.toJson());
    return arr;
}

void FaultTable::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// The lock is released while sleeping, so take() and add() go on. The predicate covers spurious
// wake-ups and a stop() that came first.
bool FaultTable::wait(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms < 0) {
        m_stopCond.wait(lock, [this] { return m_stopping; });
        return false;
    }
    return !m_stopCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

void FaultTable::stop() {
    {
        // Setting the flag under the mutex keeps a waiter from missing it between its check and
        // its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stopCond.notify_all();
}

}  // namespace devcloud
