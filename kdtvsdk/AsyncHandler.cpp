#include "kdtvsdk/AsyncHandler.h"

#include <mutex>
#include <unordered_map>

namespace {

// The handlers that exist, by address, with their serial numbers. Kept for the life of the
// process (never destroyed), so that handlers destroyed late at exit still find it.
struct LiveHandlers {
    std::recursive_mutex mutex;
    struct Entry {
        AsyncHandler* handler;
        quint64 serial;
    };
    std::unordered_map<const QObject*, Entry> handlers;  // by their QObject address
    quint64 last = 0;
};

LiveHandlers& liveHandlers() {
    static LiveHandlers* live = new LiveHandlers;
    return *live;
}

}  // namespace

AsyncHandler::AsyncHandler(char* buffer) : QObject(nullptr), m_buffer(buffer) {
    LiveHandlers& live = liveHandlers();
    std::lock_guard<std::recursive_mutex> lock(live.mutex);
    m_serial = ++live.last;
    live.handlers[this] = {this, m_serial};
}

AsyncHandler::~AsyncHandler() {
    {
        LiveHandlers& live = liveHandlers();
        std::lock_guard<std::recursive_mutex> lock(live.mutex);
        live.handlers.erase(this);
    }
    m_buffer = nullptr;
    m_buffMaxSize = 0;
}

bool AsyncHandler::whileAlive(const QObject* object, quint64 serial,
                              const std::function<void(AsyncHandler*)>& fn) {
    LiveHandlers& live = liveHandlers();
    std::lock_guard<std::recursive_mutex> lock(live.mutex);
    const auto it = live.handlers.find(object);
    if (it == live.handlers.end() || it->second.serial != serial) {
        return false;
    }
    fn(it->second.handler);
    return true;
}

void AsyncHandler::onProgressNotify(qint64, qint64) {}

void AsyncHandler::onBodyWritten(qint64) {}

qint64 AsyncHandler::tuid() {
    return 0;
}

int AsyncHandler::cmd() {
    return -1;
}

char* AsyncHandler::getPostData() {
    return m_buffer;
}
