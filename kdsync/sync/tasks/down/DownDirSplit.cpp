/*
 * Replaces a folder relocation by two ordered task lists, both built from one read of the records
 * under the old path. Nothing on the disk or in the database is changed here; the appended tasks
 * do that when they run. The removals have to come before the creations, since these look for the
 * copies the removals keep.
 */
#include "kdsync/sync/tasks/down/DownDirSplit.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskResult.h"
#include "kdsync/sync/tasks/down/DownAddDirTask.h"
#include "kdsync/sync/tasks/down/DownDelDirTask.h"
#include "kdsync/sync/tasks/down/DownDelFileTask.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

namespace {

bool isSynced(int status, qint64 id) {
    return status == 0 && id > 0;
}

}  // namespace

int splitFolderRelocation(qint64 groupId, const std::wstring& oldPath, const std::wstring& newPath,
                          const qint64* newParentId, std::deque<ITask*>& front, std::deque<ITask*>& back) {
    // Checked before anything is queued: the factory is needed only for the file creations at the
    // end, and failing there would leave removals without their counterparts.
    DownloadTaskFactory* factory = downtask::splitTaskFactory();
    if (!factory) {
        downtask::log(kdLog::KD_ERROR,
                      QStringLiteral("无下载任务工厂，%1 不拆分").arg(downtask::logPath(oldPath)));
        return KD_TASK_NOT_IMPLEMENTED;
    }
    DbFolderList folders;
    DbFileList files;
    const int r = syncDB()->getRecordsUnderPath(oldPath, folders, files);
    if (r != 0) {
        downtask::log(
            kdLog::KD_ERROR,
            QStringLiteral("读取 %1 下的记录失败，错误值：%2").arg(downtask::logPath(oldPath)).arg(r));
        return r;
    }
    // Length of the prefix to exchange. With "/a/old/" (7 characters) and "/a/new/", the record
    // "/a/old/x/f.txt" keeps "x/f.txt" and becomes "/a/new/x/f.txt".
    const size_t cut = oldPath.size();

    for (const auto& g : files) {
        if (!isSynced(g->status, g->id))
            continue;
        downtask::appendTask<DownDelFileTask>(front, groupId, g->id, g->version, g->absPath, g->size, g->md5,
                                              g->mtime, g->changeTime, g->identity);
    }
    // The reverse walk gives children before parents only if getRecordsUnderPath lists parents
    // first; the creation loop below relies on the same order.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
        if (isSynced((*f)->status, (*f)->id))
            downtask::appendTask<DownDelDirTask>(front, groupId, (*f)->id, (*f)->absPath);
    }

    for (const auto& f : folders) {
        if (!isSynced(f->status, f->id))
            continue;
        FolderMetaInfo moved = *f;
        // Only the top folder changes its name and parent; the entries below keep theirs and get a
        // new path prefix.
        if (moved.absPath == oldPath) {
            moved.name = getFileName(newPath);
            if (newParentId)
                moved.pid = *newParentId;
        }
        moved.absPath = newPath + f->absPath.substr(cut);
        if (!kd::fitsPathLimit(moved.absPath))
            continue;
        moved.status = -1;
        downtask::appendTask<DownAddDirTask>(back, groupId, moved);
    }
    for (const auto& g : files) {
        if (!isSynced(g->status, g->id))
            continue;
        FileMetaInfo moved = *g;
        moved.absPath = newPath + g->absPath.substr(cut);
        if (!kd::fitsPathLimit(moved.absPath))
            continue;
        downtask::appendTask(back, factory->create(DownloadTaskDesc::addFile(groupId, moved)));
    }
    return 0;
}
