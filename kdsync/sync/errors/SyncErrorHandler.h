#pragma once

// The one place where every failure of the sync engine ends: the sync thread's own failures, the
// task processor's and the push channel's alerts, each a result code, each mapped to one
// recovery (wait and restart, re-login, pause for an update, stop and restart the program, or an
// error object that polls until its cause has gone).

#include <QString>
#include <QtGlobal>
#include <string>

#include "kdsync/kdsync_global.h"

class CSyncErr;
class IRecoveryProbe;

// What the handler does to the sync thread. CKdSyncThread implements it.
class KDSYNC_EXPORT ISyncErrorHost {
public:
    virtual ~ISyncErrorHost();
    virtual void restartSync() = 0;
    virtual void resetStamps() = 0;
    virtual void enableTimers(bool on) = 0;
    virtual void pauseSync() = 0;
    // Timer off, then the processor's syncQuit(code); its result.
    virtual int quitSync(int code) = 0;
    // The processor's syncQuit(code) alone; its result.
    virtual int processorSyncQuit(int code) = 0;
    virtual void notifyQuitDone() = 0;
    // True when |spaceId| is a space of the user and an authenticated request confirms that its
    // server tree changed since it was last read.
    virtual bool confirmSpaceReset(qint64 spaceId) = 0;
    virtual void removeSpaceRecords(qint64 spaceId) = 0;
    virtual void rebootProcess() = 0;
    virtual std::wstring cacheDir() = 0;
    virtual QString webBaseUrl() = 0;
    virtual QString pushServerUrl() = 0;
    // A task found the sync folder no longer the recorded one (KD_SYNC_ROOT_LOST): by default
    // the next tick looks at the folder.
    virtual void syncRootNotRecorded() { enableTimers(true); }
    // What the network errors probe (null: the process's API client and push channel).
    virtual IRecoveryProbe* recoveryProbe() { return nullptr; }
    // Signals of the sync thread.
    virtual void reportError(CSyncErr* err) = 0;  // syncErrDetected(CSyncErr*)
    virtual void requestRelogin(int code) = 0;    // reloginSignal
    virtual void requestUpdate() = 0;             // updateAppSignal
};

// Where a code came from; the processor keeps working after some of its reports.
enum class ErrSource { SyncThread, Processor, PushChannel };

class KDSYNC_EXPORT SyncErrorHandler {
public:
    // The wait before a restart.
    static constexpr int kRetryDelayMs = 30000;
    // A reply too long to take is asked for again after kRetryDelayMs, then after twice as long
    // each time it is refused again, up to this wait.
    static constexpr int kLongestRetryDelayMs = 3600000;

    explicit SyncErrorHandler(ISyncErrorHost& host);

    // Handles |code|. |info| is a TaskErrorInfo for -14 (deleted here) and the push channel's
    // space parameter for -39 (a value, nothing to delete); null otherwise.
    void handle(int code, void* info, ErrSource source);

    // Process-wide: true once a space reset was acted on (a program restart follows).
    static bool spaceResetDone();

    // The server trees were read again: the next reply that is too long waits kRetryDelayMs.
    void resetRetryDelay() { m_tooLargeWaitMs = kRetryDelayMs; }
    // The wait after the next reply that is too long.
    int nextRetryDelayMs() const { return m_tooLargeWaitMs; }

private:
    void sleepThenRestart();

    ISyncErrorHost& m_host;
    // The push server failed while a transfer was being stopped: the stop's -43 is about the
    // push server, not the API.
    bool m_pushDownPending = false;
    int m_tooLargeWaitMs = kRetryDelayMs;
};
