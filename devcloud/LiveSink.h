#pragma once

// The live-stream sink: an RTSP 1.0 recording server that takes the desktop streams of screen
// sharing (OPTIONS, ANNOUNCE with Basic authentication, SETUP over TCP interleaved, RECORD,
// TEARDOWN). The request address may carry any scheme; streams are keyed by the path after
// "/live/". The H.264 RTP payload of every session is written as an Annex-B file (the SDP's
// parameter sets first), and the session's times and packet counts are kept for the tests
// (GET /_control/live).

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace devcloud {

struct LiveOptions {
    int port = 0;  // 0: ephemeral; -1: no sink
    std::string user = "tervio";
    std::string password;  // empty: a random one (set the real one through the control API)
    std::string dir;       // where the recordings go; empty: a private temp folder removed at stop
};

// One RTSP session of a publisher, from its ANNOUNCE to the end of its connection.
struct LiveSession {
    std::string streamId;
    int connection = 0;
    int64_t announcedMs = 0;
    int64_t setupMs = 0;
    int64_t recordMs = 0;
    int64_t teardownMs = 0;
    int64_t closedMs = 0;
    int64_t rtpPackets = 0;
    int64_t rtcpPackets = 0;
    int64_t payloadBytes = 0;
    int64_t nalUnits = 0;
    int64_t idrUnits = 0;
    int64_t badPackets = 0;
    std::string sdp;
    std::string file;
};

class LiveSink {
public:
    LiveSink();
    ~LiveSink();
    LiveSink(const LiveSink&) = delete;
    LiveSink& operator=(const LiveSink&) = delete;

    bool start(const LiveOptions& options, std::string& err);
    void stop();
    int port() const { return m_port; }

    void setCredentials(const std::string& user, const std::string& password);
    // Forgets the sessions (their files stay until stop) and the counters.
    void reset();
    // {"port", "user", "hasPassword", "refusedLogins", "refusedTransports", "badRequests",
    //  "sessions": [...]}
    Json::Value json() const;

private:
    struct Connection;

    void acceptLoop();
    void serve(int fd, int id);
    int64_t nowMs() const;

    LiveOptions m_options;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::string m_tempDir;

    mutable std::mutex m_mutex;  // guards everything below
    std::string m_user;
    std::string m_password;
    std::vector<std::shared_ptr<LiveSession>> m_sessions;
    std::vector<std::thread> m_threads;
    std::vector<int> m_openFds;
    std::vector<std::string> m_files;
    int m_nextConnection = 1;
    int64_t m_refusedLogins = 0;
    int64_t m_refusedTransports = 0;
    int64_t m_badRequests = 0;

    friend struct Connection;
};

// GET /_control/live; POST /_control/live/config {"user", "password"}.
void installLiveControl(httplib::Server& svr, LiveSink& sink);

}  // namespace devcloud
