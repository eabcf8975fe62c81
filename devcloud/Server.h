#pragma once

// The HTTP and HTTPS servers of devcloud and their routes: /clouddrive (old command envelope),
// /oauth/access_token, the newer form pages and the test-control API.

#include "Commands.h"
#include "Faults.h"
#include "Journal.h"
#include "LiveSink.h"
#include "Model.h"
#include "Pages.h"
#include "PushServer.h"
#include "SideServices.h"
#include "Tokens.h"
#include "UpdateService.h"
#include "Verificode.h"

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace devcloud {

struct State {
    TokenStore tokens;
    CommandRegistry commands;
    FaultTable faults;
    Journal journal;
    PageTable pages;
    Model model;                   // spaces, files, versions and chunk registrations
    PushServer push;               // long poll of the push server (GET /sub) and /_control/push
    SideServices side;             // feedback, behaviour events, plug-ins, screen sharing
    VerificodeService verificode;  // the login dialogs' verification codes
    LiveSink live;                 // RTSP recording server of the screen-sharing streams
    UpdateService update;          // the update check, the package download, the probe listener
};

struct Options {
    int httpPort = 0;
    int httpsPort = 0;    // -1: no https
    std::string tlsDir;   // empty: a private temp folder
    std::string dataDir;  // model state and chunk bytes kept here; empty: in memory, a private temp folder
    std::string clientId;
    std::string clientSecret;
    int accessTtlSeconds = 3600;
    int refreshTtlSeconds = 30 * 24 * 3600;
    int threads = 64;
    LiveOptions live;    // the live-stream sink
    int probePort = -1;  // the probe listener's port from the start (0: any); -1: none until asked
};

class Server {
public:
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool start(std::string& err);
    void stop();

    int httpPort() const { return m_httpPort; }
    int httpsPort() const { return m_httpsPort; }
    int livePort() const { return m_state.live.port(); }
    const std::string& caFile() const { return m_caFile; }
    State& state() { return m_state; }

private:
    struct Outgoing;

    void installRoutes(httplib::Server& svr, bool https);
    void handlePost(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                    bool https);
    void handleCloudDrive(const httplib::Request& req, std::string body, httplib::Response& res,
                          Json::Value& entry);
    void handleOAuth(const httplib::Request& req, const std::string& body, httplib::Response& res,
                     Json::Value& entry);
    void handlePage(const httplib::Request& req, const std::string& body, httplib::Response& res,
                    Json::Value& entry);
    // A page answered by code (PageTable::route); false when |path| has none.
    bool handleRoutedPage(const httplib::Request& req, const std::string& body, httplib::Response& res,
                          Json::Value& entry, const std::optional<Fault>& fault);
    void reject(const httplib::Request& req, httplib::Response& res, Json::Value& entry,
                const std::string& reason);
    // Counts the request and takes the first fault that matches it (counted when there is one).
    std::optional<Fault> takeFault(int command, const std::string& path);
    void finish(httplib::Response& res, Json::Value& entry, Outgoing out, const std::optional<Fault>& fault);
    void finishStream(httplib::Response& res, Json::Value& entry, const Outgoing& out,
                      const std::optional<Fault>& fault);

    Options m_options;
    State m_state;
    std::unique_ptr<httplib::Server> m_http;
    std::unique_ptr<httplib::SSLServer> m_https;
    std::thread m_httpThread;
    std::thread m_httpsThread;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    std::string m_caFile;
    std::string m_tempDir;  // removed at stop
    bool m_stopped = false;
};

}  // namespace devcloud
