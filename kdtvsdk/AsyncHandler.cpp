#include "kdtvsdk/AsyncHandler.h"

#include <mutex>
#include <unordered_map>

namespace {

// The handlers that exist, by address, with their serial numbers. Kept for the life of the
// process (never destroyed), so that handlers destroyed late at exit still find it.
struct LiveHandlers {
    std::recursive_mutex mutex;
    std::unordered_map<const QObject*, AsyncHandler*> handlers;  // by their QObject address
    std::unordered_map<const QObject*, quint64> serials;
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
    live.serials[this] = m_serial;
    live.handlers[this] = this;
}

AsyncHandler::~AsyncHandler() {
    {
        LiveHandlers& live = liveHandlers();
        std::lock_guard<std::recursive_mutex> lock(live.mutex);
        live.serials.erase(this);
        live.handlers.erase(this);
    }
    m_buffer = nullptr;
    m_buffMaxSize = 0;
}

bool AsyncHandler::whileAlive(const QObject* object, quint64 serial,
                              const std::function<void(AsyncHandler*)>& fn) {
    LiveHandlers& live = liveHandlers();
    std::lock_guard<std::recursive_mutex> lock(live.mutex);
    const auto it = live.serials.find(object);
    if (it == live.serials.end() || it->second != serial) {
        return false;
    }
    fn(live.handlers.at(object));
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
