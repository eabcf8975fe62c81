// The local pass's last check before removes reach the service: removes that would empty a space
// are held until the user answers or the files are back (HeldRemovals).

#include <QString>

#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"

void SyncDiffPasses::holdMassRemovals(UploadTaskList& descs, bool settled) {
    for (const SpaceRemovals& held : m_heldRemovals.hold(descs, db(), settled)) {
        if (m_host) {
            m_host->reportHeldRemovals(held.spaceId, held.removedFiles, held.recordedFiles,
                                       QString::fromStdWString(spaces().getSpaceRootPath(held.spaceId)));
        }
    }
    for (qint64 space : m_heldRemovals.released()) {
        if (m_host) {
            m_host->reportHeldRemovalsEnded(space);
        }
    }
    if (m_heldRemovals.removesWait() || m_heldRemovals.restored()) {
        // The removes that wait go with a pass of the quiet folder, even when nothing changes
        // any more; the files whose records went come back with the server pass.
        resetStamps();
    }
}

void SyncDiffPasses::answerHeldRemovals(qint64 spaceId, bool removeOnService) {
    m_heldRemovals.answer(spaceId, removeOnService, db());
    // The next ticks pass over the folder and the spaces again, whichever the answer.
    resetStamps();
}
