/*
 * Runs one screen stream at a time: start() opens the source and the encoder, paces the grabs,
 * hands over each picture and closes, blocking its thread's event loop until then. The owner
 * therefore calls setUrl() and setRunning() directly, and they share the address, the running flag
 * and a condition variable with the worker through m_mutex. Both must be set before start() is
 * triggered, because a cleared flag ends the stream at once. The outcome comes back as signals.
 */
#include "kdMediaShowThread.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ArrowCursor.h"
#include "X11ScreenSource.h"
#include "internal/IStreamEncoder.h"
#include "platform/base/SignalStack.h"

namespace {

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct kdMediaShowThread::MediaStreamContext {
    std::unique_ptr<ScreenSource> source;
    std::unique_ptr<IStreamEncoder> encoder;
};

kdMediaShowThread::kdMediaShowThread(ScreenSourceFactory sources, QObject* parent)
    : QObject(parent), m_sources(sources ? std::move(sources) : x11ScreenSourceFactory()) {}

kdMediaShowThread::~kdMediaShowThread() = default;

kdMediaShowThread* kdMediaShowThread::startInThread(QThread& thread, ScreenSourceFactory sources) {
    auto* worker = new kdMediaShowThread(std::move(sources));
    // Qt refuses to move an object that has a parent, so the worker is made without one and frees
    // itself through deleteLater.
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    kdsys::giveSignalStack(thread);
    thread.start();
    return worker;
}

bool kdMediaShowThread::endThread(QThread& thread, kdMediaShowThread* worker) {
    // The flag goes first, since quit() only takes effect once start() has returned to the event
    // loop. After a true result the worker is deleted.
    worker->setRunning(false);
    thread.quit();
    // The stream closes within a frame; a server that does not answer is cut off by the bound.
    return thread.wait(10000);
}

QString kdMediaShowThread::failureText() {
    return QStringLiteral("无法成功连接云演示服务，请重试");
}

void kdMediaShowThread::setUrl(const QString& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_address = address.toStdString();
}

void kdMediaShowThread::setRunning(bool running) {
    {
        // Without the lock, the change could fall between the waiter's check of the flag and its
        // sleep, and the notification would be lost.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = running;
    }
    m_runningChanged.notify_all();
}

bool kdMediaShowThread::waitRunning(int64_t deadlineMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs - monotonicMs());
    m_runningChanged.wait_until(lock, deadline, [this] { return !m_running; });
    return m_running;
}

void kdMediaShowThread::start() {
    MediaStreamContext s;
    // Lets the encoder abort a blocked connection when the flag is cleared. It is reset before
    // closing, so that the trailer still goes out.
    m_opening = true;
    const bool opened = openStream(s);
    m_opening = false;
    if (!opened) {
        closeStream(s);
        emit mediaShowReturnSignal(kOpenFailed, failureText());
        return;
    }
    emit mediaTransferStartedSignal();
    const bool grabsWorked = captureLoop(s, 10);
    closeStream(s);
    if (!grabsWorked) {
        setRunning(false);
        emit mediaShowReturnSignal(kGrabFailed, failureText());
    }
}

bool kdMediaShowThread::openStream(MediaStreamContext& s) {
    std::string address;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        address = m_address;
    }
    s.source = m_sources();
    int width = 0;
    int height = 0;
    if (!s.source || !s.source->size(width, height)) {
        std::fputs("Could not read the screen\n", stderr);
        return false;
    }
    // 4:2:0 pictures have even sizes.
    width &= ~1;
    // Clearing the lowest bit rounds down, 1367x769 to 1366x768. Grabs keep their full size and
    // encode() scales them.
    height &= ~1;
    if (width < 2 || height < 2)
        return false;

    // The encoder's module is loaded on the first stream only; without it the stream cannot open.
    s.encoder = mediaenc::createStreamEncoder();
    if (!s.encoder || !s.encoder->open(address, width, height, m_running, m_opening))
        return false;
    // The server takes a moment to set up the stream before the first pictures.
    waitRunning(monotonicMs() + 1000);
    return true;
}

bool kdMediaShowThread::captureLoop(MediaStreamContext& s, int framesPerSecond) {
    const int interval = 1000 / framesPerSecond;
    const int64_t begin = monotonicMs();
    // One interval back, so the first grab is due immediately.
    int64_t last = begin - interval;
    ScreenGrab grab;
    while (m_running) {
        if (!waitRunning(last + interval))
            break;
        // Counts from the actual grab, so delays are not made up in a burst: after a grab at 0
        // that takes 130 ms, the next comes at 130 and the one after at 230.
        last = monotonicMs();
        if (!s.source->grab(grab) || grab.width <= 0 || grab.height <= 0 || !grab.pixels ||
            grab.stride < grab.width * 4)
            return false;
        if (grab.pointerOnScreen)
            arrowcursor::draw(grab.pixels, grab.width, grab.height, grab.stride, grab.pointerX,
                              grab.pointerY);
        s.encoder->encode(grab.pixels, grab.width, grab.height, grab.stride, last - begin);
    }
    return true;
}

void kdMediaShowThread::closeStream(MediaStreamContext& s) {
    if (s.encoder)
        s.encoder->close();
}
