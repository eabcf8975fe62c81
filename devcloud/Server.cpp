#include "Server.h"

#include "ChunkCommands.h"
#include "Control.h"
#include "Envelope.h"
#include "ModelCommands.h"
#include "ModelControl.h"
#include "Raw.h"
#include "Tls.h"

#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace devcloud {

namespace {

// cpp-httplib parses multipart bodies itself before a handler can see the raw bytes; the pre-routing
// handler hides the multipart Content-Type under this name so that every body arrives raw.
const char* const kRawContentType = "X-Devcloud-Content-Type";

// Reply bodies shorter than this are never compressed (see handlePost).
constexpr size_t kMinCompressedBody = 1024;
// A request body's Content-Length is reserved up front up to this size (see handlePost).
constexpr size_t kBodyReserveLimit = 8 * 1024 * 1024;
// How long a connection may stay silent while a request (head or body) is read before it is
// dropped: a web server's usual idle time-out for a request body (nginx's client_body_timeout).
constexpr int kReadTimeoutSeconds = 60;

// Milliseconds of the system's monotonic clock (CLOCK_MONOTONIC), the same in every process of
// the machine: the times of the request log can be set against a test's own.
int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// |text| begins with |prefix| (lower case), ASCII letter case ignored; nothing is allocated.
bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && ::strncasecmp(text.c_str(), prefix, n) == 0;
}

bool equalsIgnoringCase(const std::string& text, const char* other) {
    return ::strcasecmp(text.c_str(), other) == 0 && text.size() == std::strlen(other);
}

std::string contentTypeOf(const httplib::Request& req) {
    if (req.has_header(kRawContentType))
        return req.get_header_value(kRawContentType);
    return req.get_header_value("Content-Type");
}

bool parseInt64(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 20)
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

Json::Value headerList(const httplib::Request& req) {
    Json::Value arr(Json::arrayValue);
    for (const auto& h : req.headers) {
        if (h.first == kRawContentType)
            continue;
        Json::Value pair(Json::arrayValue);
        pair.append(h.first);
        pair.append(equalsIgnoringCase(h.first, "content-type") ? contentTypeOf(req) : h.second);
        arr.append(std::move(pair));
    }
    return arr;
}

// cpp-httplib keeps an idle keep-alive connection in its worker for up to the keep-alive time-out and
// does not look at the server's state meanwhile, so stopping would wait that long for every client
// that holds a connection. Shutting the accepted connections down wakes those workers at once.
void shutdownAcceptedConnections() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    const int own = ::dirfd(dir);
    while (struct dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (*end || fd < 0 || fd == own)
            continue;
        struct stat st;
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening)
            continue;
        struct sockaddr_storage addr;
        socklen_t addrLen = sizeof addr;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr*>(&addr), &addrLen) != 0 ||
            (addr.ss_family != AF_INET && addr.ss_family != AF_INET6))
            continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::closedir(dir);
}

// The heap (the main malloc arena, see main.cpp) grows with brk 16 MiB at a time as the logs, the
// model and the chunks held in memory grow; touching its new pages one by one costs a page fault
// each, which is dear on a virtual machine (~10-20 us a page here, even after the kernel has mapped
// it). The new part is asked for huge pages where the system offers them (0.5 us per 4 KiB in all)
// and faulted in with one call (its contents are not changed).
void populateHeapGrowth() {
    static std::atomic<uintptr_t> populated{0};
    const uintptr_t end = reinterpret_cast<uintptr_t>(::sbrk(0));
    uintptr_t from = populated.load(std::memory_order_relaxed);
    if (from >= end || !populated.compare_exchange_strong(from, end))
        return;
    if (from == 0)
        return;  // the first look: what lies below was touched already
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    from = (from + page - 1) & ~(page - 1);
    if (end <= from)
        return;
    ::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);  // fails where there are none
    ::madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE);
}

void logLine(const std::string& text) {
    std::cerr << "devcloud: " << text << std::endl;
}

}  // namespace

struct Server::Outgoing {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool orderedHeaders = false;          // |headers| reach the wire in their order
    std::shared_ptr<ReplyStream> stream;  // set: streamed body (|body| unused)
};

namespace {

// cpp-httplib sets SO_REUSEPORT by default, which lets a second devcloud of the same user bind a
// port that one already listens on and take half of its connections. Only SO_REUSEADDR is kept: a
// restart can bind its port again while old connections linger in TIME_WAIT.
void exclusivePort(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

Server::Server(Options options) : m_options(std::move(options)) {}

Server::~Server() {
    stop();
}

bool Server::start(std::string& err) {
    if (!m_options.dataDir.empty() && !m_state.model.setDataDir(m_options.dataDir, err))
        return false;
    m_state.tokens.setClient(m_options.clientId, m_options.clientSecret);
    m_state.tokens.setLifetimes(std::chrono::seconds(m_options.accessTtlSeconds),
                                std::chrono::seconds(m_options.refreshTtlSeconds));
    registerCoreCommands(m_state.commands, m_state.tokens);
    registerChunkCommands(m_state.commands, m_state.model, m_state.journal);
    registerModelCommands(m_state.commands, m_state.model);
    registerSideServices(m_state.commands, m_state.pages, m_state.tokens, m_state.side);
    registerUpdateService(m_state.commands, m_state.faults, m_state.update);
    if (m_options.probePort >= 0 && m_state.update.openProbe(m_options.probePort) < 0) {
        err = "the probe port cannot be opened";
        return false;
    }
    m_state.model.setPublisher(
        [this](const Json::Value& item, int64_t target) { m_state.push.publish(item, target); });

    if (!m_state.live.start(m_options.live, err))
        return false;

    m_http = std::make_unique<httplib::Server>();
    m_http->set_socket_options(exclusivePort);
    installRoutes(*m_http, false);
    m_httpPort = m_options.httpPort == 0
                     ? m_http->bind_to_any_port("127.0.0.1")
                     : (m_http->bind_to_port("127.0.0.1", m_options.httpPort) ? m_options.httpPort : -1);
    if (m_httpPort <= 0) {
        err = "cannot bind the http port";
        return false;
    }

    if (m_options.httpsPort >= 0) {
        std::string dir = m_options.tlsDir;
        if (dir.empty()) {
            char tmpl[] = "/tmp/devcloud-XXXXXX";
            if (!::mkdtemp(tmpl)) {
                err = "cannot make a temp folder";
                return false;
            }
            m_tempDir = tmpl;
            dir = m_tempDir;
        }
        TlsFiles files;
        if (!prepareTls(dir, files, err))
            return false;
        m_caFile = files.caPem;
        m_https = std::make_unique<httplib::SSLServer>(files.serverPem.c_str(), files.serverKey.c_str());
        if (!m_https->is_valid()) {
            err = "cannot load the server certificate";
            return false;
        }
        m_https->set_socket_options(exclusivePort);
        installRoutes(*m_https, true);
        m_httpsPort =
            m_options.httpsPort == 0
                ? m_https->bind_to_any_port("127.0.0.1")
                : (m_https->bind_to_port("127.0.0.1", m_options.httpsPort) ? m_options.httpsPort : -1);
        if (m_httpsPort <= 0) {
            err = "cannot bind the https port";
            return false;
        }
        m_httpsThread = std::thread([this] { m_https->listen_after_bind(); });
    }
    m_httpThread = std::thread([this] { m_http->listen_after_bind(); });
    // cpp-httplib's stop() does nothing before its listen loop has begun, so a stop that came right
    // after start would hang; only report "started" once both loops run.
    for (int i = 0; i < 30000; ++i) {
        if (m_http->is_running() && (!m_https || m_https->is_running()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    err = "the listen loops did not start";
    return false;
}

void Server::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_state.faults.stop();  // releases delayed and hanging replies
    m_state.push.stop();    // answers held polls
    m_state.verificode.stop();
    if (m_http)
        m_http->stop();
    if (m_https)
        m_https->stop();
    shutdownAcceptedConnections();
    if (m_httpThread.joinable())
        m_httpThread.join();
    if (m_httpsThread.joinable())
        m_httpsThread.join();
    m_state.live.stop();
    if (!m_tempDir.empty()) {
        for (const char* name : {"/ca.pem", "/server.pem", "/server.key"})
            ::unlink((m_tempDir + name).c_str());
        ::rmdir(m_tempDir.c_str());
    }
}

void Server::installRoutes(httplib::Server& svr, bool https) {
    const int threads = m_options.threads;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_keep_alive_max_count(1000);
    // Small replies go out at once instead of waiting for the client's delayed ACK (Nagle).
    svr.set_tcp_nodelay(true);
    svr.set_read_timeout(kReadTimeoutSeconds, 0);
    svr.set_payload_max_length(512u * 1024 * 1024);
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The request object is not const inside the library; this only renames a header.
        auto& r = const_cast<httplib::Request&>(req);
        r.headers.erase(kRawContentType);
        auto it = r.headers.find("Content-Type");
        if (it != r.headers.end() && startsWithIgnoringCase(it->second, "multipart/")) {
            std::string original = it->second;
            it->second = "application/octet-stream";
            r.headers.emplace(kRawContentType, original);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_state.push.registerRoutes(svr);
    installControl(svr, m_state);
    installModelControl(svr, m_state.model);
    installRaw(svr, m_state.journal, m_state.model.chunkStore());
    installSideControl(svr, m_state.side);
    installVerificode(svr, m_state.verificode);
    installLiveControl(svr, m_state.live);
    installUpdateRoutes(svr, m_state.faults, m_state.update);
    // Every POST outside the control API reads its body raw (no form or multipart parsing by the library).
    svr.Post("^(?!/_control/).*",
             [this, https](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { handlePost(req, res, reader, https); });
}

void Server::handlePost(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader, bool https) {
    std::string body;
    // The body arrives in pieces of a few KiB; room for all of it (up to a bound: the length is the
    // client's word) spares a reallocation and copy at every doubling.
    const std::string length = req.get_header_value("Content-Length");
    if (!length.empty() && length.size() <= 9 && length.find_first_not_of("0123456789") == std::string::npos)
        body.reserve(std::min<size_t>(std::stoul(length), kBodyReserveLimit));
    // When the body's bytes came, and the longest time the connection stayed silent from the
    // request's head to the body's last byte.
    const int64_t headAt = monotonicMs();
    int64_t firstAt = -1;
    int64_t lastAt = headAt;
    int64_t longestGap = 0;
    reader([&](const char* data, size_t len) {
        const int64_t now = monotonicMs();
        if (firstAt < 0)
            firstAt = now;
        longestGap = std::max(longestGap, now - lastAt);
        lastAt = now;
        body.append(data, len);
        return true;
    });
    m_state.journal.countBytes("in", static_cast<int64_t>(body.size()));
    Json::Value entry(Json::objectValue);
    entry["method"] = req.method;
    entry["path"] = req.path;
    std::string query =
        req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    entry["query"] = query;
    entry["headers"] = headerList(req);
    entry["https"] = https;
    entry["command"] = -1;
    entry["fault"] = -1;
    entry["form"] = "none";
    entry["headAtMs"] = static_cast<Json::Int64>(headAt);
    if (firstAt >= 0) {
        entry["bodyFirstAtMs"] = static_cast<Json::Int64>(firstAt);
        entry["bodyLastAtMs"] = static_cast<Json::Int64>(lastAt);
        entry["bodyLongestGapMs"] = static_cast<Json::Int64>(longestGap);
    }
    int64_t t = -1;
    std::optional<CommandSpec> bulk;
    if (req.path == "/clouddrive" && parseInt64(req.get_header_value("t"), t) && t >= 0 && t <= 0x7FFFFFFF)
        bulk = m_state.commands.find(static_cast<int>(t));
    if (bulk && bulk->bulk) {
        // Bulk bytes (chunks) stay out of the log; their size, the parts and the JSON are kept.
        entry["bodySize"] = static_cast<Json::UInt64>(body.size());
        entry["bodyOmitted"] = true;
    } else {
        Journal::putBody(entry, "body", body);
    }

    if (req.path == "/clouddrive")
        handleCloudDrive(req, std::move(body), res, entry);
    else if (req.path.rfind("/oauth/", 0) == 0)
        handleOAuth(req, body, res, entry);
    else
        handlePage(req, body, res, entry);

    // The library gzips every JSON or text body for a client that accepts gzip, even "{}": a fresh
    // zlib state (~270 KiB allocated, its hash table cleared) per reply, and a reply larger than
    // before. Like common web servers, bodies below kMinCompressedBody go out as they are; larger
    // ones are still compressed when the client accepts it. The request log took its copy of the
    // request headers above; the request object is not const inside the library.
    if (!res.body.empty() && res.body.size() < kMinCompressedBody)
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    populateHeapGrowth();
}

void Server::reject(const httplib::Request& req, httplib::Response& res, Json::Value& entry,
                    const std::string& reason) {
    logLine("400 " + req.path + ": " + reason);
    m_state.journal.count("rejected");
    Outgoing out;
    out.status = 400;
    Json::Value body(Json::objectValue);
    body["error"] = reason;
    out.body = jsonText(body);
    entry["rejected"] = reason;
    finish(res, entry, out, std::nullopt);
}

void Server::handleCloudDrive(const httplib::Request& req, std::string body, httplib::Response& res,
                              Json::Value& entry) {
    int64_t command = -1;
    if (!req.has_header("t") || !parseInt64(req.get_header_value("t"), command) || command < 0 ||
        command > 0x7FFFFFFF) {
        m_state.journal.countRequest(-1, req.path);
        reject(req, res, entry, "missing or invalid header \"t\"");
        return;
    }
    const int cmd = static_cast<int>(command);
    entry["command"] = cmd;
    std::optional<int> rsp = CommandRegistry::responseCommand(cmd);

    std::optional<Fault> fault = takeFault(cmd, req.path);
    if (fault && fault->replaces()) {
        Outgoing out;
        out.status = fault->status.value_or(200);
        out.body = fault->body.value_or("{}");
        std::optional<std::string> t = fault->t;
        if (!t && rsp)
            t = std::to_string(*rsp);
        if (t && !fault->omitT)
            out.headers.emplace_back("t", *t);
        if (fault->e)
            out.headers.emplace_back("e", *fault->e);
        finish(res, entry, out, fault);
        return;
    }

    std::optional<CommandSpec> spec = m_state.commands.find(cmd);
    std::optional<CommandReply> scripted = m_state.commands.scripted(cmd);
    const std::string contentType = contentTypeOf(req);
    Envelope env;
    std::string err;
    if (spec && spec->rawBody) {
        env.form = Envelope::Form::Raw;
        env.raw = std::move(body);
    } else if (!parseCommandEnvelope(contentType, std::move(body), env, err)) {
        reject(req, res, entry, err);
        return;
    }
    entry["form"] = formName(env.form);
    if (env.form == Envelope::Form::Multipart) {
        entry["leadingCrLf"] = env.leadingCrLf;
        Json::Value parts(Json::arrayValue);
        for (const Part& p : env.parts) {
            Json::Value jp(Json::objectValue);
            jp["name"] = p.name;
            jp["filename"] = p.filename;
            jp["contentType"] = p.contentType;
            jp["size"] = static_cast<Json::UInt64>(p.data.size());
            parts.append(std::move(jp));
        }
        entry["parts"] = std::move(parts);
    }
    // The request's JSON goes into the log entry once the handler is done with it (moved, not copied);
    // every way out below takes it along.
    auto logJson = [&entry, &env] {
        if (!env.json.isNull())
            entry["json"] = std::move(env.json);
        env.json = Json::Value();
    };

    CommandRequest creq;
    creq.command = cmd;
    creq.envelope = &env;
    creq.accessToken = req.get_header_value("accessToken");
    creq.contentType = contentType;
    for (const char* name : {"tuid", "ts"}) {
        if (!req.has_header(name))
            continue;
        int64_t v = 0;
        if (!parseInt64(req.get_header_value(name), v)) {
            logJson();
            reject(req, res, entry, std::string("invalid header \"") + name + "\"");
            return;
        }
        (std::string(name) == "tuid" ? creq.tuid : creq.ts) = v;
        entry[name] = static_cast<Json::Int64>(v);
    }
    if (!spec && !scripted) {
        logJson();
        reject(req, res, entry, "unknown command " + std::to_string(cmd));
        return;
    }

    if (!spec || spec->needsToken) {
        int64_t userId = 0;
        TokenStore::Check check = m_state.tokens.checkAccess(req.get_header_value("accessToken"), userId);
        if (check != TokenStore::Check::Ok) {
            m_state.journal.count("tokenRejects");
            Outgoing out;
            if (rsp)
                out.headers.emplace_back("t", std::to_string(*rsp));
            out.headers.emplace_back("e", "-200");
            entry["tokenCheck"] = check == TokenStore::Check::Expired   ? "expired"
                                  : check == TokenStore::Check::Missing ? "missing"
                                                                        : "unknown";
            logJson();
            finish(res, entry, out, fault);
            return;
        }
        creq.userId = userId;
    }

    CommandReply reply = scripted ? *scripted : spec->handler(creq);
    logJson();
    Outgoing out;
    out.status = reply.status;
    out.body = std::move(reply.body);
    out.contentType = reply.contentType;
    std::optional<std::string> t = reply.t;
    if (!t && rsp && !reply.orderedHeaders)
        t = std::to_string(*rsp);
    if (t && !t->empty())
        out.headers.emplace_back("t", *t);
    if (reply.e)
        out.headers.emplace_back("e", *reply.e);
    for (const auto& h : reply.headers)
        out.headers.push_back(h);
    out.orderedHeaders = reply.orderedHeaders;
    out.stream = reply.stream;
    finish(res, entry, out, fault);
}

std::optional<Fault> Server::takeFault(int command, const std::string& path) {
    m_state.journal.countRequest(command, path);
    std::optional<Fault> fault = m_state.faults.take(command, path);
    if (fault)
        m_state.journal.count("faultsApplied");
    return fault;
}

void Server::handleOAuth(const httplib::Request& req, const std::string& body, httplib::Response& res,
                         Json::Value& entry) {
    std::optional<Fault> fault = takeFault(-1, req.path);
    Outgoing out;
    if (fault && fault->replaces()) {
        out.status = fault->status.value_or(200);
        out.body = fault->body.value_or("{}");
        finish(res, entry, out, fault);
        return;
    }
    if (req.path == "/oauth/get_code_by_access_token") {
        TokenStore::OAuthReply reply = m_state.tokens.authCodeRequest(body);
        m_state.journal.count("authCodes");
        out.status = reply.status;
        out.body = jsonText(reply.body);
        finish(res, entry, out, fault);
        return;
    }
    if (req.path != "/oauth/access_token") {
        out.status = 404;
        out.body = "{\"error\":10002}";
        finish(res, entry, out, fault);
        return;
    }
    std::string ct = lower(contentTypeOf(req));
    if (!ct.empty() && ct.rfind("application/x-www-form-urlencoded", 0) != 0) {
        reject(req, res, entry, "token request is not a url-encoded form");
        return;
    }
    entry["form"] = "form";
    TokenStore::OAuthReply reply = m_state.tokens.accessTokenRequest(body);
    if (reply.grantType == "password")
        m_state.journal.count("passwordGrants");
    if (reply.grantType == "refresh_token")
        m_state.journal.count("refreshGrants");
    entry["grantType"] = reply.grantType;
    out.status = reply.status;
    out.body = jsonText(reply.body);
    finish(res, entry, out, fault);
}

void Server::handlePage(const httplib::Request& req, const std::string& body, httplib::Response& res,
                        Json::Value& entry) {
    std::optional<Fault> fault = takeFault(-1, req.path);
    Outgoing out;
    FormFields fields;
    std::string err;
    if (parseForm(body, false, fields, err)) {
        entry["form"] = "form";
        Json::Value jf(Json::arrayValue);
        for (const auto& f : fields) {
            Json::Value pair(Json::arrayValue);
            pair.append(f.first);
            pair.append(f.second);
            jf.append(pair);
        }
        entry["fields"] = jf;
    } else {
        entry["form"] = "raw";
    }
    if (fault && fault->replaces()) {
        out.status = fault->status.value_or(200);
        out.body = fault->body.value_or("{}");
        finish(res, entry, out, fault);
        return;
    }
    std::optional<Page> page = m_state.pages.find(req.path);
    if (!page && handleRoutedPage(req, body, res, entry, fault))
        return;
    if (!page) {
        out.status = 404;
        out.body = "{\"error\":10002}";
        finish(res, entry, out, fault);
        return;
    }
    if (page->checkToken) {
        std::string token;
        formValue(fields, "accessToken", token);
        int64_t userId = 0;
        if (m_state.tokens.checkAccess(token, userId) != TokenStore::Check::Ok) {
            m_state.journal.count("tokenRejects");
            Json::Value v(Json::objectValue);
            v[page->tokenErrorKey] = 20009;
            out.body = jsonText(v);
            finish(res, entry, out, fault);
            return;
        }
    }
    out.status = page->status;
    out.body = page->body;
    out.contentType = page->contentType;
    finish(res, entry, out, fault);
}

bool Server::handleRoutedPage(const httplib::Request& req, const std::string& body, httplib::Response& res,
                              Json::Value& entry, const std::optional<Fault>& fault) {
    std::optional<PageRoute> route = m_state.pages.route(req.path);
    if (!route)
        return false;
    // Strict: a url-encoded form whose values decode ('+' is never sent), each field once.
    PageRequest preq;
    preq.path = req.path;
    FormFields raw;
    std::string err;
    std::string ct = lower(contentTypeOf(req));
    if (!ct.empty() && ct.rfind("application/x-www-form-urlencoded", 0) != 0)
        err = "a form page needs a url-encoded form";
    if (err.empty() && parseForm(body, false, raw, err)) {
        for (const auto& f : raw) {
            std::string key, value;
            if (!percentDecode(f.first, false, key, err) || !percentDecode(f.second, false, value, err))
                break;
            std::string seen;
            if (formValue(preq.fields, key, seen)) {
                err = "field \"" + key + "\" given twice";
                break;
            }
            preq.fields.emplace_back(key, value);
        }
    }
    if (!err.empty()) {
        reject(req, res, entry, err);
        return true;
    }
    Outgoing out;
    std::string token;
    formValue(preq.fields, "accessToken", token);
    if (m_state.tokens.checkAccess(token, preq.userId) != TokenStore::Check::Ok) {
        m_state.journal.count("tokenRejects");
        Json::Value v(Json::objectValue);
        v[route->tokenErrorKey] = 20009;
        out.body = jsonText(v);
        finish(res, entry, out, fault);
        return true;
    }
    PageReply reply = route->handler(preq);
    out.status = reply.status;
    out.body = reply.body;
    finish(res, entry, out, fault);
    return true;
}

void Server::finish(httplib::Response& res, Json::Value& entry, Outgoing out,
                    const std::optional<Fault>& fault) {
    int64_t pendingSeq = 0;
    if (fault) {
        entry["fault"] = fault->id;
        if (fault->hang || fault->delayMs > 0) {
            // Visible in the log while it is held.
            entry["pending"] = true;
            pendingSeq = m_state.journal.append(entry);
            entry.removeMember("pending");
        }
        bool running = true;
        if (fault->hang)
            running = m_state.faults.wait(-1);
        else if (fault->delayMs > 0)
            running = m_state.faults.wait(fault->delayMs);
        if (!running) {
            // Stopping: the held reply is never sent, the connection just drops.
            res.status = 200;
            res.set_content_provider(1, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (fault->truncateTo >= 0 && static_cast<size_t>(fault->truncateTo) < out.body.size())
            out.body.resize(static_cast<size_t>(fault->truncateTo));
        if (fault->padTo >= 0 && static_cast<size_t>(fault->padTo) > out.body.size())
            out.body.resize(static_cast<size_t>(fault->padTo), ' ');
    }
    res.status = out.status;
    Json::Value replyHeaders(Json::arrayValue);
    for (const auto& h : out.headers) {
        if (!out.orderedHeaders)
            res.set_header(h.first.c_str(), h.second);
        Json::Value pair(Json::arrayValue);
        pair.append(h.first);
        pair.append(h.second);
        replyHeaders.append(std::move(pair));
    }
    if (out.orderedHeaders && !out.headers.empty()) {
        // cpp-httplib keeps reply headers in a map sorted by name and writes each entry as
        // "name: value" CR LF; the ordered headers go in as one entry that holds the whole block,
        // so they reach the wire together and in their order.
        std::string block = out.headers.front().second;
        for (size_t i = 1; i < out.headers.size(); ++i)
            block += "\r\n" + out.headers[i].first + ": " + out.headers[i].second;
        res.headers.emplace(out.headers.front().first, block);
    }
    entry["status"] = out.status;
    entry["replyHeaders"] = std::move(replyHeaders);
    if (!out.stream)
        Journal::putBody(entry, "replyBody", out.body);
    if (out.stream) {
        finishStream(res, entry, out, fault);
    } else if (fault && fault->cutAfter >= 0) {
        const size_t cut = std::min(static_cast<size_t>(fault->cutAfter), out.body.size());
        entry["cutAfter"] = static_cast<Json::UInt64>(cut);
        m_state.journal.countBytes("out", static_cast<int64_t>(cut));
        auto data = std::make_shared<std::string>(std::move(out.body));
        res.set_content_provider(data->size(), out.contentType.c_str(),
                                 [data, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= cut)
                                         return false;  // drops the connection
                                     sink.write(data->data() + offset, std::min(length, cut - offset));
                                     return true;
                                 });
    } else {
        m_state.journal.countBytes("out", static_cast<int64_t>(out.body.size()));
        res.set_content("", 0, out.contentType.c_str());
        res.body = std::move(out.body);
    }
    if (pendingSeq)
        m_state.journal.update(pendingSeq, std::move(entry));
    else
        m_state.journal.append(std::move(entry));
}

void Server::finishStream(httplib::Response& res, Json::Value& entry, const Outgoing& out,
                          const std::optional<Fault>& fault) {
    // A streamed body (chunk bytes) is read piece by piece while it is sent. The body faults apply as to
    // any body: truncateTo shortens it, padTo adds spaces, cutAfter drops the connection.
    std::shared_ptr<ReplyStream> stream = out.stream;
    int64_t size = stream->size;
    if (fault && fault->truncateTo >= 0)
        size = std::min(size, fault->truncateTo);
    const int64_t total = fault && fault->padTo > size ? fault->padTo : size;
    const int64_t cut = fault && fault->cutAfter >= 0 ? std::min(fault->cutAfter, total) : -1;
    entry["replyBodySize"] = static_cast<Json::Int64>(total);
    entry["replyStreamed"] = true;
    if (cut >= 0)
        entry["cutAfter"] = static_cast<Json::Int64>(cut);
    if (total == 0) {
        res.set_content(std::string(), out.contentType.c_str());  // a provider of 0 bytes is never ended
        return;
    }
    // Filled by each read before it is sent: no need to clear it first, and no larger than the body.
    const size_t bufSize = static_cast<size_t>(std::min<int64_t>(total, 64 * 1024));
    std::shared_ptr<char[]> buf(new char[bufSize]);
    Journal& journal = m_state.journal;
    res.set_content_provider(
        static_cast<size_t>(total), out.contentType.c_str(),
        [stream, buf, bufSize, size, total, cut, &journal](size_t offset, size_t length,
                                                           httplib::DataSink& sink) {
            const int64_t at = static_cast<int64_t>(offset);
            if (cut >= 0 && at >= cut)
                return false;  // drops the connection
            int64_t want = std::min<int64_t>(static_cast<int64_t>(std::min(length, bufSize)), total - at);
            if (cut >= 0)
                want = std::min(want, cut - at);
            int64_t n = 0;
            if (at < size) {
                n = stream->read(at, buf.get(), static_cast<size_t>(std::min(want, size - at)));
                if (n <= 0)
                    return false;
            } else {
                n = want;
                std::fill(buf.get(), buf.get() + n, ' ');
            }
            return writeCounted(journal, "out", sink, buf.get(), static_cast<size_t>(n));
        });
}

}  // namespace devcloud
