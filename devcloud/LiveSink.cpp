/*
 * Accepts RTSP publishers on the loopback interface and writes their H.264 video to Annex-B files.
 * The accept loop starts one thread per connection; its run() splits the byte stream into requests
 * for handle() and '$' frames for takeRtp(), which rebuilds NAL units for writeNal(). A publisher
 * goes through ANNOUNCE, SETUP and RECORD, and packets count only after RECORD. Sessions are
 * shared between the connection and the sink, so once listed their fields are changed under the
 * sink's mutex, which json() also takes. stop() must join the threads before it removes temporary
 * files.
 */
#include "LiveSink.h"

#include "Envelope.h"
#include "JsonReply.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace devcloud {

namespace {

// Limits how much may pile up in the buffer while no blank line has ended the request head.
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
const char kStartCode[4] = {0, 0, 0, 1};

std::string lowerText(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Also drops a trailing CR. For blank text the early result avoids a substr() at npos, which would
// throw.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool sameText(const std::string& a, const std::string& b) {
    // Compares every byte of the longer text, so that the time does not tell where they differ.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    // The shorter text is read as if padded with zero bytes. The length test above is still
    // needed, as a text that really ends in a zero byte would otherwise equal the shorter one.
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? a[i] : 0;
        const unsigned char y = i < b.size() ? b[i] : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

// The stream id of a request address "<scheme>://host:port/live/<id>[/streamid=N]"; empty when the
// address has no such path or the id has characters other than letters, digits, '-' and '_'.
std::string streamIdOf(const std::string& uri) {
    const size_t at = uri.find("/live/");
    if (at == std::string::npos)
        return {};
    // Skips the six characters of "/live/". From "/live/cam-1/streamid=0" this leaves
    // "cam-1/streamid=0", and the cut at the slash gives "cam-1".
    std::string id = uri.substr(at + 6);
    const size_t slash = id.find('/');
    if (slash != std::string::npos)
        id.resize(slash);
    if (id.empty() || id.size() > 200)
        return {};
    // The id becomes part of a file name in openRecording(), so '/' and '.' must not get through.
    for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return {};
    }
    return id;
}

struct Request {
    std::string method;
    std::string uri;
    std::string version;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // A missing header reads as empty text, so callers cannot tell it from an empty one. |name|
    // must be in lower case.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

}  // namespace

// One publisher connection: RTSP requests and, after RECORD, '$'-framed RTP.
struct LiveSink::Connection {
    LiveSink& sink;
    int fd;
    int id;
    // Bytes received but not yet consumed; may hold half a request or several packets.
    std::string in;
    std::string sessionId;
    // Null until ANNOUNCE. It is shared with sink.m_sessions, so it stays valid here after reset()
    // empties that list.
    std::shared_ptr<LiveSession> session;
    // Used by the connection's own thread alone, so writing needs no lock.
    FILE* out = nullptr;
    std::string fragment;  // a fragmented NAL unit being joined
    bool fragmentOpen = false;

    Connection(LiveSink& s, int f, int i) : sink(s), fd(f), id(i) {}
    ~Connection() { closeFile(); }

    void closeFile() {
        if (out)
            std::fclose(out);
        out = nullptr;
    }

    bool sendAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would end the process.
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool reply(const Request& req, int status, const std::string& reason, const std::string& extra = {}) {
        std::string text = "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
        text += "CSeq: " + req.header("cseq") + "\r\n";
        text += "Server: devcloud-live\r\n";
        // SETUP creates the session id, so earlier replies have none to send.
        if (!sessionId.empty() && status == 200 && req.method != "OPTIONS" && req.method != "ANNOUNCE")
            text += "Session: " + sessionId + "\r\n";
        text += extra;
        text += "\r\n";
        return sendAll(text);
    }

    // True when the request carries the sink's user and password (Basic).
    bool credentialsValid(const Request& req) {
        const std::string value = req.header("authorization");
        // The scheme name is matched without regard to case. Passing this test also proves that
        // the value has at least six characters, which substr(6) below relies on.
        if (lowerText(value.substr(0, 6)) != "basic ")
            return false;
        std::string decoded;
        if (!decodeBase64(trim(value.substr(6)), decoded))
            return false;
        std::lock_guard<std::mutex> lock(sink.m_mutex);
        // An empty password matches nobody, not even a client that sends an empty one.
        return !sink.m_password.empty() && sameText(decoded, sink.m_user + ":" + sink.m_password);
    }

    // The counter's lock ends before the reply is sent, so a slow peer cannot hold up json() or
    // other connections. The connection stays open, and the client can repeat the request with
    // credentials.
    bool refuseLogin(const Request& req) {
        {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            ++sink.m_refusedLogins;
        }
        return reply(req, 401, "Unauthorized", "WWW-Authenticate: Basic realm=\"devcloud live\"\r\n");
    }

    bool bad(const Request& req, int status, const std::string& reason) {
        {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            ++sink.m_badRequests;
        }
        return reply(req, status, reason);
    }

    // The Annex-B file starts with the parameter sets of the SDP ("sprop-parameter-sets").
    bool openRecording(const std::string& sdp) {
        const std::string key = "sprop-parameter-sets=";
        const size_t at = sdp.find(key);
        std::string sets;
        if (at != std::string::npos) {
            // The list ends at the next SDP parameter or at the line end. Without either it runs
            // to the end of the text.
            const size_t end = sdp.find_first_of(";\r\n", at);
            sets = sdp.substr(at + key.size(),
                              end == std::string::npos ? std::string::npos : end - at - key.size());
        }
        std::string path;
        {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            const std::string dir = sink.m_options.dir.empty() ? sink.m_tempDir : sink.m_options.dir;
            // The connection number keeps two publishers of the same stream id from writing to one
            // file.
            path = dir + "/" + session->streamId + "-" + std::to_string(id) + ".h264";
            sink.m_files.push_back(path);
        }
        closeFile();
        out = std::fopen(path.c_str(), "wb");
        if (!out)
            return false;
        size_t begin = 0;
        // Walks the comma-separated base64 items: "A,B" gives two NAL units, each behind its own
        // start code. Items that fail to decode or come out empty are skipped. These units are
        // written directly and so do not add to nalUnits.
        while (!sets.empty() && begin <= sets.size()) {
            size_t comma = sets.find(',', begin);
            std::string nal;
            if (decodeBase64(
                    sets.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin),
                    nal) &&
                !nal.empty()) {
                std::fwrite(kStartCode, 1, 4, out);
                std::fwrite(nal.data(), 1, nal.size(), out);
            }
            if (comma == std::string::npos)
                break;
            begin = comma + 1;
        }
        // Flushes the parameter sets before the path is published in the session, so a reader who
        // learns of the file finds them there.
        std::fflush(out);
        std::lock_guard<std::mutex> lock(sink.m_mutex);
        session->file = path;
        return true;
    }

    void writeNal(const char* data, size_t size) {
        // An empty unit has no header byte to inspect below and would leave a bare start code in
        // the file.
        if (!out || size == 0)
            return;
        std::fwrite(kStartCode, 1, 4, out);
        std::fwrite(data, 1, size, out);
        std::lock_guard<std::mutex> lock(sink.m_mutex);
        ++session->nalUnits;
        // The low five bits of the first byte are the NAL unit type; 5 is a slice of an IDR
        // picture. The header 0x65 gives 5, while 0x41 gives 1.
        if ((data[0] & 0x1f) == 5)
            ++session->idrUnits;
    }

    // One RTP packet of payload type 96 (H.264, packetization mode 1): single NAL units, STAP-A
    // and FU-A.
    void takeRtp(const std::string& packet) {
        auto badPacket = [this] {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            ++session->badPackets;
        };
        const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
        size_t n = packet.size();
        // The fixed RTP header has 12 bytes, and its top two bits hold the version: 0x80 >> 6 is
        // 2.
        if (n < 12 || (p[0] >> 6) != 2)
            return badPacket();
        // The low four bits count the contributing sources of 4 bytes each, so a count of 2 makes
        // the header 20 bytes long.
        size_t header = 12 + 4 * (p[0] & 0x0f);
        if (p[0] & 0x10) {
            if (n < header + 4)
                return badPacket();
            // The extension has 4 bytes of its own, then as many 32-bit words as its last two
            // bytes say: a length of 1 adds 8. The right side still reads at the old offset, since
            // |header| changes after it is evaluated.
            header += 4 + 4 * ((p[header + 2] << 8) | p[header + 3]);
        }
        if (p[0] & 0x20) {
            // The last byte tells how many padding bytes there are, itself included.
            const size_t pad = p[n - 1];
            if (pad > n)
                return badPacket();
            n -= pad;
        }
        // Also catches source lists and extensions that claim more than the packet holds, so the
        // payload below has at least one byte.
        if (n <= header)
            return badPacket();
        const char* payload = packet.data() + header;
        const size_t size = n - header;
        {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            ++session->rtpPackets;
            session->payloadBytes += static_cast<int64_t>(size);
        }
        const int type = payload[0] & 0x1f;
        if (type >= 1 && type <= 23) {
            writeNal(payload, size);
        } else if (type == 24) {
            // An aggregate is one type byte, then units with a 2-byte big-endian length: 00 05
            // announces five bytes. Units before a wrong length have already been written when the
            // packet is counted as bad.
            size_t at = 1;
            while (at + 2 <= size) {
                const size_t len = (static_cast<unsigned char>(payload[at]) << 8) |
                                   static_cast<unsigned char>(payload[at + 1]);
                at += 2;
                if (at + len > size)
                    return badPacket();
                writeNal(payload + at, len);
                at += len;
            }
        } else if (type == 28) {
            if (size < 2)
                return badPacket();
            const unsigned char fuHeader = static_cast<unsigned char>(payload[1]);
            if (fuHeader & 0x80) {
                // Rebuilds the NAL header that fragmentation split up: the top three bits come
                // from the first byte, the type from the second. For 0x7C 0x85 that is 0x60 | 0x05
                // = 0x65, an IDR slice. A new start discards a fragment that never ended.
                fragment.assign(1, static_cast<char>((payload[0] & 0xe0) | (fuHeader & 0x1f)));
                fragmentOpen = true;
            } else if (!fragmentOpen) {
                // A middle or end piece without its start has no NAL header to be joined to.
                return badPacket();
            }
            fragment.append(payload + 2, size - 2);
            // Start and end bits are tested separately, and nothing reaches the file until the end
            // bit arrives.
            if (fuHeader & 0x40) {
                writeNal(fragment.data(), fragment.size());
                fragment.clear();
                fragmentOpen = false;
            }
        } else {
            badPacket();
        }
    }

    // Returns whether run() should go on reading. A refused request keeps the connection open as
    // long as its reply could be sent. The order of the tests matters: OPTIONS and TEARDOWN are
    // answered before the login check, and an unsupported method gets 405 rather than 401.
    bool handle(const Request& req) {
        const int64_t now = sink.nowMs();
        if (req.version != "RTSP/1.0")
            return bad(req, 505, "RTSP Version Not Supported");
        if (req.method == "OPTIONS")
            return reply(req, 200, "OK", "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN\r\n");
        if (req.method == "TEARDOWN") {
            if (session) {
                std::lock_guard<std::mutex> lock(sink.m_mutex);
                // A repeated TEARDOWN does not overwrite the first time.
                if (!session->teardownMs)
                    session->teardownMs = now;
            }
            closeFile();
            reply(req, 200, "OK");
            return false;  // the publisher is done
        }
        if (req.method != "ANNOUNCE" && req.method != "SETUP" && req.method != "RECORD")
            return bad(req, 405, "Method Not Allowed");
        if (!credentialsValid(req))
            return refuseLogin(req);
        if (req.method == "ANNOUNCE") {
            const std::string id = streamIdOf(req.uri);
            if (id.empty())
                return bad(req, 404, "Not Found");
            if (lowerText(req.header("content-type")) != "application/sdp" ||
                req.body.find("m=video") == std::string::npos ||
                req.body.find("H264/90000") == std::string::npos)
                return bad(req, 415, "Unsupported Media Type");
            // One connection carries one session; a second stream needs a connection of its own.
            if (session)
                return bad(req, 455, "Method Not Valid in This State");
            // Filled in before it joins the sink's list, so these writes need no lock. From the
            // push on, other threads can read it.
            session = std::make_shared<LiveSession>();
            session->streamId = id;
            session->connection = this->id;
            session->announcedMs = now;
            session->sdp = req.body;
            {
                std::lock_guard<std::mutex> lock(sink.m_mutex);
                sink.m_sessions.push_back(session);
            }
            if (!openRecording(req.body))
                return bad(req, 500, "Internal Server Error");
            return reply(req, 200, "OK");
        }
        if (!session || streamIdOf(req.uri) != session->streamId)
            return bad(req, 455, "Method Not Valid in This State");
        if (req.method == "SETUP") {
            const std::string transport = req.header("transport");
            if (transport.find("RTP/AVP/TCP") == std::string::npos ||
                transport.find("interleaved=") == std::string::npos) {
                {
                    std::lock_guard<std::mutex> lock(sink.m_mutex);
                    ++sink.m_refusedTransports;
                }
                return reply(req, 461, "Unsupported Transport");
            }
            // A further SETUP keeps the id, so a client that sets up several tracks stays in one
            // session.
            if (sessionId.empty())
                sessionId = randomHex(8);
            {
                std::lock_guard<std::mutex> lock(sink.m_mutex);
                session->setupMs = now;
            }
            // The channels are fixed here whatever the client asked for, and run() depends on it:
            // channel 0 is taken as RTP, the others are counted as RTCP.
            return reply(req, 200, "OK", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        }
        // RECORD
        if (sessionId.empty() || req.header("session").substr(0, sessionId.size()) != sessionId)
            return bad(req, 454, "Session Not Found");
        {
            std::lock_guard<std::mutex> lock(sink.m_mutex);
            // A non-zero time is also what makes run() accept packets. Repeating RECORD keeps the
            // first time.
            if (!session->recordMs)
                session->recordMs = now;
        }
        return reply(req, 200, "OK");
    }

    // Reads requests and interleaved packets until the peer goes away or the sink stops.
    void run() {
        char buf[65536];
        for (;;) {
            // Take what is complete in the buffer.
            for (;;) {
                // A frame is '$', a channel byte and a 2-byte big-endian length: 24 00 05 DC
                // carries 1500 bytes on channel 0, so 1504 must be buffered. Breaking out of the
                // inner loop leads to recv() for the rest.
                if (!in.empty() && in[0] == '$') {
                    if (in.size() < 4)
                        break;
                    const size_t len =
                        (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
                    if (in.size() < 4 + len)
                        break;
                    const int channel = static_cast<unsigned char>(in[1]);
                    if (session && session->recordMs) {
                        if (channel == 0) {
                            takeRtp(in.substr(4, len));
                        } else {
                            std::lock_guard<std::mutex> lock(sink.m_mutex);
                            ++session->rtcpPackets;
                        }
                    }
                    // Frames that came before RECORD are dropped here too, which keeps the stream
                    // in step.
                    in.erase(0, 4 + len);
                    continue;
                }
                const size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (in.size() > kMaxHeader)
                        return;
                    break;
                }
                Request req;
                std::string head = in.substr(0, end);
                size_t lineEnd = head.find("\r\n");
                const std::string first = head.substr(0, lineEnd);
                const size_t s1 = first.find(' ');
                // The method ends at the first space and the version starts after the last. A line
                // with one space gives equal positions and ends the connection.
                const size_t s2 = first.rfind(' ');
                if (s1 == std::string::npos || s2 == s1)
                    return;
                req.method = first.substr(0, s1);
                req.uri = first.substr(s1 + 1, s2 - s1 - 1);
                req.version = first.substr(s2 + 1);
                // |lineEnd| stands on the CR LF before the next header line. Lines without a colon
                // are skipped, and a repeated header keeps its last value.
                while (lineEnd != std::string::npos) {
                    const size_t next = head.find("\r\n", lineEnd + 2);
                    const std::string line = head.substr(
                        lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
                    const size_t colon = line.find(':');
                    if (colon != std::string::npos)
                        req.headers[lowerText(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
                    lineEnd = next;
                }
                // A missing or non-numeric length gives 0, meaning no body.
                const size_t length = std::strtoul(req.header("content-length").c_str(), nullptr, 10);
                if (length > kMaxBody)
                    return;
                // The head stays in the buffer and is parsed again once more of the body has
                // arrived.
                if (in.size() < end + 4 + length)
                    break;
                req.body = in.substr(end + 4, length);
                // Removes exactly this request; what follows it may already be the next request or
                // a packet.
                in.erase(0, end + 4 + length);
                if (!handle(req))
                    return;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
        }
    }
};

LiveSink::LiveSink() = default;

LiveSink::~LiveSink() {
    stop();
}

int64_t LiveSink::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool LiveSink::start(const LiveOptions& options, std::string& err) {
    m_options = options;
    m_user = options.user;
    // Without a configured password a random one of 32 hex digits is used, so the login is not
    // left open.
    m_password = options.password.empty() ? randomHex(16) : options.password;
    // A negative port leaves the listener off; the credentials are already set by then.
    if (options.port < 0)
        return true;
    if (options.dir.empty()) {
        char tmpl[] = "/tmp/devcloud-live-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            err = "cannot make a folder for the live streams";
            return false;
        }
        m_tempDir = tmpl;
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        err = "cannot open the live-stream socket";
        return false;
    }
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, and getsockname() below finds out which one.
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    socklen_t len = sizeof addr;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        err = "cannot bind the live-stream port";
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void LiveSink::acceptLoop() {
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The 100 ms limit lets the loop notice m_stopping soon without a connection having to
        // arrive.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_mutex);
        // stop() may have begun since the loop's test; the new connection is then closed instead
        // of being given a thread.
        if (m_stopping) {
            ::close(fd);
            break;
        }
        const int id = m_nextConnection++;
        m_openFds.push_back(fd);
        // Started under the lock, so the descriptor and the thread are registered before serve()
        // can take the mutex to remove the descriptor.
        m_threads.emplace_back([this, fd, id] { serve(fd, id); });
    }
}

void LiveSink::serve(int fd, int id) {
    {
        Connection c(*this, fd, id);
        c.run();
        // The file is closed before closedMs is set, so whoever sees that time finds the recording
        // complete on disk.
        c.closeFile();
        if (c.session) {
            std::lock_guard<std::mutex> lock(m_mutex);
            c.session->closedMs = nowMs();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removal and close happen under one lock. Otherwise stop() could shut down a descriptor
    // number that the system had already given to something else.
    m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    ::close(fd);
}

void LiveSink::stop() {
    // The exchange lets one caller do the work, so the destructor may follow an explicit stop().
    if (m_stopping.exchange(true))
        return;
    // Joined first, so no further connection thread can appear after the list is taken below.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes threads blocked in recv(), which then returns 0 or an error. Closing is left to
        // serve().
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    // The mutex must be free here, because serve() needs it to finish.
    for (std::thread& t : threads)
        t.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
    // Applies to the sink's own temporary folder; recordings in a configured folder stay. The
    // connection threads have ended, so m_files no longer changes.
    if (!m_tempDir.empty()) {
        for (const std::string& f : m_files)
            ::unlink(f.c_str());
        ::rmdir(m_tempDir.c_str());
    }
}

// Credentials are checked per request, so open connections need the new login for their next
// checked request, while packets of a running recording go on being accepted.
void LiveSink::setCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_user = user;
    m_password = password;
}

// Open connections, recordings and the login stay as they are. A running publisher goes on
// updating its session, but json() no longer lists it.
void LiveSink::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.clear();
    m_refusedLogins = 0;
    m_refusedTransports = 0;
    m_badRequests = 0;
}

Json::Value LiveSink::json() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v(Json::objectValue);
    v["port"] = m_port;
    v["user"] = m_user;
    // Tells whether a password is set without giving it out.
    v["hasPassword"] = !m_password.empty();
    v["refusedLogins"] = static_cast<Json::Int64>(m_refusedLogins);
    v["refusedTransports"] = static_cast<Json::Int64>(m_refusedTransports);
    v["badRequests"] = static_cast<Json::Int64>(m_badRequests);
    v["sessions"] = Json::Value(Json::arrayValue);
    for (const auto& s : m_sessions) {
        Json::Value j(Json::objectValue);
        j["streamId"] = s->streamId;
        j["connection"] = s->connection;
        j["announcedMs"] = static_cast<Json::Int64>(s->announcedMs);
        j["setupMs"] = static_cast<Json::Int64>(s->setupMs);
        j["recordMs"] = static_cast<Json::Int64>(s->recordMs);
        j["teardownMs"] = static_cast<Json::Int64>(s->teardownMs);
        j["closedMs"] = static_cast<Json::Int64>(s->closedMs);
        j["rtpPackets"] = static_cast<Json::Int64>(s->rtpPackets);
        j["rtcpPackets"] = static_cast<Json::Int64>(s->rtcpPackets);
        j["payloadBytes"] = static_cast<Json::Int64>(s->payloadBytes);
        j["nalUnits"] = static_cast<Json::Int64>(s->nalUnits);
        j["idrUnits"] = static_cast<Json::Int64>(s->idrUnits);
        j["badPackets"] = static_cast<Json::Int64>(s->badPackets);
        j["sdp"] = s->sdp;
        j["file"] = s->file;
        v["sessions"].append(j);
    }
    return v;
}

// The handlers keep a reference to |sink|, so it must outlive the server's use of these routes.
void installLiveControl(httplib::Server& svr, LiveSink& sink) {
    svr.Get("/_control/live",
            [&sink](const httplib::Request&, httplib::Response& res) { sendJson(res, 200, sink.json()); });
    svr.Post("/_control/live/config", [&sink](const httplib::Request& req, httplib::Response& res) {
        Json::Value spec;
        std::string err;
        if (!parseJsonObject(req.body, spec, err))
            return sendError(res, 400, err);
        // A missing key reads as null, which is not a string, so absent, wrongly typed and empty
        // values get the same answer and the old login stays.
        if (!spec["user"].isString() || !spec["password"].isString() || spec["user"].asString().empty() ||
            spec["password"].asString().empty())
            return sendError(res, 400, "the live-stream login needs \"user\" and \"password\"");
        sink.setCredentials(spec["user"].asString(), spec["password"].asString());
        Json::Value ok(Json::objectValue);
        ok["ok"] = true;
        sendJson(res, 200, ok);
    });
}

}  // namespace devcloud
