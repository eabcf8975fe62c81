/*
 * Answers a configurable update check and package download, and runs a loopback TCP listener that
 * counts connections. configure() sets the offer and the mode; the check and the download read
 * both under the public mutex and raise their counters, which stateJson() reports. The probe
 * listener has its own thread and shares its state through atomics instead of that mutex. The
 * stalling modes wait only after the mutex is released, so the control routes keep working
 * meanwhile.
 */
#include "UpdateService.h"

#include "Checksum.h"
#include "Commands.h"
#include "Envelope.h"
#include "Faults.h"
#include "JsonReply.h"
#include "ModelCommandsSupport.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace devcloud {

UpdateService::UpdateService() = default;

// Destroying a std::thread that is still joinable ends the process, so the probe thread is joined
// first.
UpdateService::~UpdateService() {
    closeProbe();
}

// Restores the same values as the member initializers in the header; keep the two in step. An open
// probe stays open and its accept count is kept.
void UpdateService::reset() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        version = "1.3.3";
        fileName = "tervio-setup";
        extension = "run";
        description.clear();
        package.clear();
        mode = "ok";
        checks = 0;
        downloads = 0;
    }
}

// Every check comes before the first assignment, so a rejected spec changes nothing. Keys that are
// absent keep their current value.
bool UpdateService::configure(const Json::Value& spec, std::string& err) {
    // A new mode has to be listed here as well as handled in checkCommand or the download route;
    // otherwise it is refused as unknown.
    static const char* const kModes[] = {"ok",        "stall",       "wrongSize",     "wrongMd5", "upperMd5",
                                         "emptyList", "invalidJson", "stallDownload", "hugeReply"};
    for (const char* key :
         {"version", "fileName", "extension", "description", "package", "packageBase64", "mode"}) {
        if (spec.isMember(key) && !spec[key].isString()) {
            err = std::string("\"") + key + "\" must be a text";
            return false;
        }
    }
    if (spec.isMember("mode") && std::none_of(std::begin(kModes), std::end(kModes),
                                              [&](const char* m) { return spec["mode"].asString() == m; })) {
        err = "unknown \"mode\"";
        return false;
    }
    std::string bytes;
    if (spec.isMember("packageBase64") && !decodeBase64(spec["packageBase64"].asString(), bytes)) {
        err = "\"packageBase64\" is not Base64";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (spec.isMember("version"))
        version = spec["version"].asString();
    if (spec.isMember("fileName"))
        fileName = spec["fileName"].asString();
    if (spec.isMember("extension"))
        extension = spec["extension"].asString();
    if (spec.isMember("description"))
        description = spec["description"].asString();
    if (spec.isMember("package"))
        package = spec["package"].asString();
    // Assigned after "package", so the Base64 form wins when a spec has both.
    if (spec.isMember("packageBase64"))
        package = bytes;
    if (spec.isMember("mode"))
        mode = spec["mode"].asString();
    return true;
}

Json::Value UpdateService::stateJson() const {
    Json::Value v(Json::objectValue);
    {
        std::lock_guard<std::mutex> lock(mutex);
        v["version"] = version;
        v["fileName"] = fileName;
        v["extension"] = extension;
        v["mode"] = mode;
        v["size"] = static_cast<Json::Int64>(package.size());
        v["checks"] = static_cast<Json::Int64>(checks);
        v["downloads"] = static_cast<Json::Int64>(downloads);
    }
    v["probePort"] = m_probePort.load();
    v["probeAccepts"] = static_cast<Json::Int64>(m_probeAccepts.load());
    return v;
}

// The previous listener is closed first, so a failure here leaves no probe open.
int UpdateService::openProbe(int port) {
    closeProbe();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    // getsockname overwrites |addr| with the bound address. With |port| 0 the kernel picks a port,
    // and this is how the chosen number gets into m_probePort.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // Stored before the thread starts: acceptLoop compares its own descriptor with this one, and a
    // mismatch tells it to stop.
    m_probeFd = fd;
    m_probePort = ntohs(addr.sin_port);
    m_probeThread = std::thread([this, fd]() { acceptLoop(fd); });
    return m_probePort.load();
}

void UpdateService::closeProbe() {
    // Set to -1 before the shutdown, so that the woken acceptLoop sees the change and returns.
    const int fd = m_probeFd.exchange(-1);
    if (fd >= 0) {
        // Wakes the accept call; the thread closes nothing itself.
        ::shutdown(fd, SHUT_RDWR);
    }
    // Joined before the descriptor is closed; otherwise its number could be reused while the
    // thread still passes it to accept4.
    if (m_probeThread.joinable())
        m_probeThread.join();
    if (fd >= 0)
        ::close(fd);
    m_probePort = -1;
}

void UpdateService::acceptLoop(int fd) {
    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (m_probeFd.load() != fd)
                return;
            // These errors concern a single call or connection, not the listener, so the loop goes
            // on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        ++m_probeAccepts;
        ::close(client);
    }
}

namespace {

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so the lambda takes an unsigned
    // char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Builds the reply under the update mutex, then stalls if asked. A body other than exactly "ct=0"
// is refused before it counts as a check.
CommandReply checkCommand(const CommandRequest& req, FaultTable& faults, UpdateService& update) {
    if (req.envelope->raw != "ct=0")
        return modelcmd::badRequest(7, "the update check is \"ct=0\"");
    std::string mode;
    CommandReply reply;
    {
        std::lock_guard<std::mutex> lock(update.mutex);
        ++update.checks;
        mode = update.mode;
        // Sent in every mode, so even "emptyList" and "invalidJson" replies announce a version.
        reply.headers.emplace_back("vs", update.version);
        Json::Value files(Json::arrayValue);
        if (mode != "emptyList") {
            Json::Value f(Json::objectValue);
            f["fileName"] = update.fileName;
            f["extension"] = update.extension;
            std::string md5 = md5Hex(update.package.data(), update.package.size());
            // A well-formed digest, but of the five bytes "other" instead of the package.
            if (mode == "wrongMd5")
                md5 = md5Hex("other", 5);
            else if (mode == "upperMd5")
                md5 = upper(md5);
            f["md5"] = md5;
            // A reply of several megabytes that is otherwise well formed.
            f["description"] =
                mode == "hugeReply" ? update.description + std::string(4 << 20, 'x') : update.description;
            // With "wrongSize" a package of 1000 bytes is announced as 1001.
            f["size"] = static_cast<Json::Int64>(update.package.size() + (mode == "wrongSize" ? 1 : 0));
            f["suc"] = true;
            files.append(f);
        }
        Json::Value body(Json::objectValue);
        body["files"] = files;
        // The cut-off text opens an object and an array and closes neither, so parsing fails at
        // its end.
        reply.body = mode == "invalidJson" ? "{\"files\":[" : jsonText(body);
    }
    // Outside the locked block, since waiting under the mutex would block configure(), stateJson()
    // and downloads. |mode| is a copy for the same reason.
    if (mode == "stall" && !faults.wait(-1))
        reply.status = 503;
    return reply;
}

}  // namespace

void registerUpdateService(CommandRegistry& commands, FaultTable& faults, UpdateService& update) {
    // The handler keeps references, so |faults| and |update| must outlive the registry's use of
    // it.
    commands.add(7, CommandSpec{[&faults, &update](const CommandRequest& req) {
                                    return checkCommand(req, faults, update);
                                },
                                false, true, false});
}

void installUpdateRoutes(httplib::Server& svr, FaultTable& faults, UpdateService& update) {
    svr.Get("/downloadClient.do", [&faults, &update](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("ct") != "0")
            return sendError(res, 400, "the download is \"downloadClient.do?ct=0\"");
        // Copied under the lock, so a configure() during the stall does not change what this
        // request sends. The download is counted even if it ends in 503.
        std::string mode, package;
        {
            std::lock_guard<std::mutex> lock(update.mutex);
            ++update.downloads;
            mode = update.mode;
            package = update.package;
        }
        if (mode == "stallDownload" && !faults.wait(-1))
            return sendError(res, 503, "stopping");
        res.set_content(package, "application/octet-stream");
    });
    svr.Get("/_control/update", [&update](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, update.stateJson());
    });
    svr.Post("/_control/update", [&update](const httplib::Request& req, httplib::Response& res) {
        Json::Value spec;
        std::string err;
        // configure() runs only on a parsed object; |err| comes from whichever step failed.
        if (!parseJsonObject(req.body, spec, err) || !update.configure(spec, err))
            return sendError(res, 400, err);
        sendJson(res, 200, update.stateJson());
    });
    svr.Post("/_control/probe", [&update](const httplib::Request& req, httplib::Response& res) {
        Json::Value spec;
        std::string err;
        if (!parseJsonObject(req.body, spec, err))
            return sendError(res, 400, err);
        if (spec.get("open", true).asBool()) {
            // A port that is not a whole number becomes -1 and fails the range check below.
            const int port = spec.get("port", 0).isIntegral() ? spec.get("port", 0).asInt() : -1;
            // The range check must precede openProbe, which casts to 16 bits: 65536 would turn
            // into 0 and open a random free port.
            if (port < 0 || port > 65535 || update.openProbe(port) < 0)
                return sendError(res, 400, "the probe listener cannot be opened on that port");
        } else {
            update.closeProbe();
        }
        Json::Value v(Json::objectValue);
        // The real port after opening, also when 0 was asked for, and -1 after closing.
        v["port"] = update.probePort();
        sendJson(res, 200, v);
    });
}

}  // namespace devcloud
