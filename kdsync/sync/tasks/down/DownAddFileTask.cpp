/*
 * Brings a new server file to its local path from the cheapest source at hand. processTask tries
 * three in turn: a local file that already has the content is only recorded, a kept copy in the
 * cache folder is placed, and otherwise a download into the cache folder is started or resumed.
 * onFileTransferFinished places the finished download, and processTodoTask tries again later when
 * the placement had to wait. Placements go through placeVerified, which moves on to the database
 * only after the file stands at its path. The size and md5 in record are the measure for the
 * content throughout.
 */
#include "kdsync/sync/tasks/down/DownAddFileTask.h"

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
#include "platform/base/FsOps.h"

using namespace downfile;

namespace {

constexpr TaskLogLine kStart{kdLog::KD_INFO, "开始直接下载DownAddFile：%1( %2 )  文件"};
constexpr TaskLogLine kSameLocal{kdLog::KD_INFO, "本地已存在与 %1( %2 ) 相同的文件"};
constexpr TaskLogLine kKeptCopy{kdLog::KD_ERROR, "欲下载的文件已在cache目录存在，且其修改时间未变：%1（%2）"};
constexpr TaskLogLine kKeptCopyChanged{kdLog::KD_WARN,
                                       "cache目录中 %1( %2 ) 的保留副本内容已不一致，改为下载"};
constexpr TaskLogLine kCorrupt{kdLog::KD_ERROR,
                               "%1( %2 ) 下载完成的文件大小或md5与服务器不一致，已丢弃，不放置"};
constexpr TaskLogLine kDone{kdLog::KD_INFO, "%1( %2 ) 文件下载完成"};
constexpr TaskLogLine kSucceed{kdLog::KD_INFO, "服务器上 %1( %2 ) 新文件处理完成"};
constexpr TaskLogLine kFailed{kdLog::KD_INFO, "服务器上 %1( %2 ) 新文件预处理失败,下载中止"};

// placeKeptCopy: no usable kept copy.
constexpr int kNoKeptCopy = 1;

void logChunkInfoFailure(int r, const std::wstring& path, qint64 id) {
    kdLog::sLog(
        "kdsync", kdLog::KD_ERROR,
        QString::fromUtf8("欲下载的文件已在本地存在，但getServerFileChunkInfo()返回失败值%1：%2（%3）")
            .arg(r)
            .arg(kdLog::escapeControls(QString::fromStdWString(path)))
            .arg(id)
            .toStdString());
}

}  // namespace

DownAddFileTask::DownAddFileTask(qint64 groupId_, const FileMetaInfo& record_)
    : ITask(DownAddFile, groupId_), record(record_) {}

std::wstring DownAddFileTask::cacheFile() const {
    // Worked out from record on each call, so the download, its completion and a later retry
    // arrive at the same cache path without storing it.
    std::wstring f;
    getCacheFilePath(record, cacheDir(), f);
    return f;
}

int DownAddFileTask::preprocessTask() {
    // Pending until the file is recorded as complete; the shell is told only if the record was
    // stored.
    record.status = -1;
    const int r = db()->addPendingFileRecord(groupId, &record);
    if (r == 0)
        notifyShellItemAndParents(record.absPath, syncRoot(), true);
    return r;
}

int DownAddFileTask::processTask() {
    logTask(kStart, record.absPath, record.id);
    setStatusText(QStringLiteral("正在索引：%1...").arg(QString::fromStdWString(fullName(record))));

    // The change time and the identity are taken before the content is read: a write after it,
    // or another file put in its place, shows at the next pass.
    qint64 mtime = 0, ctime = 0, atime = 0, changeTime = 0;
    FileIdentity identity;
    localTimes(record.absPath, mtime, ctime, atime, &changeTime, &identity);
    // Equal size and md5 make a download needless. The change time and identity read before the
    // check go into the record, not newer ones, so a write during the check is still noticed.
    if (holdsContent(record.absPath, record.size, record.md5)) {
        record.changeTime = changeTime;
        record.identity = identity;
        return recordIdenticalFile();
    }

    std::wstring name;
    qint64 keptMtime = 0;
    // The lookup goes by content and not by path or id, so a copy kept under another name serves
    // as well.
    if (db()->findCachedCopy(record.size, record.md5, &keptMtime, name) == 0) {
        const int r = placeKeptCopy(name, keptMtime, false);
        // Only kNoKeptCopy leads on to a download. A blocked path, for example, returns
        // KD_FILEACCESSERR here, since a fresh download would have to go to the same path.
        if (r != kNoKeptCopy)
            return r;
    }
    return startDownload();
}

int DownAddFileTask::recordIdenticalFile() {
    ChunkStatusList chunks;
    // The chunk list is fetched before anything is written, so a failed request leaves the
    // database as it was.
    const int r = TervioAPI::getInstance().getServerFileChunkInfo(groupId, record.id, record.version, chunks);
    if (r != 0) {
        logChunkInfoFailure(r, record.absPath, record.id);
        return r;
    }
    logTask(kSameLocal, record.absPath, record.id);
    // Refreshes only the three times. The change time and identity set by processTask must stay,
    // because they date from before the content was read.
    localTimes(record.absPath, record.mtime, record.ctime, record.atime);
    record.status = 0;
    {
        // The transfer record and the recent-file entry are committed together, and the shell is
        // released only afterwards.
        kddb::DbTransaction step(db());
        db()->saveTransferRecord(groupId, &record, 0, chunks, 1);
        RecordFileHelper::instance().addRecentFile(record.absPath);
        step.commit();
    }
    releaseShellItemAndParents(record.absPath, syncRoot(), false);
    return KD_OK;
}

// Places a copy from the cache folder instead of downloading. processTask passes retry as false
// and gotoProcessTodo as true; it matters when the copy vanishes during placement: the first
// attempt then reports kNoKeptCopy and a download follows, while a retry returns the failure code
// itself.
int DownAddFileTask::placeKeptCopy(const std::wstring& name, qint64 keptMtime, bool retry) {
    const std::wstring copy = cacheDir() + name;
    qint64 mtime = 0, ctime = 0, atime = 0;
    // The cheap test comes first: with a recorded time of 1000 and 1200 on disk, the copy is
    // dropped without reading its content.
    if (!localTimes(copy, mtime, ctime, atime) || mtime != keptMtime) {
        db()->dropCachedCopy(copy);
        return kNoKeptCopy;
    }
    // The copy is placed only while it still holds exactly the server file's content.
    if (!holdsContent(copy, record.size, record.md5)) {
        logTask(kKeptCopyChanged, record.absPath, record.id);
        db()->dropCachedCopy(copy);
        return kNoKeptCopy;
    }
    logTask(kKeptCopy, record.absPath, record.id);
    ChunkStatusList chunks;
    int r = TervioAPI::getInstance().getServerFileChunkInfo(groupId, record.id, record.version, chunks);
    if (r != 0)
        return r;
    // Stored ahead of the placement because placeVerified finishes by completing the download
    // record for this id and path.
    db()->saveTransferRecord(groupId, &record, 2, chunks, 1);
    r = placeVerified(copy, true);
    if (r == KD_OK) {
        db()->dropCachedCopy(retry ? copy : name);
        return r;
    }
    // With these codes the obstacle is the target or the sync root, not the copy, so the copy is
    // kept for a later attempt.
    if (r == KD_FILEACCESSERR || r == KD_TASK_IGNORED || r == KD_SYNC_ROOT_LOST)
        return r;
    // The copy vanished meanwhile.
    db()->dropCachedCopy(copy);
    if (retry)
        return r;
    // Written before the caller goes on to startDownload, which begins a new transfer when it
    // reads a kind of -1.
    db()->saveDownloadRecord(record.id, record.version, record.absPath, -1, 0);
    return kNoKeptCopy;
}

int DownAddFileTask::startDownload() {
    const std::wstring f = cacheFile();
    // Starts at -1, so a lookup that fills in nothing leads to a fresh download and not to a
    // resumed one.
    int kind = -1;
    db()->getFileRecordByPath(record.id, record.absPath, &kind);
    // Room is checked before the helper is filled, so this early return has nothing to clear.
    const int room = roomForDownload(f, record.size);
    if (room != 0)
        return room;
    TransferAssistant& helper = assistant();
    const QString name = QString::fromStdWString(fullName(record));
    if (kind == -1) {
        const int r = transfer().downloadFile(groupId, record, QString::fromStdWString(f), record.version,
                                              record.size, helper);
        if (r != 0) {
            // The failed call may have left part of its state in the helper, which must not carry
            // over into another transfer.
            helper.clear();
            return r;
        }
        setStatusText(QStringLiteral("正在下载：%1...").arg(name));
        // The chunk list is stored before the transfer starts, so an interrupted download has
        // progress to load when it is continued.
        db()->saveTransferRecord(groupId, &record, 2, helper.getProgress(), 0);
        return helper.initTaskAndStart(groupId, this, record, f, TransferDownload);
    }
    // The stored progress has to be in the helper before continueDownloadFile receives it.
    db()->loadChunkProgress(record.id, record.version, helper.getProgress());
    const int r = transfer().continueDownloadFile(record.id, record.version, QString::fromStdWString(f),
                                                  record.size, helper);
    if (r != 0) {
        helper.clear();
        return r;
    }
    setStatusText(QStringLiteral("正在续下载：%1...").arg(QString::fromStdWString(record.fileName)));
    return helper.initTaskAndStart(groupId, this, record, f, TransferContinueDownload);
}

int DownAddFileTask::placeVerified(const std::wstring& source, bool releaseShell) {
    FileMetaInfo old;
    // Asked before placing, so that placeDownloadedFile knows whether the path still has a delete
    // waiting, and for which record.
    const bool pendingDelete = db()->findPendingDeleteRecord(record.absPath, old) == 0;
    const int r = placeDownloadedFile(source, record, spaceRoot(groupId), pendingDelete, old);
    if (r != KD_OK)
        return r;
    qint64 mtime = 0, ctime = 0, atime = 0, changeTime = 0;
    FileIdentity identity;
    // Read from the placed file and not from the source, so the record describes what now stands
    // at the path.
    localTimes(record.absPath, mtime, ctime, atime, &changeTime, &identity);
    {
        kddb::DbTransaction step(db());
        RecordFileHelper::instance().addRecentFile(record.absPath);
        db()->completeDownloadRecord(record.id, record.absPath, &mtime, &ctime, &atime, &changeTime,
                                     &identity);
        step.commit();
    }
    if (releaseShell)
        releaseShellItemAndParents(record.absPath, syncRoot(), false);
    return r;
}

int DownAddFileTask::onFileTransferFinished() {
    const std::wstring f = cacheFile();
    int r;
    // Tested first: while a cache record exists for the path, the download stays in the cache
    // folder unread and the placement is put off. A missing cache file does not count as corrupt;
    // it goes on to placeVerified, which reports the failure.
    if (db()->checkCacheRecord(record.absPath) == KD_DB_CHECK_HIT) {
        r = KD_TASK_CANNOT_PLACE_YET;
    } else if (entryExists(f) && !holdsContent(f, record.size, record.md5)) {
        // Never placed: the task is dropped and the next server pass downloads the file again.
        logTask(kCorrupt, record.absPath, record.id);
        // Removed so that a later attempt does not find the bad content under the same cache path.
        folderwrite::removeFile(QString::fromStdWString(f));
        return KD_CANCLE;
    } else {
        r = placeVerified(f, true);
    }
    if (r == KD_OK) {
        logTask(kDone, record.absPath, record.id);
    } else if (r == KD_TRANSFERRED_FILE_VANISHED) {
        db()->saveDownloadRecord(record.id, record.version, record.absPath, -1, 0);
    } else if (r != KD_FILEACCESSERR && r != KD_TASK_CANNOT_PLACE_YET && r != KD_TASK_IGNORED) {
        // Codes that merely mean waiting or a vanished space are left out of this error log.
        kdLog::sLog("kdsync", kdLog::KD_ERROR,
                    QString::fromUtf8("DownAddFileTask::onFileTransferFinished()返回值异常，其值为%1")
                        .arg(r)
                        .toStdString());
    }
    return r;
}

// Retries the placement without ever starting a download: first the file downloaded for this task,
// then a kept copy with the same content. With neither, the task is cancelled.
int DownAddFileTask::gotoProcessTodo() {
    if (isInCache(record)) {
        const std::wstring f = cacheFile();
        if (db()->checkCacheRecord(record.absPath) == KD_DB_CHECK_HIT)
            return KD_TASK_NOT_YET;
        if (!holdsContent(f, record.size, record.md5)) {
            logTask(kCorrupt, record.absPath, record.id);
            folderwrite::removeFile(QString::fromStdWString(f));
            // Once the bad file is removed there is nothing left to place, so the result is the
            // same as for a vanished file.
            return KD_TRANSFERRED_FILE_VANISHED;
        }
        return placeVerified(f, true);
    }
    std::wstring name;
    qint64 keptMtime = 0;
    // The preset value makes a missing entry and an unusable copy end in the same cancel below.
    int r = kNoKeptCopy;
    if (db()->findCachedCopy(record.size, record.md5, &keptMtime, name) == 0)
        r = placeKeptCopy(name, keptMtime, true);
    if (r == kNoKeptCopy) {
        downtask::log(
            kdLog::KD_ERROR,
            QStringLiteral("DownAddFileTask::gotoProcessTodo()%1：在cache目录和kd_cache表里都找不到，"
                           "cancel掉当前task，使其可以重生")
                .arg(downtask::logPath(record.absPath)));
        return KD_CANCLE;
    }
    if (r == KD_OK)
        logTask(kDone, record.absPath, record.id);
    return r;
}

int DownAddFileTask::processTodoTask() {
    if (db()->checkTodoRecord(record.absPath) == KD_DB_CHECK_HIT)
        return KD_CANCLE;
    const int r = gotoProcessTodo();
    // The server is asked only while the path is still blocked, to decide whether this version is
    // worth waiting for.
    if (r != KD_FILEACCESSERR)
        return r;
    return stillWantedOnServer(groupId, record.absPath, record.id, record.version);
}

void DownAddFileTask::OnSucceed() {
    logTask(kSucceed, record.absPath, record.id);
}

void DownAddFileTask::OnFailed() {
    logTask(kFailed, record.absPath, record.id);
}

void DownAddFileTask::OnCancel() {
    downtask::log(kdLog::KD_WARN,
                  QStringLiteral("Cancel掉%1的新增下载任务").arg(downtask::logPath(record.absPath)));
    // Removes the transfer record before the shell state is released, for running and waiting
    // tasks alike, as OnCancelTodo ends here too.
    db()->removeTransferRecord(&record, DownAddFile);
    releaseShellItemAndParents(record.absPath, syncRoot(), false);
}

void DownAddFileTask::OnCancelTodo() {
    downtask::log(kdLog::KD_WARN,
                  QStringLiteral("Cancel掉%1的新增下载todo任务").arg(downtask::logPath(record.absPath)));
    OnCancel();
}

std::wstring DownAddFileTask::getBriefName() const {
    return briefName(record);
}

const std::wstring& DownAddFileTask::getAddPartPath() const {
    return record.absPath;
}

qint64 DownAddFileTask::getRequiredSpace() const {
    // The full size, even for a resumed download that already has some of its chunks.
    return record.size;
}
