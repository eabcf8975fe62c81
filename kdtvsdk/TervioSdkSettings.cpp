/*
 * Keeps one process-wide set of client settings in a store guarded by a mutex. A replacement is
 * checked and its certificates loaded first; then settings, certificates, time-out and generation
 * change under one lock. The time-out and the generation are atomics, so their readers skip the
 * lock. A thread-local value lets a scope override the time-out for its own thread.
 */
#include "kdtvsdk/TervioSdkSettings.h"

#include <QUrl>
#include <atomic>
#include <mutex>

namespace {

struct SettingsStore {
    std::mutex mutex;
    TervioSdkSettings settings;
    QList<QSslCertificate> caCertificates;
    std::atomic<int> generation{0};
    // The settings' transfer time-out, read by every request without the lock.
    std::atomic<int> transferTimeoutMs{TervioSdkSettings().transferTimeoutMs};
};

SettingsStore& store() {
    static SettingsStore s;
    return s;
}

bool isPlainHost(const QString& host) {
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || host.contains(QLatin1Char('@')) ||
        host.contains(QLatin1Char('?')) || host.contains(QLatin1Char('#'))) {
        return false;
    }
    const QUrl url(QStringLiteral("http://") + host + QStringLiteral("/"), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

}  // namespace

bool setTervioSdkSettings(const TervioSdkSettings& settings) {
    if (!isPlainHost(settings.apiHost) || !isPlainHost(settings.webHost) || settings.transferTimeoutMs <= 0 ||
        settings.blockingDeadlineMs <= 0 || settings.blockingReplyLimit <= 0 ||
        settings.treeReplyLimit <= 0) {
        return false;
    }
    QList<QSslCertificate> certificates;
    // Loaded before the lock is taken, so file reading holds up no reader and a failure leaves the
    // store unchanged.
    if (!settings.caFile.isEmpty()) {
        certificates = QSslCertificate::fromPath(settings.caFile, QSsl::Pem,
                                                 QSslCertificate::PatternSyntax::FixedString);
        if (certificates.isEmpty()) {
            return false;
        }
    }
    SettingsStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = settings;
    s.caCertificates = certificates;
    s.transferTimeoutMs = settings.transferTimeoutMs;
    ++s.generation;
    return true;
}

TervioSdkSettings tervioSdkSettings() {
    SettingsStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings;
}

void setTervioSdkHttps(bool https) {
    SettingsStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings.https = https;
    // The count rises even when the flag already had this value.
    ++s.generation;
}

int tervioSdkSettingsGeneration() {
    return store().generation.load();
}

int tervioSdkTransferTimeoutMs() {
    return store().transferTimeoutMs.load();
}

QList<QSslCertificate> tervioSdkExtraCaCertificates() {
    SettingsStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.caCertificates;
}

namespace {
thread_local int t_requestTimeoutMs = 0;
}

ScopedRequestTimeout::ScopedRequestTimeout(int transferTimeoutMs) : m_previous(t_requestTimeoutMs) {
    // Zero or a negative value keeps the enclosing scope's time-out: 0 inside a scope of 5000
    // stays 5000.
    t_requestTimeoutMs = transferTimeoutMs > 0 ? transferTimeoutMs : m_previous;
}

ScopedRequestTimeout::~ScopedRequestTimeout() {
    // Nested scopes must end in reverse order, on the thread that created them.
    t_requestTimeoutMs = m_previous;
}

int ScopedRequestTimeout::current() {
    return t_requestTimeoutMs > 0 ? t_requestTimeoutMs : tervioSdkTransferTimeoutMs();
}
