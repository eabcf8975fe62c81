#pragma once

// Error objects: a condition that stops (or disturbs) the sync, with the text the client shows
// while it lasts, polling on a timer until the condition has gone. Every object is made without
// a parent and deletes itself (deferred) once it solved, timed out or was given up.

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <string>

#include "kdsync/kdsync_global.h"

class KDSYNC_EXPORT CSyncErr : public QObject {
    Q_OBJECT
public:
    CSyncErr(int kind, const QString& message, int budgetMs, int intervalMs);
    ~CSyncErr() override;

    // Polls every |intervalMs| for at most |budgetMs| (0 or less: no limit).
    void startPolling(int budgetMs, int intervalMs);
    QString getMessage() const { return m_message; }
    bool isPolling() const { return m_timer.isActive(); }
    int pollInterval() const { return m_interval; }

    virtual bool isSolved();

signals:
    void solveTimeout();
    void solved();
    void canceled();

public slots:
    // Stops polling (emitting canceled) when it polls; nothing otherwise.
    void giveUp();
    void onTimeout();
    void terminate();

protected:
    int m_kind;
    QString m_message;
    QTimer m_timer;
    int m_budget;
    int m_interval;
};

// What a network error asks to find out whether the service is back.
class KDSYNC_EXPORT IRecoveryProbe {
public:
    virtual ~IRecoveryProbe();
    // The web base address of the API client and the push server's address.
    virtual QString webBaseUrl() = 0;
    virtual QString pushServerUrl() = 0;
    // One short blocking request each: the team-area list (command 3000) of the user (its
    // result: 0 when the service answered), and a push session request.
    virtual int probeWeb() = 0;
    virtual bool isPushAvailable() = 0;
};

// The probe of the process: the API client and the push channel, with short time-outs so that a
// half-open connection cannot hold the sync thread.
KDSYNC_EXPORT IRecoveryProbe& defaultRecoveryProbe();

// The service is unreachable; solved when the server of |url| answers again. A probe of the
// API that the service answers with a refused login (the token refresh it needed was refused:
// -73) ends the polling with loginRefused(): the service is back, but this session is over.
// (A refresh that the API client holds back because the previous one was too recent reads as a
// network failure; the polling goes on until a refresh is sent and answered.)
class KDSYNC_EXPORT CNetworkErr : public CSyncErr {
    Q_OBJECT
public:
    explicit CNetworkErr(const QString& url, IRecoveryProbe* probe = nullptr);
    bool isSolved() override;
    QString url() const { return m_url; }

signals:
    void loginRefused();

private:
    QString m_url;
    IRecoveryProbe* m_probe;
};

// Free bytes on the file system that holds a folder.
class KDSYNC_EXPORT FreeSpaceProvider {
public:
    virtual ~FreeSpaceProvider();
    // Bytes available to the user on the file system of |folder|; false when that cannot be told.
    virtual bool availableBytes(const QString& folder, qint64& bytes) = 0;
};

// statvfs: f_bavail * f_frsize.
class KDSYNC_EXPORT StatvfsFreeSpace : public FreeSpaceProvider {
public:
    bool availableBytes(const QString& folder, qint64& bytes) override;
};

// The provider of the process (statvfs until a test installs another; not owned, null restores).
KDSYNC_EXPORT FreeSpaceProvider& freeSpaceProvider();
KDSYNC_EXPORT void setFreeSpaceProvider(FreeSpaceProvider* provider);

// The local disk is too full for the next task; solved when |requiredBytes| are free on the
// disk of |folder|. A failed query is not taken as solved: the error keeps waiting.
class KDSYNC_EXPORT CSpaceLackErr : public CSyncErr {
    Q_OBJECT
public:
    CSpaceLackErr(const std::wstring& folder, qint64 requiredBytes, const QString& message);
    bool isSolved() override;
    qint64 requiredBytes() const { return m_required; }
    const std::wstring& folder() const { return m_folder; }

private:
    qint64 m_required;
    std::wstring m_folder;
};

// A failure that comes back however soon it is tried again (the service answered, with what the
// client cannot take); solved once |waitMs| have passed on the process's clock, when the sync
// starts again and tries once more.
class KDSYNC_EXPORT CRetryLaterErr : public CSyncErr {
    Q_OBJECT
public:
    CRetryLaterErr(const QString& message, int waitMs);
    bool isSolved() override;
    int waitMs() const { return m_wait; }

private:
    int m_wait;
    qint64 m_due;
};

// Another program holds a file; solved when the file is gone or can be opened for appending.
class KDSYNC_EXPORT CFileWriteLockErr : public CSyncErr {
    Q_OBJECT
public:
    explicit CFileWriteLockErr(const QString& path);
    bool isSolved() override;

private:
    QString m_path;
};
