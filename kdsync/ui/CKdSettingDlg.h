#pragma once

// The preferences window of a logged-in user: general switches, the account, proxy and speed
// limits, the sync folder (move and selective sync) and the screen-show hot key. It edits the
// core's two settings records only when OK or Apply succeed, after every value was checked.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <memory>

#include "kddb/DbRecords.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/kdsync_global.h"
#include "kdsync/ui/CCopyThreadHandler.h"
#include "kdsync/ui/LocalDisk.h"

class IDBAccessor;
class MySaveBehaviorHandler;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class UiPrompter;
namespace kdsys {
class ProxySource;
}

// The process-wide speed limiter as the preferences use it.
class KDSYNC_EXPORT SpeedLimiter {
public:
    virtual ~SpeedLimiter();
    // Throttles sending and receiving to the given bytes per second.
    virtual void install(int sendBytesPerSecond, int recvBytesPerSecond) = 0;
    virtual void remove() = 0;
};

// kdlimitspeed_wrapper's limiter.
class KDSYNC_EXPORT ProcessSpeedLimiter : public SpeedLimiter {
public:
    void install(int sendBytesPerSecond, int recvBytesPerSecond) override;
    void remove() override;
};

// What the preferences use outside themselves; tests replace each.
struct KDSYNC_EXPORT SettingDlgServices {
    IDBAccessor* db = nullptr;                        // the user's database (null: process-wide)
    UiPrompter* prompter = nullptr;                   // null: Qt's boxes
    SpeedLimiter* limiter = nullptr;                  // null: the process-wide limiter
    const kdsys::ProxySource* proxySource = nullptr;  // null: the proxy variables
    FixedDiskPredicate fixedDisk;                     // empty: isFixedLocalDisk
    std::function<QString()> computerName;            // empty: getComupterName
};

class KDSYNC_EXPORT CKdSettingDlg : public QDialog {
    Q_OBJECT
public:
    // The largest speed limit in KB/s: its byte value still fits the limiter's 32-bit number.
    static constexpr int kMaxSpeedKb = 2097151;

    using Services = SettingDlgServices;

    // |settings| and |user| are the core's records, |userInfo| the logged-in user's record; none
    // is owned, all outlive the dialog.
    CKdSettingDlg(QWidget* parent, GlobalSettingInfo* settings, UserSettingInfo* user,
                  LoginUserRecord* userInfo, const Services& services = Services());
    ~CKdSettingDlg() override;

    // 0 when every value was valid and has been taken into the records and applied; -1 after a
    // warning (nothing taken).
    int applyChanges();
    // The hot-key text the editor holds (taken into the record by OK or Apply).
    QString editedHotKey() const { return m_hotKey; }

    // Fault hooks of the sync-folder move, for tests.
    void setMoveHooks(const CCopyThreadHandler::Hooks& hooks) { m_moveHooks = hooks; }
    QString newRootDir() const { return m_newRootDir; }
    bool isWaitingForSyncStop() const { return m_waitingForSyncStop; }
    // While the sync thread is being stopped for a move the window stays open.
    void reject() override;

    QTabWidget* tabs() const { return m_tabs; }
    QCheckBox* autoLaunchChk() const { return m_autoLaunch; }
    QCheckBox* desktopNotify() const { return m_desktopNotify; }
    QCheckBox* httpsProtect() const { return m_https; }
    QLabel* hostName() const { return m_hostName; }
    QLabel* accountLabel() const { return m_account; }
    QLabel* accountName() const { return m_accountName; }
    QPushButton* unlinkButton() const { return m_unlink; }
    QCheckBox* restrictSpeed() const { return m_restrictSpeed; }
    QLineEdit* maxUploadSpeed() const { return m_maxUpload; }
    QLineEdit* maxDownloadSpeed() const { return m_maxDownload; }
    QCheckBox* isProxy() const { return m_isProxy; }
    QComboBox* proxyType() const { return m_proxyType; }
    QLineEdit* proxyIP() const { return m_proxyIP; }
    QLineEdit* proxyPort() const { return m_proxyPort; }
    QLineEdit* proxyUser() const { return m_proxyUser; }
    QLineEdit* proxyPassword() const { return m_proxyPassword; }
    QLineEdit* curSyncPath() const { return m_curSyncPath; }
    QPushButton* moveSyncPathBtn() const { return m_moveSyncPath; }
    QPushButton* selectSyncPathsBtn() const { return m_selectSyncPaths; }
    QLineEdit* shortCutEdit() const { return m_shortCut; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* applyButton() const { return m_apply; }

signals:
    void finishSettingSignal();
    void saveGlobalSetInfo();
    void speedLimitChanged();
    void selectSyncPathsChanged();
    void startMovingRootDirSignal();
    void moveRootDirSucceedSignal(QString oldRoot, QString newRoot);
    void moveRootDirFailedSignal();
    void logoffSignal();

public slots:
    void onOK();
    void onCancel();
    void onApply();
    void onRestoreSetting();
    void setProxyEnable();
    void setLimitSpeedEnable();
    void enableProxy(bool on);
    void enableLimitSpeed(bool on);
    void ProxyEnableByType(int type);
    void setApplyEnable(bool);
    void setApplyEnable(int);
    void setApplyEnable(const QString&);
    void moveSyncPath();
    void selectSyncPaths();
    void onUserCancel();
    void readyForMovingRootDirSlot();
    void logOffSlot();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildForm();
    void loadValues();
    // applyChanges, then the user record saved; false (after a warning) when either failed.
    bool applyAndSave();
    QString proxyHostText() const;
    void enableApply() { setApplyEnable(true); }
    // The sync-folder move (CKdSettingDlgMove.cpp).
    bool chooseNewRootDir();
    // Moves the sync folder on a worker thread behind a modal progress window (cancel included).
    CCopyThreadHandler::Result copyRootDirTree(const QString& oldRoot, const QString& newRoot);

    GlobalSettingInfo* m_settings;
    UserSettingInfo* m_user;
    LoginUserRecord* m_userInfo;
    Services m_services;
    std::unique_ptr<UiPrompter> m_ownPrompter;
    std::unique_ptr<SpeedLimiter> m_ownLimiter;
    UiPrompter* m_prompter;
    SpeedLimiter* m_limiter;
    QString m_hotKey;
    std::atomic<bool> m_cancelCopy{false};
    QString m_oldRootDir;
    QString m_newRootDir;
    bool m_waitingForSyncStop = false;
    CCopyThreadHandler::Hooks m_moveHooks;
    CCopyThreadHandler* m_mover = nullptr;
    boost::shared_ptr<MySaveBehaviorHandler> m_behaviorHandler;

    QTabWidget* m_tabs;
    QCheckBox* m_autoLaunch;
    QCheckBox* m_desktopNotify;
    QCheckBox* m_https;
    QLabel* m_hostName;
    QLabel* m_account;
    QLabel* m_accountName;
    QPushButton* m_unlink;
    QCheckBox* m_restrictSpeed;
    QLabel* m_uploadLabel;
    QLabel* m_downloadLabel;
    QLabel* m_uploadUnit;
    QLabel* m_downloadUnit;
    QLineEdit* m_maxUpload;
    QLineEdit* m_maxDownload;
    QCheckBox* m_isProxy;
    QLabel* m_typeLabel;
    QComboBox* m_proxyType;
    QLabel* m_hostLabel;
    QLineEdit* m_proxyIP;
    QLabel* m_portLabel;
    QLineEdit* m_proxyPort;
    QLabel* m_userLabel;
    QLineEdit* m_proxyUser;
    QLabel* m_passwordLabel;
    QLineEdit* m_proxyPassword;
    QLineEdit* m_curSyncPath;
    QPushButton* m_moveSyncPath;
    QPushButton* m_selectSyncPaths;
    QLineEdit* m_shortCut;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    QPushButton* m_apply;
};
