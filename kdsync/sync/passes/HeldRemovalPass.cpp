// The local pass's last check before removes reach the service: removes that would empty a space
// are held until the user answers (HeldRemovals).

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
    if (m_heldRemovals.removesWait()) {
        // The removes that wait go with a pass of the quiet folder, even when nothing changes
        // any more.
        resetStamps();
    }
}

void SyncDiffPasses::answerHeldRemovals(qint64 spaceId, bool removeOnService) {
    m_heldRemovals.answer(spaceId, removeOnService, db());
    // The next ticks pass over the folder and the spaces again, whichever the answer.
    resetStamps();
}

void SyncDiffPasses::applyHeldRemovalAnswers() {
    if (m_heldRemovals.applyAnswers(db())) {
        // The files whose records went come back with the server pass.
        resetStamps();
    }
}
