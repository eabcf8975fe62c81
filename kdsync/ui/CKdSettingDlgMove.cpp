// The sync-folder move of the preferences: choosing the new place, then, once the sync thread
// has stopped, the move on a worker thread behind a progress window.

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>

#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdsync/ui/CKdSettingDlg.h"
#include "kdsync/ui/UiPrompter.h"
#include "platform/base/SignalStack.h"
#include "platform/log/kdLog.h"

namespace {

// The limit counts UTF-16 units and includes the trailing slash, because the check runs after the
// slash is added: "/data/Sync/" counts as 11.
constexpr int kMaxRootLength = 59;

QString withSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

// The folder itself when it exists, else its nearest existing parent, with links resolved.
QString canonicalOf(const QString& path) {
    // Say /home/u/link points to /data and "new" does not exist yet: for /home/u/link/new/Sync the
    // loop stops at /home/u/link, the rest is "/new/Sync", and the result is /data/new/Sync.
    // Cutting by length needs the existing part to be a prefix of the cleaned path, so pass an
    // absolute path.
    QString at = QDir::cleanPath(path);
    while (!QFileInfo::exists(at) && at != QLatin1String("/"))
        at = QFileInfo(at).absolutePath();
    const QString canonical = QFileInfo(at).canonicalFilePath();
    const QString rest = QDir::cleanPath(path).mid(at.size());
    return QDir::cleanPath((canonical.isEmpty() ? at : canonical) + rest);
}

// Comparing with a slash at the end keeps /home/u/Sync2 from counting as below /home/u/Sync.
bool isAtOrBelow(const QString& path, const QString& folder) {
    const QString p = canonicalOf(path);
    const QString f = canonicalOf(folder);
    return p == f || p.startsWith(withSlash(f));
}

}  // namespace

void CKdSettingDlg::moveSyncPath() {
    m_oldRootDir = withSlash(m_user->rootDir);
    if (!chooseNewRootDir())
        return;
    // Until the sync thread answers, the window stays and takes no other change.
    m_waitingForSyncStop = true;
    m_tabs->setEnabled(false);
    for (QPushButton* b : {m_ok, m_cancel, m_apply})
        b->setEnabled(false);
    // Comes last because a directly connected receiver may call readyForMovingRootDirSlot() before
    // emit returns; that slot must find the flag set and the controls locked, or the lock would
    // outlast the answer.
    emit startMovingRootDirSignal();
}

// Asks until a folder passes every check or the user cancels. The folder keeps its name: with the
// old root /home/u/Sync/, choosing /data gives /data/Sync/. After a cancel m_newRootDir stays
// empty.
bool CKdSettingDlg::chooseNewRootDir() {
    m_newRootDir.clear();
    QString old = m_oldRootDir;
    while (old.endsWith(QLatin1Char('/')) && old.size() > 1)
        old.chop(1);
    const QString name = old.mid(old.lastIndexOf(QLatin1Char('/')) + 1);
    const QString caption = QStringLiteral("请为您的Tervio指定一个新的目录，将在该目录下创建\"") + name +
                            QStringLiteral("\"文件夹");
    const QString hint = QStringLiteral("提示");
    for (;;) {
        QString chosen = m_prompter->chooseFolder(caption, m_oldRootDir);
        if (chosen.isEmpty())
            return false;
        chosen.replace(QLatin1Char('\\'), QLatin1Char('/'));
        QString path = withSlash(chosen) + name;
        // exists() follows links and is false for a dangling one, so the link itself is tested
        // too.
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            m_prompter->info(hint, QStringLiteral("该目录下，%1已存在，请选择其他目录").arg(name));
            continue;
        }
        path += QLatin1Char('/');
        if (path.size() > kMaxRootLength) {
            m_prompter->info(
                hint, QStringLiteral("同步文件夹目录路径过长，请选择长度不超过%1的目录").arg(kMaxRootLength));
            continue;
        }
        // The path does not exist at this point, so the predicate has to judge a folder still to
        // be created.
        if (!m_services.fixedDisk(path)) {
            m_prompter->info(hint, QStringLiteral("请选择本地磁盘上的目录！"));
            continue;
        }
        // Both sides are resolved first, so a link that leads back into the old folder is caught
        // as well.
        if (isAtOrBelow(path, m_oldRootDir)) {
            m_prompter->info(hint, QStringLiteral("目标文件夹不能在当前同步文件夹里面！"));
            continue;
        }
        const QString nested = kdrootid::nestedSyncFolderProblem(path);
        if (!nested.isEmpty()) {
            m_prompter->info(hint, nested);
            continue;
        }
        m_newRootDir = path;
        return true;
    }
}

void CKdSettingDlg::onUserCancel() {
    // Runs on the window's thread and calls the mover directly, although the mover belongs to the
    // worker thread; m_mover is set only while copyRootDirTree() runs.
    m_cancelCopy.store(true);
    if (m_mover)
        m_mover->cancel();
}

void CKdSettingDlg::reject() {
    if (m_waitingForSyncStop)
        return;
    QDialog::reject();
}

CCopyThreadHandler::Result CKdSettingDlg::copyRootDirTree(const QString& oldRoot, const QString& newRoot) {
    m_cancelCopy.store(false);

    CCopyThreadHandler mover(oldRoot, newRoot, m_moveHooks);
    QThread thread;
    mover.moveToThread(&thread);
    QProgressDialog progress(QStringLiteral("正在迁移文件..."), QStringLiteral("取消"), 0, 100, this);
    progress.setWindowFlags(progress.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // With Qt's defaults the window would hide on reaching 100 and exec() would return, so a
    // worker still finishing would be cancelled below.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setWindowModality(Qt::WindowModal);
    progress.setFixedSize(300, 100);
    progress.setWindowTitle(QStringLiteral("Tervio"));
    progress.setValue(0);
    connect(&progress, &QProgressDialog::canceled, this, &CKdSettingDlg::onUserCancel);
    kdsys::giveSignalStack(thread);
    connect(&thread, &QThread::started, &mover, &CCopyThreadHandler::start);
    connect(&mover, &CCopyThreadHandler::progressUpdated, &progress, &QProgressDialog::setValue);
    // The QThread object belongs to the window's thread. A queued quit would wait there for an
    // event loop while thread.wait() blocks it, and after an early close neither would ever end.
    connect(&mover, &CCopyThreadHandler::copyFinished, &thread, &QThread::quit, Qt::DirectConnection);
    connect(&mover, &CCopyThreadHandler::copyFinished, &progress, &QDialog::accept, Qt::QueuedConnection);
    m_mover = &mover;
    thread.start();
    progress.exec();
    // A progress window closed before the copy ended (Escape, the close button) cancels it; the
    // result counts only once the worker is done.
    if (!thread.isFinished())
        onUserCancel();
    // The mover, the thread and the progress window are locals, so the worker must have ended
    // before they are destroyed and before the result is read.
    thread.wait();
    m_mover = nullptr;
    return mover.result();
}

// Second half of the move, run once the sync thread has stopped. Past the empty-path check, each
// run emits either the succeeded or the failed signal.
void CKdSettingDlg::readyForMovingRootDirSlot() {
    m_waitingForSyncStop = false;
    m_tabs->setEnabled(true);
    m_ok->setEnabled(true);
    m_cancel->setEnabled(true);
    if (m_newRootDir.isEmpty())
        return;
    const QString oldRoot = m_oldRootDir;
    const QString newRoot = m_newRootDir;
    const CCopyThreadHandler::Result result = copyRootDirTree(oldRoot, newRoot);

    const QString message = CCopyThreadHandler::messageFor(result);
    if (!message.isEmpty()) {
        kdLog::logText("kdsync", kdLog::KD_ERROR,
                       QStringLiteral("同步目录迁移失败：%1 %2").arg(result.outcome).arg(result.sysError));
        m_prompter->warning(QStringLiteral("目录迁移失败"), message);
    }
    if (result.outcome == CCopyThreadHandler::Moved) {
        // The files have already moved, so a failed save is only logged: the record in memory
        // keeps the new folder and the success signal still goes out.
        m_user->rootDir = newRoot;
        m_curSyncPath->setText(newRoot);
        // The stored folder follows the files at once, whatever becomes of this window.
        const int r = kdsettings::CoreSettings(m_services.db).saveUserSettingInfo(*m_user);
        if (r != 0)
            kdLog::logText("kdsync", kdLog::KD_ERROR, QStringLiteral("保存同步目录失败：%1").arg(r));
        kdLog::logText("kdsync", kdLog::KD_INFO, QStringLiteral("同步目录已迁移到%1").arg(newRoot));
        emit moveRootDirSucceedSignal(oldRoot, newRoot);
        // What stayed in the old folder is told without holding up the sync at the new place.
        const QString leftovers = CCopyThreadHandler::leftoverReport(result, oldRoot, newRoot);
        if (!leftovers.isEmpty()) {
            // Passing the three texts in one arg() call fills them in a single pass, so a file
            // name containing "%1" is not taken for a placeholder.
            kdLog::logText(
                "kdsync", kdLog::KD_WARN,
                QStringLiteral("原目录%1中仍保留：%2；迁移期间在原目录删除、副本保留在新目录的：%3")
                    .arg(oldRoot, result.leftBehind.join(QStringLiteral(", ")),
                         result.removedMeanwhile.join(QStringLiteral(", "))));
            m_prompter->notice(QStringLiteral("目录迁移完成"), leftovers);
        }
    } else {
        // The record still names the old folder here, as rootDir changes only after a completed
        // move.
        emit moveRootDirFailedSignal();
    }
    SharedMemoryForShell::updateActionStamp();
}
