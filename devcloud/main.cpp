// devcloud: the local stand-in of the cloud service for tests and demos.
// Prints "devcloud listening http=PORT https=PORT ca=PATH live=PORT" once ready; stops on SIGTERM or SIGINT.

#include "Server.h"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void usage() {
    std::cerr << "usage: devcloud [--port N] [--https-port N|-1] [--tls-dir DIR] [--client-id ID]\n"
                 "                [--client-secret SECRET] [--access-ttl SECONDS] [--refresh-ttl SECONDS]\n"
                 "                [--threads N] [--data-dir DIR]\n"
                 "                [--live-port N|-1] [--live-user USER] [--live-password PASSWORD]\n"
                 "                [--live-dir DIR] [--probe-port P]\n";
}

bool toInt(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < -1 || v > 1000000000)
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Every reply to a client that accepts gzip gets a fresh zlib state of ~270 KiB from the server
    // library; with the default trim threshold each free of it handed the pages back to the kernel
    // (madvise, TLB flush) and the next reply faulted them in again: most of the processor time of a
    // small request. The freed memory now stays with the worker threads' arenas.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    // The request log, the model and the upload log grow with every request. A worker thread's own
    // arena grows its heap page by page, an mprotect call for each few KiB; the main arena grows with
    // brk by the top pad at once. devcloud's workers mostly wait on the model's lock anyway, so they
    // share the one arena, which grows 16 MiB at a time.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    // A request frees hundreds of small blocks, and the server library takes a 4 KiB buffer at the
    // start of the next one: with fast bins every such take first sorted all those blocks back into
    // the heap (malloc_consolidate). Without fast bins a freed block beyond the thread's cache merges
    // with its neighbours at once, which costs less in all.
    mallopt(M_MXFAST, 0);
    devcloud::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--port")
            ok = toInt(value, options.httpPort) && options.httpPort >= 0;
        else if (arg == "--https-port")
            ok = toInt(value, options.httpsPort);
        else if (arg == "--tls-dir")
            options.tlsDir = value;
        else if (arg == "--data-dir") {
            options.dataDir = value;
            ok = !options.dataDir.empty();
        } else if (arg == "--client-id")
            options.clientId = value;
        else if (arg == "--client-secret")
            options.clientSecret = value;
        else if (arg == "--access-ttl")
            ok = toInt(value, options.accessTtlSeconds) && options.accessTtlSeconds >= 0;
        else if (arg == "--refresh-ttl")
            ok = toInt(value, options.refreshTtlSeconds) && options.refreshTtlSeconds >= 0;
        else if (arg == "--live-port")
            ok = toInt(value, options.live.port);
        else if (arg == "--live-user") {
            options.live.user = value;
            ok = !options.live.user.empty();
        } else if (arg == "--live-password")
            options.live.password = value;
        else if (arg == "--live-dir")
            options.live.dir = value;
        else if (arg == "--probe-port")
            ok = toInt(value, options.probePort) && options.probePort >= 0 && options.probePort <= 65535;
        else if (arg == "--threads")
            ok = toInt(value, options.threads) && options.threads > 0;
        else
            ok = false;
        if (!ok) {
            usage();
            return 2;
        }
    }

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    devcloud::Server server(options);
    std::string err;
    if (!server.start(err)) {
        std::cerr << "devcloud: " << err << std::endl;
        server.stop();
        return 1;
    }
    std::cout << "devcloud listening http=" << server.httpPort() << " https=" << server.httpsPort()
              << " ca=" << server.caFile() << " live=" << server.livePort() << std::endl;

    int sig = 0;
    sigwait(&signals, &sig);
    std::cerr << "devcloud: stopping (" << strsignal(sig) << ")" << std::endl;
    server.stop();
    return 0;
}
