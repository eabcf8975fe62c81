/*
 * Calls the C library's send and receive functions on real loopback TCP sockets and checks what
 * the hooks make of them: which bytes count, how long the throttle waits, and which calls and
 * descriptors are left alone. The case tables give the functions one common signature, so a single
 * loop can run them all, each on a fresh pair from makeTcpPair(). Waits move only the manual
 * clock, so the expected times follow from bytes and limit, up to millisecond rounding. The
 * fixture removes the hooks before each test, which then installs the ones it needs.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LimiterFixture.h"
#include "common/support/TempDir.h"
#include "platform/log/kdLog.h"

// The fortified entry points; declared here because only _FORTIFY_SOURCE builds declare them.
extern "C" ssize_t __read_chk(int fd, void* buf, size_t n, size_t bufLen);
extern "C" ssize_t __recv_chk(int fd, void* buf, size_t n, size_t bufLen, int flags);

namespace {

// Closes the descriptors it holds.
struct Fds {
    // -1 marks an empty slot, which the destructor skips. A test that closes an end itself must
    // set it back to -1.
    int a = -1;
    int b = -1;
    Fds() = default;
    Fds(const Fds&) = delete;
    Fds& operator=(const Fds&) = delete;
    ~Fds() {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
};

// A connected TCP pair over 127.0.0.1: a is the client end, b the accepted end.
void makeTcpPair(Fds& fds) {
    // ASSERT_* works only in functions returning void, so the pair goes out through the parameter.
    // The listener is a local Fds and is closed on every way out, while the connected pair lives
    // on.
    Fds listener;
    listener.a = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener.a, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener.a, 1), 0);
    socklen_t len = sizeof(addr);
    // The port was left 0 for the system to choose; getsockname() writes the chosen one into addr
    // for connect().
    ASSERT_EQ(::getsockname(listener.a, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    fds.a = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fds.a, 0);
    // The kernel completes the connection into the listen queue, so connect() returns before
    // accept() is called and one thread is enough.
    ASSERT_EQ(::connect(fds.a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    fds.b = ::accept(listener.a, nullptr, nullptr);
    ASSERT_GE(fds.b, 0);
}

using Io = std::function<ssize_t(int fd, char* buf, size_t n)>;

struct IoCase {
    const char* name;
    Io io;
};

ssize_t viaSendmsg(int fd, char* buf, size_t n) {
    // Two buffers: all of them count, not only the first.
    iovec iov[2] = {{buf, n / 2}, {buf + n / 2, n - n / 2}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a signal that
    // would end the whole test run.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// The halves lie next to each other in buf and the first is filled before the second, so the
// caller finds one unbroken run of bytes however many arrived.
ssize_t viaRecvmsg(int fd, char* buf, size_t n) {
    iovec iov[2] = {{buf, n / 2}, {buf + n / 2, n - n / 2}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    return ::recvmsg(fd, &msg, 0);
}

const std::vector<IoCase>& sendCases() {
    static const std::vector<IoCase> cases = {
        {"write", [](int fd, char* b, size_t n) { return ::write(fd, b, n); }},
        {"send", [](int fd, char* b, size_t n) { return ::send(fd, b, n, MSG_NOSIGNAL); }},
        {"sendto", [](int fd, char* b, size_t n) { return ::sendto(fd, b, n, MSG_NOSIGNAL, nullptr, 0); }},
        {"sendmsg", viaSendmsg},
        {"writev",
         [](int fd, char* b, size_t n) {
             iovec iov[2] = {{b, n / 2}, {b + n / 2, n - n / 2}};
             return ::writev(fd, iov, 2);
         }},
    };
    return cases;
}

// Keep "read" first: the send tests take element 0 as their plain reader. The two checked
// functions get n as the buffer length as well, since asking for more than that length ends the
// process.
const std::vector<IoCase>& receiveCases() {
    static const std::vector<IoCase> cases = {
        {"read", [](int fd, char* b, size_t n) { return ::read(fd, b, n); }},
        {"recv", [](int fd, char* b, size_t n) { return ::recv(fd, b, n, 0); }},
        {"recvfrom", [](int fd, char* b, size_t n) { return ::recvfrom(fd, b, n, 0, nullptr, nullptr); }},
        {"recvmsg", viaRecvmsg},
        {"readv",
         [](int fd, char* b, size_t n) {
             iovec iov[2] = {{b, n / 2}, {b + n / 2, n - n / 2}};
             return ::readv(fd, iov, 2);
         }},
        {"__read_chk", [](int fd, char* b, size_t n) { return __read_chk(fd, b, n, n); }},
        {"__recv_chk", [](int fd, char* b, size_t n) { return __recv_chk(fd, b, n, n, 0); }},
    };
    return cases;
}

// Receives exactly |n| bytes with |io| (several calls if the bytes arrive in parts); returns the
// number of calls.
int receiveAll(const Io& io, int fd, std::vector<char>& out, size_t n) {
    // Each call offers the whole buffer, not just the bytes still missing, so the peer must have
    // sent no more than n. An error or a closed connection ends the loop with out too short, which
    // the caller's comparison then shows.
    std::vector<char> buf(64 * 1024);
    int calls = 0;
    while (out.size() < n) {
        const ssize_t r = io(fd, buf.data(), std::min(buf.size(), size_t(64 * 1024)));
        EXPECT_GT(r, 0) << std::strerror(errno);
        if (r <= 0)
            break;
        out.insert(out.end(), buf.data(), buf.data() + r);
        ++calls;
    }
    return calls;
}

using SocketHookTest = kdtest::LimiterTest;

TEST_F(SocketHookTest, CallsReachTheHookThroughTheProcessLookup) {
    // Holds in the sanitized build too: the sanitizer's interceptors forward to the next
    // definition, which is kdtransfer's, and kdtransfer forwards to the C library.
    EXPECT_TRUE(kdsockethook::isInterposed());
    // The capture has to exist before the hooks go in, because installing is the moment at which
    // the warning must not appear.
    kdLog::MemoryCapture capture;
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    EXPECT_FALSE(capture.contains("speed limit has no effect", "kdtransfer"));
}

TEST_F(SocketHookTest, EverySendFunctionCountsTheBytesItSent) {
    limiter->setMaxSendspeed(1024);
    limiter->wsaSendHook();
    for (const auto& c : sendCases()) {
        SCOPED_TRACE(c.name);
        Fds tcp;
        makeTcpPair(tcp);
        std::vector<char> data(1024);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7);
        const auto before = marks();
        // One call is expected to take all 1024 bytes, although a tenth of a second at this limit
        // would be only 102.
        ASSERT_EQ(c.io(tcp.a, data.data(), data.size()), 1024);
        const auto after = marks();
        EXPECT_EQ(after.sent - before.sent, 1024u);
        EXPECT_EQ(after.received, before.received);
        // 1024 bytes at 1024 B/s are exactly 1000 ms. The clock stands still between the cases, so
        // no idle credit shortens the wait.
        EXPECT_EQ(after.slept - before.slept, 1000);
        EXPECT_FLOAT_EQ(kdlimitspeed::getCurSendSpeed(), 1.0f);
        // The bytes arrive unchanged.
        std::vector<char> got;
        receiveAll(receiveCases()[0].io, tcp.b, got, data.size());
        EXPECT_EQ(got, data);
    }
}

TEST_F(SocketHookTest, EveryReceiveFunctionCountsTheBytesReceivedNotTheBufferOffered) {
    limiter->setMaxRecvspeed(1024);
    limiter->wsaRecvHook();
    for (const auto& c : receiveCases()) {
        SCOPED_TRACE(c.name);
        Fds tcp;
        makeTcpPair(tcp);
        const std::string data(2048, 'r');
        ASSERT_EQ(::send(tcp.b, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
        const auto before = marks();
        std::vector<char> got;
        const int calls = receiveAll(c.io, tcp.a, got, data.size());
        const auto after = marks();
        EXPECT_EQ(std::string(got.begin(), got.end()), data);
        // 2 KiB arrived into a 64 KiB buffer: 2 KiB count, waiting 2 s at 1 KB/s.
        EXPECT_EQ(after.received - before.received, 2048u);
        EXPECT_EQ(after.sent, before.sent);
        EXPECT_GE(after.slept - before.slept, 2000);
        // Each call's wait may round up by a millisecond, so the upper bound grows with the number
        // of calls.
        EXPECT_LE(after.slept - before.slept, 2000 + calls);
    }
}

// A throttled call moves at most a tenth of a second of the limit and waits for that much; a
// larger call returns a partial count, and the caller's next calls move the rest unchanged. So a
// connection keeps moving bytes several times a second instead of waiting out a large call.
TEST_F(SocketHookTest, EveryCallMovesAtMostASliceOfTheLimit) {
    limiter->setMaxSendspeed(64 * 1024);
    limiter->setMaxRecvspeed(64 * 1024);
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    // A tenth of 65536 is 6553.6, cut down to 6553.
    const size_t slice = size_t(kdsockethook::throttle(kdsockethook::Send).sliceBytes());
    ASSERT_EQ(slice, 6553u);
    ASSERT_EQ(kdsockethook::throttle(kdsockethook::Receive).sliceBytes(), int64_t(slice));
    // 19759 bytes: three full slices and a rest of 100.
    std::vector<char> data(3 * slice + 100);
    // i * 13 alone repeats every 256 bytes; adding i / 256 changes each repetition, so bytes
    // misplaced by such a distance are noticed too.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 13 + i / 256);
    for (const auto& c : sendCases()) {
        SCOPED_TRACE(c.name);
        // A new window: the time the case before spent receiving is no credit for this one.
        limiter->setMaxSendspeed(0);
        limiter->setMaxSendspeed(64 * 1024);
        Fds tcp;
        makeTcpPair(tcp);
        const auto before = marks();
        std::vector<ssize_t> calls;
        for (size_t done = 0; done < data.size();) {
            const ssize_t r = c.io(tcp.a, data.data() + done, data.size() - done);
            ASSERT_GT(r, 0) << std::strerror(errno);
            calls.push_back(r);
            done += size_t(r);
        }
        EXPECT_EQ(calls, (std::vector<ssize_t>{ssize_t(slice), ssize_t(slice), ssize_t(slice), 100}));
        // Each slice waited its tenth of a second.
        EXPECT_GE(marks().slept - before.slept, 300);
        // 19759 bytes at 65536 B/s take about 301.5 ms, and each of the four waits may add up to a
        // millisecond of rounding.
        EXPECT_LE(marks().slept - before.slept, 304);
        std::vector<char> got;
        receiveAll(receiveCases()[0].io, tcp.b, got, data.size());
        EXPECT_EQ(got, data);
    }
    // The peer's sends go out whole.
    limiter->recoverwsaSend();
    for (const auto& c : receiveCases()) {
        SCOPED_TRACE(c.name);
        Fds tcp;
        makeTcpPair(tcp);
        ASSERT_EQ(::send(tcp.b, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
        const auto before = marks();
        std::vector<char> got;
        // A 64 KiB buffer with all the bytes waiting: four calls, three of them a whole slice.
        EXPECT_EQ(receiveAll(c.io, tcp.a, got, data.size()), 4);
        EXPECT_EQ(got, data);
        EXPECT_EQ(marks().received - before.received, data.size());
    }
}

// A peek leaves the bytes in the socket for a later read, so counting it would charge them twice.
// read(), readv() and __read_chk() take no flags and so have no case here.
TEST_F(SocketHookTest, PeekingCountsNothing) {
    limiter->setMaxRecvspeed(1024);
    limiter->wsaRecvHook();
    const std::vector<IoCase> peeks = {
        {"recv", [](int fd, char* b, size_t n) { return ::recv(fd, b, n, MSG_PEEK); }},
        {"recvfrom",
         [](int fd, char* b, size_t n) { return ::recvfrom(fd, b, n, MSG_PEEK, nullptr, nullptr); }},
        {"recvmsg",
         [](int fd, char* b, size_t n) {
             iovec iov[1] = {{b, n}};
             msghdr msg{};
             msg.msg_iov = iov;
             msg.msg_iovlen = 1;
             return ::recvmsg(fd, &msg, MSG_PEEK);
         }},
        {"__recv_chk", [](int fd, char* b, size_t n) { return __recv_chk(fd, b, n, n, MSG_PEEK); }},
    };
    for (const auto& c : peeks) {
        SCOPED_TRACE(c.name);
        Fds tcp;
        makeTcpPair(tcp);
        ASSERT_EQ(::send(tcp.b, "abcd", 4, MSG_NOSIGNAL), 4);
        char buf[16];
        const auto before = marks();
        ASSERT_EQ(c.io(tcp.a, buf, sizeof(buf)), 4);
        EXPECT_EQ(marks().received, before.received);
        ASSERT_EQ(::recv(tcp.a, buf, sizeof(buf), 0), 4);
        EXPECT_EQ(marks().received - before.received, 4u);
    }
}

TEST_F(SocketHookTest, FailedCallsCostNothing) {
    limiter->setMaxSendspeed(1024);
    limiter->setMaxRecvspeed(1024);
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    Fds tcp;
    makeTcpPair(tcp);
    char buf[4096] = {};
    auto before = marks();
    // Nothing to read on a non-blocking socket.
    errno = 0;
    EXPECT_EQ(::recv(tcp.a, buf, sizeof(buf), MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    // A full send buffer.
    const int small = 4096;
    // A small buffer fills after little data. Nobody reads the other end, so the loop below is
    // sure to reach EAGAIN.
    ASSERT_EQ(::setsockopt(tcp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    uint64_t accepted = 0;
    for (;;) {
        const ssize_t r = ::send(tcp.a, buf, sizeof(buf), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            EXPECT_EQ(errno, EAGAIN);
            break;
        }
        // A call may be accepted in part, so the returned counts are added up, not the sizes
        // offered.
        accepted += uint64_t(r);
    }
    EXPECT_GT(accepted, 0u);
    auto after = marks();
    EXPECT_EQ(after.sent - before.sent, accepted);
    EXPECT_EQ(after.received, before.received);
    before = after;
    // The buffer is still full: the call offers 4096 bytes, and none of them may be counted or
    // waited for.
    EXPECT_EQ(::send(tcp.a, buf, sizeof(buf), MSG_DONTWAIT | MSG_NOSIGNAL), -1);
    EXPECT_EQ(marks().sent, before.sent);
    EXPECT_EQ(marks().slept, before.slept);
    // A closed descriptor.
    EXPECT_EQ(::write(-1, buf, 10), -1);
    // The hook must leave errno as the C library set it, since callers tell a retry from a real
    // failure by it.
    EXPECT_EQ(errno, EBADF);
}

// At 1 byte per second, a throttled call would come back short or record a wait of many seconds,
// so a descriptor wrongly taken for TCP would stand out.
TEST_F(SocketHookTest, FilesPipesAndLocalSocketsAreNotThrottled) {
    limiter->setMaxSendspeed(1);
    limiter->setMaxRecvspeed(1);
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    const auto before = marks();
    const std::string data(256 * 1024, 'f');
    std::vector<char> buf(data.size());

    kdtest::TempDir dir;
    const std::string path = dir.file("big.bin").toStdString();
    const int file = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::write(file, data.data(), data.size()), ssize_t(data.size()));
    EXPECT_EQ(::pread(file, buf.data(), buf.size(), 0), ssize_t(data.size()));
    ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
    EXPECT_EQ(::read(file, buf.data(), buf.size()), ssize_t(data.size()));
    ::close(file);

    Fds pipeFds;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pipeFds.a = p[0];
    pipeFds.b = p[1];
    // 4096 bytes fit into the pipe's own buffer, so the write returns although no reader is
    // waiting.
    EXPECT_EQ(::write(pipeFds.b, data.data(), 4096), 4096);
    EXPECT_EQ(::read(pipeFds.a, buf.data(), 4096), 4096);

    Fds local;
    int s[2];
    // A stream socket like TCP, but of the local family: the socket type alone must not decide.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    local.a = s[0];
    local.b = s[1];
    EXPECT_EQ(::send(local.a, data.data(), 4096, MSG_NOSIGNAL), 4096);
    EXPECT_EQ(::recv(local.b, buf.data(), 4096, 0), 4096);

    const auto after = marks();
    EXPECT_EQ(after.sent, before.sent);
    EXPECT_EQ(after.received, before.received);
    EXPECT_EQ(after.slept, before.slept);
}

TEST_F(SocketHookTest, RecognisesOnlyTcpSocketsAndNoticesReusedDescriptors) {
    Fds tcp;
    makeTcpPair(tcp);
    // Asking now also means that an answer remembered for this number would be out of date at the
    // reuse check below.
    EXPECT_TRUE(kdsockethook::isThrottledSocket(tcp.a));
    EXPECT_TRUE(kdsockethook::isThrottledSocket(tcp.b));
    Fds udp;
    udp.a = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (udp.a >= 0) {
        EXPECT_FALSE(kdsockethook::isThrottledSocket(udp.a));
    }
    Fds tcp6;
    tcp6.a = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (tcp6.a >= 0) {
        EXPECT_TRUE(kdsockethook::isThrottledSocket(tcp6.a));
    }
    EXPECT_FALSE(kdsockethook::isThrottledSocket(-1));
    EXPECT_FALSE(kdsockethook::isThrottledSocket(STDIN_FILENO + 100000));

    // The number of a closed TCP socket handed out again for a local socket.
    const int old = tcp.a;
    ::close(tcp.a);
    // The number may soon belong to the local pair; if it stayed here, both destructors would
    // close it.
    tcp.a = -1;
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    Fds local;
    local.a = s[0];
    local.b = s[1];
    // A new descriptor takes the lowest free number, normally the one just closed. Should another
    // one be lower, the reuse check does not apply.
    if (local.a == old || local.b == old) {
        EXPECT_FALSE(kdsockethook::isThrottledSocket(old));
    }
    EXPECT_FALSE(kdsockethook::isThrottledSocket(local.a));
    EXPECT_FALSE(kdsockethook::isThrottledSocket(local.b));
}

TEST_F(SocketHookTest, InstallRemoveAndLimitSwitchTheThrottlingOnAndOff) {
    Fds tcp;
    makeTcpPair(tcp);
    char buf[1024] = {};
    char in[4096];
    struct Step {
        const char* what;
        std::function<void()> act;
        bool throttled;
    };
    // The steps build on each other, so their order matters. Installing is not counted: after two
    // installs, one removal switches the throttling off. Hook and limit are separate switches, and
    // a write is throttled only with the hook in and a limit above 0.
    const Step steps[] = {
        {"limit set, not installed", [&] { limiter->setMaxSendspeed(1024); }, false},
        {"installed", [&] { limiter->wsaSendHook(); }, true},
        {"installed twice", [&] { limiter->wsaSendHook(); }, true},
        {"removed once after installing twice", [&] { limiter->recoverwsaSend(); }, false},
        {"removed again", [&] { limiter->recoverwsaSend(); }, false},
        {"installed again", [&] { limiter->wsaSendHook(); }, true},
        {"limit 0 while installed", [&] { limiter->setMaxSendspeed(0); }, false},
        {"limit back", [&] { limiter->setMaxSendspeed(2048); }, true},
        {"receive side only removed", [&] { limiter->recoverwsaRecv(); }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(limiter->isSendHooked(), kdsockethook::isInstalled(kdsockethook::Send));
        const auto before = marks();
        ASSERT_EQ(::write(tcp.a, buf, sizeof(buf)), ssize_t(sizeof(buf)));
        const auto after = marks();
        EXPECT_EQ(after.sent - before.sent, step.throttled ? sizeof(buf) : 0u);
        EXPECT_EQ(after.slept > before.slept, step.throttled);
        // Empties the socket for the next step. The receive hook is not installed in this test, so
        // reading adds no wait.
        EXPECT_EQ(::recv(tcp.b, in, sizeof(in), 0), ssize_t(sizeof(buf)));
    }
}

TEST_F(SocketHookTest, UploadAndDownloadAreLimitedIndependently) {
    Fds tcp;
    makeTcpPair(tcp);
    limiter->setMaxSendspeed(1024);
    limiter->setMaxRecvspeed(4096);
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    char buf[2048] = {};
    auto before = marks();
    ASSERT_EQ(::send(tcp.a, buf, sizeof(buf), MSG_NOSIGNAL), ssize_t(sizeof(buf)));
    auto after = marks();
    EXPECT_EQ(after.slept - before.slept, 2000);
    // sleptMs() adds up the waits of both directions, so the receive part is measured from a new
    // starting point.
    before = after;
    std::vector<char> got;
    receiveAll(receiveCases()[0].io, tcp.b, got, sizeof(buf));
    after = marks();
    EXPECT_EQ(after.received - before.received, sizeof(buf));
    // The same 2048 bytes take 500 ms at 4096 B/s; under the send limit of 1024 B/s they would
    // take 2000.
    EXPECT_GE(after.slept - before.slept, 500);
    EXPECT_LE(after.slept - before.slept, 502);
}

TEST_F(SocketHookTest, ThreadsSendingAtOnceShareOneBudget) {
    limiter->setMaxSendspeed(64 * 1024);
    limiter->wsaSendHook();
    constexpr int kThreads = 4;
    constexpr int kCalls = 32;
    constexpr int kChunk = 2048;
    // Fds can be neither copied nor moved, so the vector holds pointers and can still grow.
    std::vector<std::unique_ptr<Fds>> pairs;
    for (int i = 0; i < kThreads; ++i) {
        pairs.push_back(std::make_unique<Fds>());
        makeTcpPair(*pairs.back());
    }
    const auto before = marks();
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::vector<char> chunk(kChunk, char('0' + i));
            for (int c = 0; c < kCalls; ++c) {
                // 2048 bytes are less than the 6553-byte slice, so each call should go out whole.
                // The other ends are not read: 32 calls put 64 KiB into each connection, which the
                // socket buffers must hold or send() would block.
                if (::send(pairs[i]->a, chunk.data(), chunk.size(), MSG_NOSIGNAL) != kChunk)
                    ++failures[i];
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const auto after = marks();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // 4 threads with 32 calls of 2048 bytes make 262144 bytes; times 1000 and divided by 65536
    // that is the 4000 ms expected below.
    const uint64_t total = uint64_t(kThreads) * kCalls * kChunk;
    EXPECT_EQ(after.sent - before.sent, total);
    // 256 KiB at 64 KB/s: the waits of all threads together cover at least the 4 s budget.
    EXPECT_GE(after.slept - before.slept, int64_t(total * 1000 / (64 * 1024)));
}

// The fixture depends on this: its reset() and the test bodies must reach the same limiter every
// time, or settings would carry over from one test to the next.
TEST(KdLimitSpeedWrapper, HoldsOneLimiterForTheProcess) {
    kdlimitspeed* first = kdlimitspeed_wrapper::getInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kdlimitspeed_wrapper::getInstance(), first);
}

}  // namespace
