// The local pass's last check before removes reach the service: removes that would empty a space
// are held until the user answers (HeldRemovals).

#include <QString>

#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"

void SyncDiffPasses::holdMassRemovals(UploadTaskList& descs) {
    for (const SpaceRemovals& held : m_heldRemovals.hold(descs, db())) {
        if (m_host) {
            m_host->reportHeldRemovals(held.spaceId, held.removedFiles, held.recordedFiles,
                                       QString::fromStdWString(spaces().getSpaceRootPath(held.spaceId)));
        }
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
