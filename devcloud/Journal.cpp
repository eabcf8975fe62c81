/*
 * Holds two bounded logs, requests and chunk uploads, and a set of counters, all behind one mutex.
 * A caller appends a request entry, keeps the returned number and can later replace the entry
 * through update(). Readers get JSON copies, so they hold no reference into the logs. Logs and
 * counters are cleared separately, and clearing does not restart the sequence numbers.
 */
#include "Journal.h"

#include "Envelope.h"

namespace devcloud {

// The number is taken and the entry stored under one lock, so the log stays in "seq" order.
int64_t Journal::append(Json::Value entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t seq = m_nextSeq++;
    entry["seq"] = static_cast<Json::Int64>(seq);
    m_entries.push_back(std::move(entry));
    while (m_entries.size() > kMaxEntries)
        m_entries.pop_front();
    return seq;
}

void Journal::update(int64_t seq, Json::Value entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    entry["seq"] = static_cast<Json::Int64>(seq);
    // Searches from the newest end, where a recently appended entry sits. An entry already pushed
    // out by the size limit is not found and nothing changes.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if ((*it)["seq"].asInt64() == seq) {
            *it = std::move(entry);
            return;
        }
    }
}

Json::Value Journal::list(int64_t since, int command, const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value arr(Json::arrayValue);
    for (const Json::Value& e : m_entries) {
        // |since| is exclusive: 5 returns entries from 6 on, and 0 returns the whole log.
        if (e["seq"].asInt64() <= since)
            continue;
        if (command >= 0 && e["command"].asInt() != command)
            continue;
        if (!path.empty() && e["path"].asString() != path)
            continue;
        arr.append(e);
    }
    return arr;
}

void Journal::clearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

void Journal::countRequest(int command, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_total;
    // A negative command counts towards the total and the path alone.
    if (command >= 0)
        ++m_byCommand[command];
    ++m_byPath[path];
}

void Journal::count(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_named[name];
}

// |n| may be negative: writeCounted() uses that to take back a failed write.
void Journal::countBytes(const std::string& name, int64_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes[name] += n;
}

Json::Value Journal::counters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v(Json::objectValue);
    v["total"] = static_cast<Json::Int64>(m_total);
    v["byCommand"] = Json::Value(Json::objectValue);
    for (const auto& c : m_byCommand)
        v["byCommand"][std::to_string(c.first)] = static_cast<Json::Int64>(c.second);
    v["byPath"] = Json::Value(Json::objectValue);
    for (const auto& p : m_byPath)
        v["byPath"][p.first] = static_cast<Json::Int64>(p.second);
    // These names are reported even at 0, so readers need not test for them. A name passed to
    // count() but not listed here is stored without being shown.
    for (const char* name : {"passwordGrants", "refreshGrants", "tokenRejects", "faultsApplied", "rejected",
                             "heldChunkUploads"}) {
        auto it = m_named.find(name);
        v[name] = static_cast<Json::Int64>(it == m_named.end() ? 0 : it->second);
    }
    Json::Value bytes(Json::objectValue);
    // The usual names are preset to 0; other names in m_bytes are added after them.
    for (const char* name : {"in", "out", "chunkIn", "chunkOut", "rawIn", "rawOut"})
        bytes[name] = static_cast<Json::Int64>(0);
    for (const auto& b : m_bytes)
        bytes[b.first] = static_cast<Json::Int64>(b.second);
    v["bytes"] = bytes;
    return v;
}

void Journal::clearCounters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_total = 0;
    m_byCommand.clear();
    m_byPath.clear();
    m_named.clear();
    m_bytes.clear();
}

void Journal::recordChunkUpload(Json::Value entry, bool held) {
    std::lock_guard<std::mutex> lock(m_mutex);
    entry["held"] = held;
    entry["seq"] = static_cast<Json::Int64>(m_nextUploadSeq++);
    m_uploads.push_back(std::move(entry));
    while (m_uploads.size() > kMaxEntries)
        m_uploads.pop_front();
    // Raised directly because count() would lock the same non-recursive mutex again.
    if (held)
        ++m_named["heldChunkUploads"];
}

Json::Value Journal::chunkUploads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value arr(Json::arrayValue);
    for (const Json::Value& e : m_uploads)
        arr.append(e);
    return arr;
}

void Journal::clearChunkUploads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uploads.clear();
}

// The size is that of the whole body even when the text is cut. A body of exactly kBodyLogLimit
// bytes is kept whole; one byte more sets "Cut".
void Journal::putBody(Json::Value& entry, const std::string& prefix, const std::string& data) {
    entry[prefix + "Size"] = static_cast<Json::UInt64>(data.size());
    const bool cut = data.size() > kBodyLogLimit;
    std::string head;
    if (cut) {
        head = data.substr(0, kBodyLogLimit);
        entry[prefix + "Cut"] = true;
    }
    const std::string& kept = cut ? head : data;
    // JSON text must be valid UTF-8, so other bytes go out as base64. A cut in the middle of a
    // multi-byte character also makes the kept part invalid and leads there.
    if (isValidUtf8(kept))
        entry[prefix] = kept;
    else
        entry[prefix + "Base64"] = base64(kept);
}

}  // namespace devcloud
