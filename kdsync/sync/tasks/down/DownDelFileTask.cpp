/*
 * Takes a local file away after its server counterpart went, while keeping its content in the
 * cache folder. processTask makes the first attempt and turns removeLocalFile's answer into record
 * changes: the record goes when the file is gone, moved aside or changed, and is marked as deleted
 * when the file could not go. A lost sync root changes no record. processTodoTask repeats a
 * waiting removal after asking the server whether the file is back. OnSucceed and OnFailed log
 * from id and kept as processTask left them.
 */
#include "kdsync/sync/tasks/down/DownDelFileTask.h"

#include <QFileInfo>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

namespace {

constexpr TaskLogLine kStart{kdLog::KD_INFO, "开始删除本地的 %1( %2 ) 文件"};
// Logged by OnSucceed in place of the success line: a file that stays also ends with KD_OK, and
// the log would otherwise report a removal.
constexpr TaskLogLine kKept{kdLog::KD_INFO, "本地 %1( %2 ) 文件在上次同步后有改动，未删除，将作为新文件上传"};

}  // namespace

DownDelFileTask::DownDelFileTask(qint64 groupId, qint64 id_, qint64 version_, const std::wstring& path_,
                                 qint64 size_, const std::string& md5_, qint64 mtime_, qint64 changeTime_,
                                 const FileIdentity& identity_)
    : ITask(DownDelFile, groupId),
      id(id_),
      version(version_),
      path(path_),
      size(size_),
      md5(md5_),
      mtime(mtime_),
      changeTime(changeTime_),
      identity(identity_) {}

// The expected size, MD5, times and identity come from desc.recordedFile, because the local file
// is compared with them before it may go.
DownDelFileTask::DownDelFileTask(const DownloadTaskDesc& desc)
    : DownDelFileTask(desc.groupId, desc.id, desc.version, desc.oldPath, desc.recordedFile.size,
                      desc.recordedFile.md5, desc.recordedFile.mtime, desc.recordedFile.changeTime,
                      desc.recordedFile.identity) {}

int DownDelFileTask::processTask() {
    logTask(kStart, path, id);
    setStatusText(downtask::statusText());
    const std::wstring cache = downtask::cacheDir();
    // Without a cache folder there is nowhere to keep a copy, and a path outside the space is not
    // this task's to remove. Both end here, before the file or its record is changed.
    if (cache.empty() || !downtask::isInsideSpace(path, groupId)) {
        downtask::log(kdLog::KD_WARN,
                      QStringLiteral("%1 不在所属空间的目录中，不删除").arg(downtask::logPath(path)));
        return KD_CANCLE;
    }

    IDBAccessor* db = syncDB();
    std::wstring rel;
    const int r = removeLocalFile(path, md5, mtime, cache, true, rel, changeTime, identity);
    switch (r) {
        case KD_CANCLE:  // changed since the last sync: it stays, as a new file
            kept = true;
            [[fallthrough]];
        case 0:  // gone already
            db->deleteFileRecord(id, 0, version, path, 0);
            return KD_OK;
        case KD_FILE_MOVED_ASIDE:  // kept in the cache folder
            // The copy is recorded before the file's record goes. In the other order, an
            // interruption between the two calls would leave a file in the cache folder that no
            // entry names.
            db->addCachedCopy(rel, size, md5, mtime, 1);
            db->deleteFileRecord(id, 0, version, path, 0);
            return KD_OK;
        case KD_SYNC_ROOT_LOST:  // not the recorded folder: nothing done, nothing recorded
            return r;
        case KD_FILE_COPIED_ASIDE:  // a copy is kept, the file itself could not go
            // The id is needed for this update, so it is cleared only afterwards; from then on
            // fileId() returns 0.
            db->updateDeletedFileRecord(id, version, path);
            id = 0;
            // Recorded although the original is still there, so that the retry finds it through
            // hasKeptCopy and needs no second copy.
            db->addCachedCopy(rel, size, md5, mtime, 1);
            return KD_FILEACCESSERR;
        default:
            db->updateDeletedFileRecord(id, version, path);
            id = 0;
            return r;
    }
}

bool DownDelFileTask::hasKeptCopy() const {
    std::wstring name;
    qint64 keptTime = 0;
    if (syncDB()->findCachedCopy(size, md5, &keptTime, name) != 0)
        return false;
    // The database entry alone is not enough, as the copy may have gone from the disk since.
    // isFile() follows links, hence the separate test for a link.
    const QFileInfo copy(QString::fromStdWString(downtask::cacheDir() + name));
    return copy.isFile() && !copy.isSymLink() && copy.size() == size;
}

int DownDelFileTask::retryRemoveLocalFile() {
    IDBAccessor* db = syncDB();
    const std::wstring cache = downtask::cacheDir();
    if (cache.empty())
        return KD_FILEACCESSERR;
    std::wstring rel;
    int r = 0;
    if (hasKeptCopy()) {
        r = removeLocalFile(path, md5, mtime, std::wstring(), false, rel, changeTime, identity);
    } else {
        // No copy of this content yet: the file goes into the cache folder like the first time.
        r = removeLocalFile(path, md5, mtime, cache, true, rel, changeTime, identity);
        if (r == KD_FILE_MOVED_ASIDE || r == KD_FILE_COPIED_ASIDE)
            db->addCachedCopy(rel, size, md5, mtime, 1);
        // After a move the file is gone, which counts as 0 and lets the waiting entry go. After a
        // mere copy the original remains, so the entry has to stay.
        if (r == KD_FILE_MOVED_ASIDE)
            r = 0;
        else if (r == KD_FILE_COPIED_ASIDE)
            r = KD_FILEACCESSERR;
    }
    if (r == 0)
        db->dropTodoFileRecord(path);
    return r;
}

int DownDelFileTask::processTodoTask() {
    IDBAccessor* db = syncDB();
    if (db->checkTodoRecord(path) == KD_DB_CHECK_HIT)
        return KD_CANCLE;
    // Whether the file came back on the server is asked before anything is removed.
    if (downtask::entryAt(path) != downtask::Entry::None) {
        // With nothing left at the path this block is skipped, and only the waiting entry remains
        // to be settled.
        std::wstring serverPath;
        if (!downtask::serverPathOf(path, groupId, serverPath))
            return KD_CANCLE;  // the space is gone: the file stays
        FileMetaInfo info;
        // A failed query does not mean that the file is gone: its error is returned and the local
        // file is not touched.
        const int asked = TervioAPI::getInstance().getFileInfoByAbsPath(groupId, serverPath, info);
        if (asked != 0)
            return asked;
        // Different content on the server does not stop the removal: with 100 bytes recorded and
        // 120 on the server, the local file is still the old content and goes.
        if (info.status != 0 && info.size == size && info.md5 == md5)
            return KD_CANCLE;  // back with the same content: the local file stays
    }
    return retryRemoveLocalFile();
}

void DownDelFileTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(path);
    logTask(kept ? kKept : TaskLogText::DownDelFileSuccess, path, id);
}

void DownDelFileTask::OnFailed() {
    logTask(TaskLogText::DownDelFileFailure, path, id);
}

void DownDelFileTask::OnCancelTodo() {
    downtask::log(kdLog::KD_WARN,
                  QStringLiteral("Cancel掉%1的下行删除todo任务").arg(downtask::logPath(path)));
    syncDB()->dropTodoFileRecord(path);
    releaseShellItemAndParents(path, downtask::syncRoot(), false);
}

std::wstring DownDelFileTask::getBriefName() const {
    return downtask::briefName(getFileName(path));
}
