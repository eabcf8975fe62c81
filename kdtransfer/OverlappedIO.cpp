#include "kdtransfer/OverlappedIO.h"

#include <QFile>

#include "kdtransfer/TransferAssistant.h"

CIOAccessor::CIOAccessor() : QObject(nullptr), m_closeSem(0) {
    qRegisterMetaType<CChunkTask*>("CChunkTask*");
}

CIOAccessor::~CIOAccessor() {
    stopLoop();
    m_file.close();
}

bool CIOAccessor::openFile(const QString& path, int mode, qint64 size) {
    if (mode != UploadSource && mode != DownloadTarget) {
        return false;
    }
    bool ok = false;
    runInIoThread([&]() {
        m_file.close();
        if (mode == UploadSource) {
            // Other programs keep full access to the file: Linux has no share modes.
            ok = m_file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                             kdfs::OpenSequential | kdfs::OpenNoFollow);
            return;
        }
        if (!m_file.open(path, kdfs::AccessWrite, kdfs::Disposition::OpenAlways, kdfs::OpenUnderSyncRoot)) {
            return;
        }
        // The target gets its final length before any chunk lands in it.
        if (size < 0 || !m_file.setLength(size)) {
            m_file.close();
            return;
        }
        ok = true;
    });
    return ok;
}

void CIOAccessor::closeFile() {
    runInIoThread([this]() { m_file.close(); });
}

void CIOAccessor::requestClose() {
    Request r;
    r.kind = Close;
    post(std::move(r));
}

bool CIOAccessor::readChunkAsync(CChunkTask& slot) {
    if (!slot.buffer() || !slot.chunk()) {
        return false;
    }
    submitRead(&slot, slot.buffer() + CChunkTask::kDataOffset, slot.chunk()->offset, slot.chunk()->size,
               slot.ticket());
    return true;
}

bool CIOAccessor::writeChunkAsync(CChunkTask& slot) {
    if (!slot.buffer() || !slot.chunk()) {
        return false;
    }
    submitWrite(&slot, slot.buffer(), slot.chunk()->offset, slot.chunk()->size, slot.ticket());
    return true;
}

void CIOAccessor::submitRead(CChunkTask* slot, char* buffer, qint64 offset, qint64 length, quint64 ticket) {
    Request r;
    r.kind = Read;
    r.slot = slot;
    r.buffer = buffer;
    r.offset = offset;
    r.length = length;
    r.ticket = ticket;
    post(std::move(r));
}

void CIOAccessor::submitWrite(CChunkTask* slot, const char* buffer, qint64 offset, qint64 length,
                              quint64 ticket) {
    Request r;
    r.kind = Write;
    r.slot = slot;
    r.buffer = const_cast<char*>(buffer);
    r.offset = offset;
    r.length = length;
    r.ticket = ticket;
    post(std::move(r));
}

void CIOAccessor::stopLoop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    Request r;
    r.kind = Leave;
    m_queue.push_back(std::move(r));
    m_wake.notify_one();
}

bool CIOAccessor::isLoopRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void CIOAccessor::post(Request request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped || m_running) {
            // Behind a Leave only closes and calls are still handled (by the loop's last drain).
            m_queue.push_back(std::move(request));
            m_wake.notify_one();
            return;
        }
    }
    // No loop will take it any more; answer what waits for an answer.
    if (request.kind == Close) {
        closeAndRelease();
    }
}

void CIOAccessor::waitClosed() {
    m_closeSem.acquire();
    // The semaphore is Qt's, whose hand-off ThreadSanitizer cannot see.
    kdthread::takeOver(&m_closeSem);
}

void CIOAccessor::closeAndRelease() {
    m_file.close();
    kdthread::handOff(&m_closeSem);
    m_closeSem.release();
}

void CIOAccessor::runInIoThread(const std::function<void()>& fn) {
    kdthread::Completion done;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With nothing queued and nothing in hand nobody else touches the file (the I/O thread
        // waits for this lock before it takes the next request): run it here, as a thread
        // switch there and back would cost more than the call.
        if (m_queue.empty() && !m_busy) {
            fn();
            return;
        }
        if (m_running || !m_stopped) {
            Request r;
            r.kind = Call;
            r.call = fn;
            r.done = &done;
            m_queue.push_back(std::move(r));
            m_wake.notify_one();
            queued = true;
        }
    }
    if (queued) {
        done.wait();
    } else {
        fn();
    }
}

void CIOAccessor::start() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = true;
    }
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            kdthread::wait(m_wake, lock, [this]() { return !m_queue.empty(); });
            request = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = request.kind != Leave;
        }
        if (request.kind == Leave) {
            break;
        }
        handle(request);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
    }
    std::deque<Request> rest;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        rest.swap(m_queue);
    }
    // Closes and calls queued behind the Leave still get their answer; reads and writes are dropped.
    for (Request& r : rest) {
        if (r.kind == Call || r.kind == Close) {
            handle(r);
        }
    }
}

void CIOAccessor::handle(Request& request) {
    switch (request.kind) {
        case Read: {
            const kdfs::IoResult r =
                request.length >= 0
                    ? m_file.readAt(request.buffer, static_cast<size_t>(request.length), request.offset)
                    : kdfs::IoResult{-1, EINVAL};
            if (r.bytes == request.length) {
                emit readFinishSignal(request.slot, request.ticket);
            } else {
                emit asyncReadErrorSignal(request.slot, request.ticket);
            }
            break;
        }
        case Write: {
            const kdfs::IoResult r =
                request.length >= 0
                    ? m_file.writeAt(request.buffer, static_cast<size_t>(request.length), request.offset)
                    : kdfs::IoResult{-1, EINVAL};
            if (r.bytes == request.length) {
                emit writeFinishSignal(request.slot, request.ticket);
            } else {
                emit asyncReadErrorSignal(request.slot, request.ticket);
            }
            break;
        }
        case Close:
            closeAndRelease();
            break;
        case Call:
            request.call();
            request.done->finish();
            break;
        case Leave:
            break;
    }
}
