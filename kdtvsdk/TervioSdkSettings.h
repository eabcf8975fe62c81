#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

#include "kdtvsdk/kdtvsdk_global.h"

// Deployment settings of the API client. The application (or a test) fills them before the
// first request; every request reads the values in force when it is built.
struct KDTVSDK_EXPORT TervioSdkSettings {
    // Host of the API origin and of the web origin, each "host" or "host:port" (no scheme, no
    // path). The defaults point at a devcloud started with its default ports on this machine.
    QString apiHost = QStringLiteral("127.0.0.1:18080");
    QString webHost = QStringLiteral("127.0.0.1:18081");
    // https is the default; plain http stays selectable.
    bool https = true;
    // OAuth client credentials of this program. Never logged.
    QString oauthClientId = QStringLiteral("tervio0desktop0linux");
    QString oauthClientSecret = QStringLiteral("d3v0c10ud0s3cr3t0f0r0t3rv10c11nt");
    // Extra trusted certificate authorities (PEM file), added to the system's trusted set.
    // Verification always stays on.
    QString caFile;
    // A request that moves no bytes for this long fails with -43.
    int transferTimeoutMs = 60000;
    // A blocking request that has not finished this long after it started fails with -43, however
    // steadily its bytes trickle in. Generous: a large tree reply on a slow line must still fit.
    int blockingDeadlineMs = 900000;
    // Longest reply body a blocking command request takes; a longer one fails with -84 as soon as
    // it grows past the limit, before it is held whole in memory.
    qint64 blockingReplyLimit = 128 * 1024 * 1024;
    // The same for the whole tree of one space (command 1), whose reply lists every folder and
    // file of the space. Sized for a space of 2,000,000 entries at 320 bytes each: a file entry's
    // keys, punctuation and numbers (ids of up to 16 digits, version, size, a 32-digit MD5) take
    // about 160 bytes, and a name of 24 characters written as \uXXXX escapes (a non-ASCII name)
    // 144 more. 2,000,000 x 320 = 640,000,000 bytes (610 MiB); the general limit above would
    // refuse a space of 860,000 plain ASCII entries of 156 bytes, or 420,000 escaped ones.
    static constexpr qint64 kTreeReplyEntries = 2000000;
    static constexpr qint64 kTreeReplyBytesPerEntry = 320;
    qint64 treeReplyLimit = kTreeReplyEntries * kTreeReplyBytesPerEntry;
};

// Replaces the settings. Returns false (and keeps the previous settings) when a host is empty or
// not a plain host[:port], the time-out, the deadline or a reply limit is not positive, or the
// CA file cannot be read.
KDTVSDK_EXPORT bool setTervioSdkSettings(const TervioSdkSettings& settings);

// A copy of the settings in force.
KDTVSDK_EXPORT TervioSdkSettings tervioSdkSettings();

// Switches between the https (true) and http (false) forms of the service addresses.
KDTVSDK_EXPORT void setTervioSdkHttps(bool https);

// Counts the changes of the settings; network managers drop their cached connections (which keep
// the TLS configuration they were opened with) when it moved.
KDTVSDK_EXPORT int tervioSdkSettingsGeneration();

// The transfer time-out of the settings in force (without a lock: read by every request).
KDTVSDK_EXPORT int tervioSdkTransferTimeoutMs();

// The certificates loaded from the CA file of the settings (empty without one).
KDTVSDK_EXPORT QList<QSslCertificate> tervioSdkExtraCaCertificates();

// While it lives, blocking requests built on the creating thread use |transferTimeoutMs| in place
// of the settings' time-out (for short probes on threads that must not wait long).
class KDTVSDK_EXPORT ScopedRequestTimeout {
public:
    explicit ScopedRequestTimeout(int transferTimeoutMs);
    ~ScopedRequestTimeout();
    ScopedRequestTimeout(const ScopedRequestTimeout&) = delete;
    ScopedRequestTimeout& operator=(const ScopedRequestTimeout&) = delete;

    // The time-out in force on this thread: the innermost scope's, else the settings' one.
    static int current();

private:
    int m_previous;
};
