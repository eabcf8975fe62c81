// What the tray asks of the application object: the worker's controls and the menu entries.
// Entries whose windows or services are not part of the client yet log that they are not
// available.

#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/ui/kdaboutterviodlg.h"
#include "kdsync/core/feedback/WebShortcuts.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/base/SafePath.h"
#include "platform/log/kdLog.h"

void CKdCore::notAvailable(const char* entry) {
    kdLog::logText("kdsync", kdLog::KD_INFO, QStringLiteral("%1：尚不可用").arg(QString::fromLatin1(entry)));
}

void CKdCore::abortWarningSolving() {
    if (m_syncThread.isRunning()) {
        kdthread::post(&m_syncWorker, [this]() { m_syncWorker.abortWarningSolving(); });
    }
}

void CKdCore::abortErrorSolving() {
    if (m_syncThread.isRunning()) {
        kdthread::post(&m_syncWorker, [this]() { m_syncWorker.abortErrorSolving(); });
    }
}

void CKdCore::refreshShellAfterSync() {
    // The file-manager extension reads the shell states that the engine writes itself.
}

void CKdCore::syncAtOnce() {
    QMetaObject::invokeMethod(&m_syncWorker, "syncAtOnceSlot", Qt::QueuedConnection);
}

bool CKdCore::openSyncFolder(const QString& folder) {
    QString root = m_user.rootDir;
    if (root.isEmpty()) {
        return false;
    }
    if (!root.endsWith(QLatin1Char('/'))) {
        root += QLatin1Char('/');
    }
    QString target = QDir::cleanPath(folder.isEmpty() ? root : folder);
    const bool isRoot = QDir::cleanPath(root) == target;
    if (!isRoot && !(kdfs::isPlainAbsolutePath(target) && target.startsWith(root))) {
        kdLog::logText("kdsync", kdLog::KD_WARN, QStringLiteral("只能打开云盘目录中的文件夹"));
        return false;
    }
    if (!QFileInfo(target).isDir()) {
        target = QFileInfo(target).absolutePath();
    }
    return launcher().startDetached(QStringLiteral("xdg-open"), QStringList{target});
}

void CKdCore::openDir() {
    openSyncFolder(QString());
}

void CKdCore::openDir(QString& path) {
    openSyncFolder(path);
}

void CKdCore::launchWebSite() {
    // The service's own web front end, logged in by a one-time code.
    kdweb::launchWebSite();
}

void CKdCore::onCommitLog() {
    // The client's secrets are blanked out of anything sent.
    m_services->commitLog(m_user.account, QStringList{m_global.accessToken, m_global.refreshToken});
}
void CKdCore::onOpenSmb() {
    kdweb::openNetworkAccess();
}
void CKdCore::onAddPersonalSmb() {
    kdweb::addPersonalArea();
}
void CKdCore::onOpenPersonalSmb() {
    m_services->openPersonalDrive();
}
void CKdCore::onOpenGroupSmb() {
    m_services->openGroupDrive();
}
void CKdCore::browseRecentlyFiles() {
    m_services->browseRecentFiles(m_user.rootDir);
}
void CKdCore::reqQuotaInfo() {
    m_services->requestQuota(m_global.curUserID);
}
void CKdCore::LocateFile(QAction* action) {
    m_services->locateFile(action, m_user.rootDir);
}
void CKdCore::emitCheckSmbHostReachable() {
    // The share manager probes the share server on its thread.
    emit checkSMBHostReachableSignal();
}

bool CKdCore::raiseVisibleWindow() {
    if (m_options.loginUi && m_options.loginUi->isWizardRunning()) {
        m_options.loginUi->raiseWizard();
        return true;
    }
    for (QWidget* window : {static_cast<QWidget*>(m_settingDlg.data()), static_cast<QWidget*>(m_aboutDlg)}) {
        if (window && window->isVisible()) {
            window->raise();
            window->activateWindow();
            return true;
        }
    }
    return false;
}
