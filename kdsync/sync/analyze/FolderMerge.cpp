/*
 * Splits the upload list in one pass; both parts keep their original order.
 */
#include "kdsync/sync/analyze/FolderMerge.h"

#include "kdsync/sync/analyze/MassRemoval.h"

UploadTaskList takeOutForMerge(UploadTaskList& descs,
                               const std::function<bool(const UploadTaskDesc&)>& editIsTheUsers) {
    UploadTaskList taken;
    UploadTaskList kept;
    kept.reserve(descs.size());
    for (UploadTaskDesc& d : descs) {
        const bool remove = isRemoval(d);
        // With an empty callback, every edit is taken.
        const bool olderEdit = d.type == UpModifyFile && !(editIsTheUsers && editIsTheUsers(d));
        (remove || olderEdit ? taken : kept).push_back(std::move(d));
    }
    // The loop moved every entry out of descs, so kept must replace it.
    descs.swap(kept);
    return taken;
}
