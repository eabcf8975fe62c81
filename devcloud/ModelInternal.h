#pragma once

// Pieces shared by the files of the model (internal to devcloud): the lock of one operation and
// small helpers.

#include "Model.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace devcloud {

// Holds the model's lock for one operation; publishes the collected events after releasing it.
class Model::Txn {
public:
    explicit Txn(Model& model) : m_model(model), m_lock(model.m_mutex) {}
    ~Txn() {
        if (!m_model.m_statePath.empty())
            m_model.saveLocked();
        std::vector<Event> events;
        events.swap(m_model.m_events);
        Publisher publisher = m_model.m_publisher;
        m_lock.unlock();
        if (publisher)
            for (const Event& e : events)
                publisher(e.item, e.target);
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

private:
    Model& m_model;
    std::unique_lock<std::mutex> m_lock;
};

namespace modelinternal {

inline const char* const kErrChunk = "-120";

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline int64_t kbOf(int64_t bytes) {
    return (bytes + 1023) / 1024;
}

inline std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

inline bool sameLow32(int64_t a, int64_t b) {
    return static_cast<uint32_t>(a) == static_cast<uint32_t>(b);
}

inline std::string idText(int64_t id) {
    return std::to_string(id);
}

}  // namespace modelinternal
}  // namespace devcloud
