/*
 * Brings a newer server version down into a cache file and then puts it in place of the local
 * copy. processTask only prepares and starts the transfer. onFileTransferFinished, and
 * processTodoTask on a retry, lead to placeAndRecord, which checks the cached bytes, gets past a
 * blocking local item, places the file and only then writes the database. The two stages meet
 * through the cache path, which is worked out anew from localRecord, so that record must stay
 * unchanged; serverRecord may get a new name, folder and path on the way.
 */
#include "kdsync/sync/tasks/down/DownModifyFileTask.h"

#include "kddb/DbTransaction.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/tasks/down/DownFileSupport.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdtransfer/ITransfer.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "platform/base/FsOps.h"

using namespace downfile;

namespace {

constexpr TaskLogLine kResume{kdLog::KD_INFO, "开始续下载DownModifyFile： %1( %2 )  文件"};
constexpr TaskLogLine kStart{kdLog::KD_INFO, "开始直接下载DownModifyFile：%1( %2 )  文件"};
constexpr TaskLogLine kCorrupt{kdLog::KD_ERROR,
                               "%1( %2 ) 下载完成的文件大小或md5与服务器不一致，已丢弃，不放置"};
constexpr TaskLogLine kDone{kdLog::KD_INFO, "%1( %2 ) 文件下载完成"};
constexpr TaskLogLine kVoid{kdLog::KD_WARN, "%1( %2 ) 的待替换记录已失效，放弃替换"};
constexpr TaskLogLine kSucceed{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件处理完成"};
constexpr TaskLogLine kFailed{kdLog::KD_INFO, "服务器上 %1( %2 ) 文件预处理失败,增量下载中止"};

// getFileRecordByPath failed: the transfer state cannot be read.
constexpr int kStateUnreadable = -7;

}  // namespace

DownModifyFileTask::DownModifyFileTask(qint64 groupId_, const FileMetaInfo& localRecord_,
                                       const FileMetaInfo& serverRecord_)
    : ITask(DownModifyFile, groupId_), localRecord(localRecord_), serverRecord(serverRecord_) {}

// Named from localRecord and not from serverRecord: giveWayToLocalItem can rewrite the latter, and
// the path must come out the same before and after the transfer.
std::wstring DownModifyFileTask::cacheFile() const {
    std::wstring f;
    getCacheFilePath(localRecord, cacheDir(), f);
    return f;
}

int DownModifyFileTask::preprocessTask() {
    // The shell is told only once the database has taken the new state; a failed write returns its
    // code with nothing announced.
    const int r = db()->setFileState(localRecord.id, localRecord.absPath, -3);
    if (r == 0)
        notifyShellItemAndParents(localRecord.absPath, syncRoot(), true);
    return r;
}

int DownModifyFileTask::processTask() {
    // Starts as something other than 3, so the resume branch is taken only when the database
    // itself reports 3.
    int kind = -6;
    if (db()->getFileRecordByPath(localRecord.id, localRecord.absPath, &kind) != 0)
        return kStateUnreadable;
    const QString name = QString::fromStdWString(fullName(localRecord));
    const QString f = QString::fromStdWString(cacheFile());
    // Asked before the assistant is touched, so a disk without room (-14) ends the task with no
    // loaded progress to clear.
    const int room = roomForDownload(f.toStdWString(), serverRecord.size);
    if (room != 0)
        return room;
    TransferAssistant& helper = assistant();
    setStatusText(QStringLiteral("正在索引：%1...").arg(name));
    if (kind == 3) {
        logTask(kResume, localRecord.absPath, localRecord.id);
        // A resume continues the partial cache file, so the progress belongs to the server's
        // version; the fresh download below loads that of the recorded version instead.
        db()->loadChunkProgress(serverRecord.id, serverRecord.version, helper.getProgress());
        const int r = transfer().continueDownloadFile(serverRecord.id, serverRecord.version, f,
                                                      serverRecord.size, helper);
        if (r != 0) {
            // The assistant belongs to the processor, not to this task, so progress loaded for a
            // refused request must not stay in it.
            helper.clear();
            return r;
        }
        setStatusText(QStringLiteral("正在续下载：%1...").arg(name));
        return helper.initTaskAndStart(groupId, this, serverRecord, f.toStdWString(),
                                       TransferContinueDownload);
    }
    logTask(kStart, localRecord.absPath, localRecord.id);
    // The chunk list of the recorded version: the base of the incremental download.
    db()->loadChunkProgress(localRecord.id, localRecord.version, helper.getProgress());
    // The request names both ends: with version 4 recorded and 5 on the service, the chunks loaded
    // are those of 4, localRecord describes 4, and the version and size passed are those of 5.
    const int r =
        transfer().downloadFile(groupId, localRecord, f, serverRecord.version, serverRecord.size, helper);
    if (r != 0) {
        helper.clear();
        return r;
    }
    setStatusText(QStringLiteral("正在下载：%1...").arg(name));
    // Saved after the service has accepted the request and before the transfer starts, so an
    // interrupted download already has its record. The 3 is the same number that the resume test
    // above looks for.
    db()->saveTransferRecord(groupId, &serverRecord, 3, helper.getProgress(), 0);
    return helper.initTaskAndStart(groupId, this, serverRecord, f.toStdWString(), TransferDownload);
}

// Virtual, so a subclass can replace the placement while placeAndRecord keeps the content check
// before it and the record writes after it.
int DownModifyFileTask::replaceLocalFile() {
    return placeDownloadedFile(cacheFile(), serverRecord, spaceRoot(groupId), true, localRecord);
}

// Walks the target path from the space's folder downwards. With root "/s/" and target
// "/s/a/b/c.txt" it looks at "/s/a", then "/s/a/b", then the target. If "/s/a" is a file, the
// blocker is "/s/a/", the new version goes into "/s/", and both the rename and the move are asked
// of the service. An empty root or a target outside it skips the walk and leaves the way free.
int DownModifyFileTask::giveWayToLocalItem() {
    const std::wstring root = spaceRoot(groupId);
    const std::wstring& target = serverRecord.absPath;
    if (root.empty() || target.size() <= root.size() || target.compare(0, root.size(), root) != 0)
        return KD_OK;
    // The first item on the way down from the space's folder that is not of the kind the path
    // needs; a missing folder is made by the placement.
    std::wstring blocker;
    for (size_t slash = target.find(L'/', root.size()); slash != std::wstring::npos;
         slash = target.find(L'/', slash + 1)) {
        // A missing folder ends the search at once, since nothing can lie below it to block the
        // path.
        const downtask::Entry e = downtask::entryAt(target.substr(0, slash));
        if (e == downtask::Entry::None)
            return KD_OK;
        if (e != downtask::Entry::Folder) {
            blocker = target.substr(0, slash + 1);
            break;
        }
    }
    // At the target itself only a folder blocks. A file there is the normal case, the old version
    // that the placement deals with.
    if (blocker.empty() && downtask::entryAt(target) == downtask::Entry::Folder)
        blocker = target;
    if (blocker.empty())
        return KD_OK;

    // The conflict copy goes into the folder that holds the blocking item.
    const std::wstring folder = getDirPath(blocker);
    // When the target itself is blocked the file stays in its server folder and is only renamed.
    // When a folder above it is blocked, the new parent is looked up by path, with 0 standing for
    // the space's own folder.
    qint64 dirId = serverRecord.dirId;
    if (blocker != target) {
        dirId = 0;
        if (folder != root) {
            FolderMetaInfo found;
            if (db()->getFolderIdByPath(folder, found) != 0 || found.id <= 0)
                return KD_FILEACCESSERR;  // not on the service yet: tried again later
            dirId = found.id;
        }
    }
    const std::wstring name = conflictName(serverRecord.fileName, serverRecord.extension);
    std::wstring base;
    std::wstring extension;
    downtask::splitFileName(name, base, extension);
    TervioAPI& api = TervioAPI::getInstance();
    // The rename comes first, and the move follows only if it succeeded and the folder differs.
    // serverRecord is left alone until both are through, so a failure leaves it describing the old
    // target.
    int r = api.renameFile(groupId, serverRecord.id, serverRecord.version, QString::fromStdWString(base),
                           QString::fromStdWString(extension));
    if (r == KD_API_ILLEGAL_GROUP_OPERATION) {
        // The service keeps its name (a team area the user only reads): the local item yields.
        return renameAsConflict(blocker) == KD_OK ? int(KD_OK) : int(KD_FILEACCESSERR);
    }
    if (r == 0 && dirId != serverRecord.dirId)
        r = api.moveFile(groupId, serverRecord.id, serverRecord.version, dirId);
    if (r != 0) {
        // Tried again with the next retry; the server pass sees what the service holds by then.
        downtask::log(
            kdLog::KD_WARN,
            QStringLiteral("服务器上 %1 改名失败，错误值：%2").arg(downtask::logPath(target)).arg(r));
        return KD_FILEACCESSERR;
    }
    downtask::log(kdLog::KD_WARN, QStringLiteral("%1 处已有本地的其他项，服务器上的新版本改名为 %2")
                                      .arg(downtask::logPath(target), downtask::logPath(folder + name)));
    // Name, folder id and path change together, because the placement and the database writes that
    // follow read them from serverRecord. localRecord keeps the old path, which still identifies
    // the cache file and the shell item.
    serverRecord.fileName = base;
    serverRecord.extension = extension;
    serverRecord.dirId = dirId;
    serverRecord.absPath = folder + name;
    return KD_OK;
}

int DownModifyFileTask::placeAndRecord() {
    const std::wstring f = cacheFile();
    // Only a cache file that exists can fail this check; a missing one goes on to the steps below
    // and is not reported as corrupt.
    if (entryExists(f) && !holdsContent(f, serverRecord.size, serverRecord.md5)) {
        logTask(kCorrupt, localRecord.absPath, serverRecord.id);
        folderwrite::removeFile(QString::fromStdWString(f));
        return KD_CANCLE;
    }
    // Must run before the placement, which takes its destination from serverRecord.absPath, a
    // field this call may rewrite.
    int r = giveWayToLocalItem();
    if (r != KD_OK)
        return r;
    r = replaceLocalFile();
    if (r != KD_OK)
        return r;
    serverRecord.status = 0;
    // Read from the placed file at its final path: the inode's change time and the file's identity
    // exist only on the local disk and cannot come from the service.
    localTimes(serverRecord.absPath, serverRecord.mtime, serverRecord.ctime, serverRecord.atime,
               &serverRecord.changeTime, &serverRecord.identity);
    {
        // Reached only after a successful placement, so a blocked one leaves the old version
        // recorded. The record and its version are written in one transaction, so that they change
        // together.
        kddb::DbTransaction step(db());
        RecordFileHelper::instance().addRecentFile(localRecord.absPath);
        db()->replaceFileRecord(serverRecord.id, &serverRecord);
        db()->updateFileVersion(serverRecord.id, serverRecord.version);
        step.commit();
    }
    releaseShellItemAndParents(localRecord.absPath, syncRoot(), false);
    logTask(kDone, localRecord.absPath, localRecord.id);
    return r;
}

int DownModifyFileTask::onFileTransferFinished() {
    const int r = placeAndRecord();
    // A vanished cache file leaves a download record for the recorded version, not the server's.
    // The four codes named below are expected and pass without a log line; any other is logged,
    // and in each case the code is returned unchanged.
    if (r == KD_TRANSFERRED_FILE_VANISHED) {
        db()->saveDownloadRecord(localRecord.id, localRecord.version, localRecord.absPath, -3, 1);
    } else if (r != KD_OK && r != KD_FILEACCESSERR && r != KD_TASK_IGNORED && r != KD_CANCLE) {
        kdLog::sLog("kdsync", kdLog::KD_ERROR,
                    QString::fromUtf8("DownModifyFileTask::onFileTransferFinished()返回值异常，其值为%1")
                        .arg(r)
                        .toStdString());
    }
    return r;
}

int DownModifyFileTask::retryReplaceLocalFile() {
    // No transfer runs before a retry, so the finished download must still be in the cache;
    // otherwise the caller learns that it vanished.
    if (!isInCache(localRecord))
        return KD_TRANSFERRED_FILE_VANISHED;
    const int r = placeAndRecord();
    // A download that failed its check is gone: nothing is left to place.
    return r == KD_CANCLE ? KD_TRANSFERRED_FILE_VANISHED : r;
}

int DownModifyFileTask::processTodoTask() {
    if (db()->checkTodoRecord(localRecord.absPath) == KD_DB_CHECK_HIT) {
        // Nothing waits for this version any more: the replace is given up, quietly.
        logTask(kVoid, localRecord.absPath, localRecord.id);
        db()->updateFileRecordTodo(localRecord.id, 0, localRecord.version, localRecord.absPath, 1);
        return KD_TASK_IGNORED;
    }
    // Only an access error leads to the question to the service. If the service still holds this
    // version at the path the result is -3 and the task keeps waiting; if it has moved on, -4
    // drops the task. Success and other failures are returned directly.
    const int r = retryReplaceLocalFile();
    if (r != KD_FILEACCESSERR)
        return r;
    return stillWantedOnServer(groupId, localRecord.absPath, serverRecord.id, serverRecord.version);
}

void DownModifyFileTask::OnSucceed() {
    logTask(kSucceed, localRecord.absPath, serverRecord.id);
}

void DownModifyFileTask::OnFailed() {
    logTask(kFailed, localRecord.absPath, serverRecord.id);
}

void DownModifyFileTask::OnCancel() {
    downtask::log(kdLog::KD_WARN,
                  QStringLiteral("Cancel掉%1的修改下载任务").arg(downtask::logPath(localRecord.absPath)));
    // The stored transfer goes first, then the shell item is released, so a cancelled task leaves
    // neither behind.
    db()->removeTransferRecord(&serverRecord, DownModifyFile);
    releaseShellItemAndParents(localRecord.absPath, syncRoot(), false);
}

void DownModifyFileTask::OnCancelTodo() {
    downtask::log(kdLog::KD_WARN,
                  QStringLiteral("Cancel掉%1的修改下载todo任务").arg(downtask::logPath(localRecord.absPath)));
    // The waiting form needs the same cleanup as a running one, so a cancelled retry logs two
    // warnings.
    OnCancel();
}

std::wstring DownModifyFileTask::getBriefName() const {
    return briefName(localRecord);
}

const std::wstring& DownModifyFileTask::getAddPartPath() const {
    // Returns a reference into the task, valid only while the task lives. It stays the original
    // path even when the new version came down under a conflict name.
    return localRecord.absPath;
}

qint64 DownModifyFileTask::getRequiredSpace() const {
    // The whole size of the new version, with nothing taken off for chunks already at hand;
    // roomForDownload does count a partial cache file.
    return serverRecord.size;
}
