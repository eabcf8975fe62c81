/*
 * Moves one file on the disk by a rename, or builds the delete and add tasks that stand in for the
 * move. relocateLocalFile asks for the second way with KD_TASK_MUST_SPLIT. splitFileRelocation
 * then needs the record still to be readable under the old path, since both tasks are built from
 * it.
 */
#include "kdsync/sync/tasks/down/DownFileRelocation.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/model/TaskResult.h"
#include "kdsync/sync/passes/LocalFirst.h"
#include "kdsync/sync/tasks/down/DownDelFileTask.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdutils/PathRules.h"
#include "platform/base/FsOps.h"
#include "platform/log/kdLog.h"

int relocateLocalFile(qint64 id, const std::wstring& oldPath, const std::wstring& newPath) {
    if (downtask::entryAt(oldPath) != downtask::Entry::File) {
        LocalFirst* localFirst = LocalFirst::installed();
        // Asked only when no plain file is at the old path: local changes not compared yet may
        // explain its absence, and a split now would run ahead of them.
        if (localFirst && localFirst->deferMove(id)) {
            downtask::log(
                kdLog::KD_INFO,
                QStringLiteral("%1( %2 ) 所在的目录在本地已不在，且有未比较的本地改动：先比较本地改动")
                    .arg(downtask::logPath(oldPath), int64ToQString(id)));
            return KD_TASK_IGNORED;
        }
        return KD_TASK_MUST_SPLIT;
    }
    const int err =
        folderwrite::renameNoReplace(QString::fromStdWString(oldPath), QString::fromStdWString(newPath));
    // Each rename error, an occupied target included, leads to the split; the delete task then
    // compares the file with its record before removing it.
    return err == 0 ? KD_OK : KD_TASK_MUST_SPLIT;
}

int splitFileRelocation(qint64 groupId, qint64 id, qint64 version, const std::wstring& oldPath,
                        const std::wstring& newPath, const qint64* newDirId, std::deque<ITask*>& front,
                        std::deque<ITask*>& back) {
    DownloadTaskFactory* factory = downtask::splitTaskFactory();
    if (!factory) {
        downtask::log(kdLog::KD_ERROR,
                      QStringLiteral("无下载任务工厂，%1 不拆分").arg(downtask::logPath(oldPath)));
        return KD_TASK_NOT_IMPLEMENTED;
    }
    FileMetaInfo rec;
    const int r = syncDB()->loadFileRecord(id, oldPath, rec);
    if (r != 0) {
        downtask::log(kdLog::KD_ERROR, QStringLiteral("读取 %1( %2 ) 文件的记录失败，错误值：%3，不拆分任务")
                                           .arg(downtask::logPath(oldPath), int64ToQString(id))
                                           .arg(r));
        return r;
    }
    downtask::appendTask<DownDelFileTask>(front, groupId, id, version, oldPath, rec.size, rec.md5, rec.mtime,
                                          rec.changeTime, rec.identity);
    if (newDirId)
        rec.dirId = *newDirId;
    // Name, extension and path have to agree with the new target, while size and MD5 stay as
    // recorded, because the add finds the kept copy by them.
    downtask::splitFileName(getFileName(newPath), rec.fileName, rec.extension);
    rec.absPath = newPath;
    downtask::appendTask(back, factory->create(DownloadTaskDesc::addFile(groupId, rec)));
    return 0;
}
