/*
 * Resolves the collaborators of the passes at the moment of use: one that was set wins, otherwise
 * the process-wide one is taken, so a setter acts on the next call. Without a host, balloons are
 * dropped, but the stamp reset still happens, directly at the space manager.
 */
#include "kdsync/sync/passes/SyncDiffPasses.h"

#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtvsdk/CmdFeedback.h"
#include "kdutils/kdlib_wrapper.h"

SyncDiffPasses::SyncDiffPasses(UploadTaskFactory& upFactory, DownloadTaskFactory& downFactory)
    : QObject(nullptr), m_upFactory(upFactory), m_downFactory(downFactory) {}

SyncDiffPasses::~SyncDiffPasses() = default;

TaskProcessor& SyncDiffPasses::processor() {
    return m_processor ? *m_processor : TaskProcessor::instance();
}

SyncSourcerManager& SyncDiffPasses::spaces() {
    return m_spaces ? *m_spaces : SyncSourcerManager::instance();
}

FileManage* SyncDiffPasses::watcher() {
    return m_watcher ? m_watcher : kdlib_wrapper<FileManage, defaultCons<FileManage>>::getInstance();
}

IDBAccessor* SyncDiffPasses::db() {
    return syncDB();
}

void SyncDiffPasses::resetStamps() {
    if (m_host) {
        m_host->resetStamps();
    } else {
        spaces().clearPushStamps();
    }
}

void SyncDiffPasses::showBalloon(const QString& text, const QString& title) {
    if (m_host) {
        m_host->showBalloon(text, title);
    }
}

// Ownership leaves the smart pointers here, so the receiver of the raw list must queue or delete
// the tasks. Reserving first keeps push_back from reallocating, and possibly throwing, after a
// task was already released.
std::vector<ITask*> SyncDiffPasses::release(std::vector<std::unique_ptr<ITask>>& tasks) {
    std::vector<ITask*> raw;
    raw.reserve(tasks.size());
    for (std::unique_ptr<ITask>& task : tasks) {
        raw.push_back(task.release());
    }
    tasks.clear();
    return raw;
}
