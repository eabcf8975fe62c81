#pragma once

// The update service: the version check (command 7 on /clouddrive, body "ct=0", no token; the
// newest version in the reply header "vs" and the package's description in the body) and the
// package download (GET /downloadClient.do?ct=0). Test options make the check stall or answer a
// wrong size, a wrong or upper-case MD5, an empty list or text that is not JSON. A TCP listener
// stands in for the network-disk share server's port (the client's reachability probe).
// See README.md, "Update service" and "Probe listener".

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace devcloud {

class CommandRegistry;
class FaultTable;

class UpdateService {
public:
    UpdateService();
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    void reset();
    // Sets what the service offers from a control body; false with a reason for a bad one.
    bool configure(const Json::Value& spec, std::string& err);
    Json::Value stateJson() const;

    // Opens the probe listener on |port| (0: any free port) of 127.0.0.1; the port, or -1.
    int openProbe(int port);
    void closeProbe();
    int probePort() const { return m_probePort.load(); }

    mutable std::mutex mutex;  // guards everything below
    std::string version = "1.3.3";
    std::string fileName = "tervio-setup";
    std::string extension = "run";
    std::string description;
    std::string package;
    // "ok", "stall", "wrongSize", "wrongMd5", "upperMd5", "emptyList", "invalidJson",
    // "stallDownload"
    std::string mode = "ok";
    int64_t checks = 0;
    int64_t downloads = 0;

private:
    void acceptLoop(int fd);

    std::atomic<int> m_probeFd{-1};
    std::atomic<int> m_probePort{-1};
    std::atomic<int64_t> m_probeAccepts{0};
    std::thread m_probeThread;
};

// Registers command 7.
void registerUpdateService(CommandRegistry& commands, FaultTable& faults, UpdateService& update);
// GET /downloadClient.do and the control routes /_control/update and /_control/probe.
void installUpdateRoutes(httplib::Server& svr, FaultTable& faults, UpdateService& update);

}  // namespace devcloud
