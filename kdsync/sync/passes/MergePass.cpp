// The local pass over a folder taken without its history (SyncRootMerge.h): what the folder lacks
// or holds older is brought back from the service, never removed or replaced there.

#include <QString>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/analyze/FolderMerge.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/spaces/SyncRootMerge.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

}  // namespace

void SyncDiffPasses::mergeWithoutHistory(UploadTaskList& descs, bool listedWhole) {
    IDBAccessor* database = db();
    SyncSourcerManager& sm = spaces();
    const SyncRootMerge merge = kdrootid::pendingMerge(database, sm.getUserId());
    if (merge == SyncRootMerge::None) {
        return;
    }
    // Without a usable identity a file written after it was last synced is the user's edit; in an
    // older copy no file is newer than what was synced after the copy was made.
    const auto editIsTheUsers = [database, merge](const UploadTaskDesc& d) {
        FileMetaInfo recorded;
        return merge == SyncRootMerge::NoIdentity && database &&
               database->findPathRecord(d.file.absPath, recorded) == 0 && d.file.mtime > recorded.mtime;
    };
    const UploadTaskList taken = takeOutForMerge(descs, editIsTheUsers);
    int failed = 0;
    for (const UploadTaskDesc& d : taken) {
        // Without its record, a file the service holds is new to the server pass: it is downloaded,
        // beside the folder's own file of that name when that differs.
        const int r = !database ? KD_DB_FAILED
                      : d.type == UpDelDir
                          ? database->removeRecordsUnderPath(d.folder.absPath)
                          : database->deleteFileRecord(d.file.id, 0, d.file.version, d.file.absPath, 0);
        failed += r != 0 ? 1 : 0;
    }
    const QString root = QString::fromStdWString(sm.rootPath());
    kdLog::logText(kCategory, kdLog::KD_WARN,
                   QStringLiteral("同步目录%1与云端合并：%2项从云端恢复，不在云端删除或覆盖")
                       .arg(kdLog::escapeControls(root))
                       .arg(qulonglong(taken.size())));
    if (!taken.empty()) {
        // The server pass looks at the spaces again and brings the files back.
        resetStamps();
    }
    if (!listedWhole || failed != 0) {
        // What was not seen, or not forgotten, is merged by a later pass.
        kdLog::logText(
            kCategory, kdLog::KD_WARN,
            QStringLiteral("同步目录%1未能完整合并（%2项记录未能清除），下次继续").arg(root).arg(failed));
        return;
    }
    // Merged: the folder is the synced one again, and is compared from now on.
    if (kdrootid::noteMerge(database, sm.getUserId(), SyncRootMerge::None) == 0) {
        sm.advanceRootGeneration();
        kdLog::logText(
            kCategory, kdLog::KD_INFO,
            QStringLiteral("同步目录%1已与云端合并，此后按记录比较").arg(kdLog::escapeControls(root)));
    }
}
