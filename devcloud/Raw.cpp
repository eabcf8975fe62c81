/*
 * Streams request and reply bodies piece by piece, so memory use stays near one buffer per
 * transfer whatever the body's size. An upload passes through one callback that counts, optionally
 * hashes and optionally writes each piece to a temp file, which is renamed over the stored body
 * only when complete. A download is fed by a content provider that runs after its handler has
 * returned, either from a shared repeating table or from the stored file. Requests share only the
 * stored file, the temp name counter and the journal.
 */
#include "Raw.h"

#include "Checksum.h"
#include "ChunkStore.h"
#include "Envelope.h"
#include "Journal.h"

#include <httplib.h>

#include <json/json.h>
#include "JsonReply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace devcloud {

namespace {

constexpr size_t kPiece = 64 * 1024;
// Upper bound of a generated body (1 TiB).
constexpr int64_t kMaxGenerated = int64_t(1) << 40;

const char* const kStoredName = "raw.body";

// Gives each stored upload its own temp name, so two running at once never write to the same file;
// the last rename wins.
std::atomic<uint64_t> g_tempCounter{0};

// Loops because write() may take only part of the data; a call interrupted by a signal is retried,
// and any other result without progress counts as failure.
bool writeAll(int fd, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// 64 KiB of a pattern whose period (251) is no power of two, so that misplaced pieces show.
const std::vector<char>& pattern() {
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kPiece);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(i % 251);
        return b;
    }();
    return bytes;
}

bool parseSize(const std::string& text, int64_t& out) {
    // At most 15 digits keep the value below 10^15, so the loop cannot overflow int64_t before the
    // limit is checked.
    if (text.empty() || text.size() > 15)
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > kMaxGenerated)
        return false;
    out = v;
    return true;
}

void handlePost(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                Journal& journal, ChunkStore& store) {
    const bool keep = req.get_param_value("store") == "1";
    const bool digest = req.get_param_value("md5") == "1";
    std::string path, temp;
    int fd = -1;
    if (keep) {
        const std::string dir = store.sideDir();
        path = dir + "/" + kStoredName;
        temp = dir + "/.tmp-raw-" + std::to_string(++g_tempCounter);
        // The temp file sits in the folder of the final name, so rename() can replace the old body
        // in one step and a reader never sees a half-written one.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return sendError(res, 500, std::string("cannot store the body: ") + std::strerror(errno));
    }
    std::unique_ptr<Md5Stream> md5 = digest ? std::make_unique<Md5Stream>() : nullptr;
    int64_t size = 0;
    bool written = true;
    const bool read = reader([&](const char* data, size_t len) {
        size += static_cast<int64_t>(len);
        journal.countBytes("rawIn", static_cast<int64_t>(len));
        if (md5)
            md5->update(data, len);
        if (fd >= 0 && !writeAll(fd, data, len)) {
            written = false;
            // Returning false makes the library stop reading the body, so |read| becomes false
            // too.
            return false;
        }
        return true;
    });
    if (fd >= 0) {
        // close() stands first so that it runs even after a failed write; its own error also
        // counts as a failed store.
        written = ::close(fd) == 0 && written;
        if (read && written && ::rename(temp.c_str(), path.c_str()) == 0) {
            temp.clear();
        } else {
            ::unlink(temp.c_str());
            return sendError(res, 500, read ? "cannot store the body" : "the body was not read whole");
        }
    }
    if (!read)
        return sendError(res, 400, "the body was not read whole");
    Json::Value v(Json::objectValue);
    v["size"] = static_cast<Json::Int64>(size);
    if (md5)
        v["md5"] = md5->hex();
    if (keep)
        v["stored"] = true;
    sendJson(res, 200, v);
}

void handleGet(const httplib::Request& req, httplib::Response& res, Journal& journal, ChunkStore& store) {
    if (req.has_param("size")) {
        int64_t size = 0;
        if (!parseSize(req.get_param_value("size"), size))
            return sendError(res, 400, "\"size\" must be a byte count up to 2^40");
        res.status = 200;
        if (size == 0)
            return res.set_content(std::string(), "application/octet-stream");
        res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                 [&journal](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const std::vector<char>& p = pattern();
                                     // Pieces start at the pattern's phase of |offset|.
                                     const size_t phase = offset % 251;
                                     // Reading must not run past the table's end. At offset 65536
                                     // the phase is 25 (65536 - 261 * 251), which leaves at most
                                     // 65511 bytes for this call; the next call works out its
                                     // phase afresh from its own offset.
                                     const size_t n = std::min(length, p.size() - phase);
                                     return writeCounted(journal, "rawOut", sink, p.data() + phase, n);
                                 });
        return;
    }
    const std::string path = store.sideDir() + "/" + kStoredName;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return sendError(res, 404, "no stored body");
    }
    // The size is taken from the open descriptor, so an upload that renames a new body into place
    // meanwhile changes neither the length nor the bytes of this reply.
    auto reader = std::make_shared<ChunkReader>(fd, static_cast<int64_t>(st.st_size));
    if (st.st_size == 0)
        return res.set_content(std::string(), "application/octet-stream");
    auto buf = std::make_shared<std::vector<char>>(kPiece);
    res.status = 200;
    // The lambda holds shared pointers because the reader and buffer must outlive this handler.
    res.set_content_provider(
        static_cast<size_t>(st.st_size), "application/octet-stream",
        [reader, buf, &journal](size_t offset, size_t length, httplib::DataSink& sink) {
            const int64_t n =
                reader->read(static_cast<int64_t>(offset), buf->data(), std::min(length, buf->size()));
            // The length is already announced, so a read that yields nothing ends the transfer
            // with a failure.
            return n > 0 && writeCounted(journal, "rawOut", sink, buf->data(), static_cast<size_t>(n));
        });
}

}  // namespace

void installRaw(httplib::Server& svr, Journal& journal, ChunkStore& store) {
    // Both handlers keep references, so |journal| and |store| must outlive |svr|.
    svr.Post("/_control/raw", [&journal, &store](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
        handlePost(req, res, reader, journal, store);
    });
    svr.Get("/_control/raw", [&journal, &store](const httplib::Request& req, httplib::Response& res) {
        handleGet(req, res, journal, store);
    });
}

}  // namespace devcloud
