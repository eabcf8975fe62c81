#pragma once

// The network-disk share manager. While a user is logged in it keeps the user's personal and
// group shares of the service's share server connected to drive letters of the network-drive
// layer (kdutils/NetDrives.h): it asks the service for the network-disk plug-in and the share
// password, maps the shares with the account and that password, watches whether the share
// server can be reached at all, retries failures on a bounded schedule and tells the core what
// the tray's "云硬盘" sub-menu shows.
//
// The object is moved to a thread of its own (the plug-in thread); its slots run there. The
// operations the GUI thread calls (setSmbAccount, openPersonalDrive, openGroupDrive,
// disconnectAllDrives, the state accessors) are carried out on that thread, so the fields are
// only ever touched by one thread. Every wait has a time limit and can be replaced in tests.
//
// The share password is a secret: it is never logged, never put on a command line and only
// handed to the network-drive layer. Only the client's own mappings (connections of the personal
// or the group share) are ever disconnected; other connections to the same server stay.

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "kdsync/core/tray/TrayTypes.h"
#include "kdsync/kdsync_global.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdtvsdk/TvRecords.h"
#include "platform/log/kdSecrets.h"

class CGetPluginInfoAsyncHandler;
class CGetSinglePluginfoAsyncHandler;
class IDBAccessor;

struct KDSYNC_EXPORT PluginManageOptions {
    // The two share paths ("\\server\share"); empty: the service table's personal and group
    // shares.
    QString personalShare;
    QString groupShare;
    // The reachability probe: a TCP connection to this host and port; empty host: the share
    // server of the service table.
    QString probeHost;
    int probePort = 445;
    int probeTimeoutMs = 3000;
    // The pause of the retry schedule and the pauses after disconnecting; empty: a local event
    // loop of that many milliseconds.
    std::function<void(int ms)> wait;
    // The long pause after many failures.
    int retryTimerMs = 600000;
    // Opens a share in the file manager; empty: "xdg-open smb://server/share".
    std::function<bool(const QString& share)> openShare;
    // Where the plug-in record is kept; null: the sync engine's database (none: not kept).
    IDBAccessor* db = nullptr;
};

class KDSYNC_EXPORT kdPluginManage : public QObject {
    Q_OBJECT
public:
    static constexpr int kRetryPauseMs = 5000;
    static constexpr int kPasswordChangePauseMs = 3000;
    static constexpr int kSecondMappingPauseMs = 2000;
    static constexpr int kRetriesBeforeTimer = 60;
    // The results of the network-drive layer that the manager tells apart.
    static constexpr int kBusy = 5;
    static constexpr int kNoSuchConnection = 2250;
    static constexpr int kNoSuchResource = 20111;

    explicit kdPluginManage(const PluginManageOptions& options = PluginManageOptions(),
                            QObject* parent = nullptr);
    ~kdPluginManage() override;

    // "\\server\share" of a share address "smb://server/share" (the service table's form); a
    // "\\..." path is kept. Empty when |address| is neither.
    static QString uncPath(const QString& address);

    // ---- called from the GUI thread (carried out on the manager's thread) ----
    void setSmbAccount(const QString& account);
    bool openPersonalDrive();
    bool openGroupDrive();
    void disconnectAllDrives();
    // At a log-off while no manager runs: the client's drives that an earlier run left connected
    // are disconnected (the shares of |options| as the constructor takes them).
    static void disconnectLeftDrives(const PluginManageOptions& options);
    // Before the thread ends: no further cycle (the retry timer stopped).
    void stop();
    QString personalDrive();
    QString groupDrive();
    bool isHostReachable();

    // ---- the manager's own thread ----
    // The retry schedule after a result |code| (0: success resets it).
    void retryAfterFailure(int code);
    int failureCount() const { return m_failures; }
    QTimer& retryTimer() { return m_retryTimer; }

signals:
    void UpdateTraySubMenuSignal(traySubMenuUpdate state);
    void statusMessageReport(QString text, StatusMsgType type = StatusMsgInformation);
    void retryAtOnceSignal();
    // A request found the login expired for good (the token refresh failed): the core logs in
    // again instead of retrying.
    void reloginSignal(int code);

public slots:
    void getPluginComeBackSlot(int result);
    void getSinglePluginfoComeBackSlot(int result);
    void onGetPluginSlot();
    void onCheckSMBHostReachableSlot();

private:
    static void disconnectShares(const QString& personalShare, const QString& groupShare);
    void adoptConnectedDrives();
    bool chooseDriveLetter(QString& letter);
    int connectSmbLoop(const QString& share, const QString& letter);
    void cancleAllPreSmbConnected();
    void updateTraySubMenu();
    void checkMappedDrives();
    void pause(int ms);
    bool openShare(const QString& share);
    // Runs |fn| on the manager's thread and waits for it.
    void onOwnThread(const std::function<void()>& fn);
    IDBAccessor* db() const;

    // A request on its way with the record its handler writes; the record lives exactly as long
    // as the handler, and the manager takes it over on the answer.
    struct PluginRequest;
    struct PasswordRequest;

    PluginManageOptions m_options;
    QString m_personalShare;
    QString m_groupShare;
    std::unique_ptr<PluginRequest> m_spPluginHandler;
    std::unique_ptr<PasswordRequest> m_spSinglePluginHandler;
    PlugInfo m_plugInfo;
    QString m_personalDrive;
    QString m_groupDrive;
    QString m_smbPassword;
    // Keeps the share password out of the log and the feedback while it is known.
    kdLog::SecretHolder m_heldSmbPassword;
    QString m_smbUser;
    QTimer m_retryTimer;
    bool m_hostReachable = true;
    // Guards against nested runs inside a pause.
    bool m_probing = false;
    bool m_connecting = false;
    int m_failures = 0;
    bool m_passwordKnown = false;
    QString m_rememberedPassword;
};
