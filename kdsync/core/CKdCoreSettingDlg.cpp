// The preferences dialog and the about box of the application object, and the help centre.

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QKeySequence>
#include <QUrl>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/CKdMainWindow.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/settings/SettingEffects.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/screenshare/VNCControler.h"
#include "kdsync/ui/CKdSettingDlg.h"
#include "kdsync/ui/kdaboutterviodlg.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/log/kdLog.h"
#include "platform/sys/BrowserLauncher.h"

namespace {

void logLine(int priority, const QString& text) {
    kdLog::logText("kdsync", priority, text);
}

}  // namespace

void CKdCore::initSettingDlgAfterLogin() {
    if (m_settingDlg) {
        closeSettingDlg();
    }
    SettingDlgServices services = m_options.settingDlg;
    if (!services.db) {
        services.db = db();
    }
    if (!services.prompter) {
        services.prompter = &prompter();
    }
    CKdSettingDlg* dlg = new CKdSettingDlg(m_mainWindow, &m_global, &m_user, &m_loginRecord, services);
    dlg->setModal(false);
    m_settingDlg = dlg;
    CKdSyncThread* worker = &m_syncWorker;
    connect(dlg, &QDialog::accepted, this, &CKdCore::finishSetting);
    connect(dlg, &CKdSettingDlg::saveGlobalSetInfo, this, &CKdCore::setGlobalSetting);
    connect(dlg, &QDialog::rejected, this, &CKdCore::closeSettingDlg);
    connect(dlg, &CKdSettingDlg::speedLimitChanged, worker, &CKdSyncThread::speedLimitChanged);
    connect(dlg, &CKdSettingDlg::startMovingRootDirSignal, worker, &CKdSyncThread::quitSyncSlot);
    connect(dlg, &CKdSettingDlg::moveRootDirSucceedSignal, worker, &CKdSyncThread::moveRootDirSucceedSlot);
    connect(dlg, &CKdSettingDlg::moveRootDirFailedSignal, worker, &CKdSyncThread::moveRootDirFailedSlot);
    connect(dlg, &CKdSettingDlg::selectSyncPathsChanged, worker, &CKdSyncThread::onSelectSyncPathsChanged);
    connect(dlg, &CKdSettingDlg::logoffSignal, this, &CKdCore::relogoff);
    // The worker has stopped syncing and waits here until the dialog has moved the sync folder.
    disconnect(m_quitDoneConnection);
    m_quitDoneConnection = connect(
        worker, &CKdSyncThread::quitDoneSignal, dlg,
        [this, dlg]() {
            ++m_rootDirMoveDepth;
            dlg->readyForMovingRootDirSlot();
            --m_rootDirMoveDepth;
            if (m_rootDirMoveDepth == 0 && m_closeAfterMove) {
                m_closeAfterMove = false;
                QMetaObject::invokeMethod(
                    this, [this]() { closeLoginFinshThread(); }, Qt::QueuedConnection);
            }
        },
        Qt::BlockingQueuedConnection);
}

bool CKdCore::releaseSyncThreadFromSettingDlg() {
    if (m_rootDirMoveDepth > 0) {
        // The move is under way further up this thread's stack: it is cancelled, and the worker
        // goes on once it has returned.
        if (m_settingDlg) {
            m_settingDlg->onUserCancel();
        }
        m_closeAfterMove = true;
        return false;
    }
    // No later quit-done call can reach the dialog, and one already queued is dropped (which lets
    // the waiting worker go on without a move).
    disconnect(m_quitDoneConnection);
    m_quitDoneConnection = QMetaObject::Connection();
    if (m_settingDlg) {
        QCoreApplication::removePostedEvents(m_settingDlg, QEvent::MetaCall);
    }
    return true;
}

void CKdCore::config() {
    if (!m_settingDlg) {
        initSettingDlgAfterLogin();
    }
    if (!m_settingDlg->isVisible()) {
        m_settingDlg->show();
    }
    m_settingDlg->raise();
    m_settingDlg->activateWindow();
}

void CKdCore::applyAutoRunChoice() {
    if (!kdsettings::applyAutoRun(m_global.isAutoRun)) {
        logLine(kdLog::KD_ERROR, QStringLiteral("写入开机自动运行设置失败"));
    }
}

void CKdCore::finishSetting() {
    const int g = m_settings.saveGlobalSettingInfo(m_global);
    const int u = m_settings.saveUserSettingInfo(m_user);
    if (g != 0 || u != 0) {
        logLine(kdLog::KD_ERROR, QStringLiteral("保存设置失败：%1 %2").arg(g).arg(u));
    }
    closeSettingDlg();
}

void CKdCore::setGlobalSetting() {
    // Apply and OK alike: the choice takes effect as soon as it is stored.
    applyAutoRunChoice();
    const int r = m_settings.setGlobalSetting(m_global, [this]() { VNCHotKeyChanged(); });
    if (r != 0) {
        logLine(kdLog::KD_ERROR, QStringLiteral("保存全局设置失败：%1").arg(r));
    }
}

void CKdCore::closeSettingDlg() {
    // The dialog may still be emitting the signal that brought us here: it goes once control is
    // back in the event loop.
    if (CKdSettingDlg* dlg = m_settingDlg) {
        m_settingDlg = nullptr;
        dlg->hide();
        dlg->deleteLater();
    }
}

void CKdCore::VNCHotKeyChanged() {
    if (m_screenShare) {
        m_screenShare->registerHotKey();
    }
    if (QAction* entry = m_tray ? m_tray->action(CoreTray::ActMediaShow) : nullptr) {
        entry->setShortcut(QKeySequence::fromString(hotKeyText()));
    }
}

void CKdCore::aboutTervioInfo() {
    if (!m_aboutDlg) {
        const kdaddr::ServiceAddressTable addresses = kdaddr::serviceAddresses();
        m_aboutDlg =
            new kdaboutterviodlg(QUrl(addresses.webBaseUrl()), QUrl(addresses.termsUrl()), m_mainWindow);
    }
    m_aboutDlg->showAndRaise();
}

void CKdCore::helpCenter() {
    const QString url = kdaddr::serviceAddresses().helpCenterUrl();
    // Only the service's own pages go to the browser.
    if (!TervioAPI::isServiceWebUrl(url) || !kdsys::isOpenableWebUrl(url)) {
        logLine(kdLog::KD_WARN, QStringLiteral("帮助中心地址不可用"));
        return;
    }
    if (!kdsys::browserLauncher().openUrl(url)) {
        logLine(kdLog::KD_WARN, QStringLiteral("无法打开浏览器"));
    }
}
