#pragma once

// The request log and the counters that tests read through the control API.

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace devcloud {

class Journal {
public:
    // Bodies above this size are cut in the log.
    static constexpr size_t kBodyLogLimit = 1024 * 1024;
    // The log keeps the newest entries only.
    static constexpr size_t kMaxEntries = 10000;

    // Appends an entry (its "seq" is set here) and returns the sequence number.
    int64_t append(Json::Value entry);
    // Replaces the entry |seq| (kept when the log was cleared meanwhile: nothing happens).
    void update(int64_t seq, Json::Value entry);
    // Entries with seq > |since|, optionally only one command (-1: any) or one path (empty: any).
    Json::Value list(int64_t since, int command, const std::string& path) const;
    void clearLog();

    void countRequest(int command, const std::string& path);
    void count(const std::string& name);
    // Adds |n| to the byte counter |name| (counters() shows them under "bytes").
    void countBytes(const std::string& name, int64_t n);
    Json::Value counters() const;
    void clearCounters();

    // One accepted chunk upload (300): |entry| names the space, file, version, chunk, size and MD5; |held|
    // = the service held that chunk's bytes already (a resend), also counted as "heldChunkUploads".
    // The upload log keeps the newest kMaxEntries, each with its own "seq" (1, 2, … in order of
    // acceptance).
    void recordChunkUpload(Json::Value entry, bool held);
    Json::Value chunkUploads() const;
    void clearChunkUploads();

    // Adds "body"/"bodyBase64"/"bodyCut"/"bodySize" for |data| under |prefix| ("body" or "replyBody").
    static void putBody(Json::Value& entry, const std::string& prefix, const std::string& data);

private:
    mutable std::mutex m_mutex;
    int64_t m_nextSeq = 1;
    std::deque<Json::Value> m_entries;
    int64_t m_total = 0;
    std::map<int, int64_t> m_byCommand;
    std::map<std::string, int64_t> m_byPath;
    std::map<std::string, int64_t> m_named;
    std::map<std::string, int64_t> m_bytes;
    int64_t m_nextUploadSeq = 1;
    std::deque<Json::Value> m_uploads;
};

// Writes |n| bytes of a reply to |sink|, counted under |counter| before they leave, so that a client
// that has read the reply's last byte finds them counted; a failed write takes them back.
template <class Sink>
bool writeCounted(Journal& journal, const char* counter, Sink& sink, const char* data, size_t n) {
    journal.countBytes(counter, static_cast<int64_t>(n));
    if (sink.write(data, n))
        return true;
    journal.countBytes(counter, -static_cast<int64_t>(n));
    return false;
}

}  // namespace devcloud
