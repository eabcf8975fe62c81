#pragma once

#include <QString>

#include <mutex>

#include "kdtransfer/kdtransfer_global.h"

// The push server's subscribe address as a deployment setting: the application (or a test) sets
// it from any thread, and a running channel reads it on its own thread at every request.
class KDTRANSFER_EXPORT PushServerUrl {
public:
    explicit PushServerUrl(const QString& value) : m_value(value) {}
    PushServerUrl(const PushServerUrl&) = delete;
    PushServerUrl& operator=(const PushServerUrl&) = delete;

    PushServerUrl& operator=(const QString& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
        return *this;
    }
    QString value() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    operator QString() const { return value(); }

private:
    mutable std::mutex m_mutex;
    QString m_value;
};
