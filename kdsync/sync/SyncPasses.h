#pragma once

// What the sync thread's loop asks of the difference passes: each gathers its inputs, builds the
// tasks and hands them to the task processor. Results: -1 nothing to do, -2 tasks handed over,
// 0 done, anything else a failure for the error handling.

#include <QString>
#include <QtGlobal>
#include <vector>

#include "kdsync/kdsync_global.h"

// What the passes ask of the sync thread that runs them.
class KDSYNC_EXPORT ISyncPassHost {
public:
    virtual ~ISyncPassHost();
    // Every stamp forgotten: the next ticks look at every space and at the sync folder again.
    virtual void resetStamps() = 0;
    // A balloon in the notification area (no link).
    virtual void showBalloon(const QString& text, const QString& title) = 0;
    // A local pass holds the removes that would empty the space |spaceId| (its folder |folder|):
    // |removedFiles| of its |recordedFiles| recorded files. Told when the space is held, and
    // again when the held removes cover more files; the answer comes back through
    // ISyncPasses::answerHeldRemovals.
    virtual void reportHeldRemovals(qint64 spaceId, qint64 removedFiles, qint64 recordedFiles,
                                    const QString& folder);
    // The space |spaceId| holds no removes any more: its files are back, or an answer "keep"
    // was carried out.
    virtual void reportHeldRemovalsEnded(qint64 spaceId);
};

class KDSYNC_EXPORT ISyncPasses {
public:
    virtual ~ISyncPasses();
    // The sync thread that runs the passes (not owned); set before the first pass.
    virtual void setHost(ISyncPassHost* /*host*/) {}
    // Restores unfinished transfers and pending deletions at start.
    virtual int resumeUnfinishedTasks() = 0;
    // Team areas joined, left or renamed on the server.
    virtual int pullSrvGroupDiff() = 0;
    // Server changes of the listed spaces (the personal space first).
    virtual int pullSrvDiff(std::vector<qint64>& changed) = 0;
    // Local changes of the sync folder. |settled|: the folder has been quiet for the settle time;
    // a pass taken while it still changes may upload, but the removes it finds wait.
    virtual int scanLocalDiff(bool settled) = 0;
    int scanLocalDiff() { return scanLocalDiff(true); }
    // The user's answer to held removes of a space (reportHeldRemovals): removed on the service
    // too, or kept there and brought back into the folder.
    virtual void answerHeldRemovals(qint64 /*spaceId*/, bool /*removeOnService*/) {}
};

// Restarting the whole program (after a reset of a space's records).
class KDSYNC_EXPORT IProcessRestarter {
public:
    virtual ~IProcessRestarter();
    virtual void rebootProcess() = 0;
};

// Starts the program again with "-delay 1500" and ends this one (on the GUI thread).
class KDSYNC_EXPORT SelfRestarter : public IProcessRestarter {
public:
    void rebootProcess() override;
};
