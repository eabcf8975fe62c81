#pragma once

// The difference passes of the sync thread: restoring unfinished work at start, the server pass
// per changed space, the team-area pass and the local pass. Each gathers its inputs (server
// trees, recorded trees, the folder listing, exclusions), runs an analyzer and hands the tasks,
// built by the two factories, to the task processor. Runs on the sync thread.
//
// Data safety: what a pass could not see is unknown, never deleted. A server tree that failed
// produces no pass at all; a local folder that could not be listed, a name that cannot be placed
// and a team folder whose rename did not reach the server produce no delete. A listing of a sync
// folder that was not the recorded one just before or just after it was made is not used at all.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/SyncPasses.h"
#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"
#include "kdsync/sync/passes/HeldRemovals.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileFinder.h"

class CFeedBackHandler;
class DownloadTaskFactory;
class FileManage;
class IDBAccessor;
class ITask;
class SyncSourcerManager;
class TaskProcessor;
class UploadTaskFactory;

class KDSYNC_EXPORT SyncDiffPasses : public QObject, public ISyncPasses {
    Q_OBJECT
public:
    // The factories are kept by reference and must outlive the passes.
    SyncDiffPasses(UploadTaskFactory& upFactory, DownloadTaskFactory& downFactory);
    ~SyncDiffPasses() override;

    // Collaborators (not owned; null: the process-wide ones). Set before the first pass.
    void setProcessor(TaskProcessor* processor) { m_processor = processor; }
    void setSpaces(SyncSourcerManager* spaces) { m_spaces = spaces; }
    void setWatcher(FileManage* watcher) { m_watcher = watcher; }
    void setHost(ISyncPassHost* host) override { m_host = host; }

    int resumeUnfinishedTasks() override;
    int pullSrvGroupDiff() override;
    int pullSrvDiff(std::vector<qint64>& changed) override;
    using ISyncPasses::scanLocalDiff;
    int scanLocalDiff(bool settled) override;
    void answerHeldRemovals(qint64 spaceId, bool removeOnService) override;

    // The server tree of one space with local paths under the space's folder, sorted by path:
    // from the cache when the space's server stamp did not move, else fetched and cached.
    // Objects whose names cannot be placed here are left out and their ids added to
    // |unplaceable| (their recorded counterparts are then neither changed nor deleted).
    // Names that are no safe local names (isSafeServerName) are left out the same way, with
    // everything below them, and reported once. -6 when the tree names folders it does not hold.
    int getServerTree(qint64 spaceId, FolderList& folders, FileList& files,
                      std::vector<qint64>* unplaceable = nullptr);
    // getServerTree with the server stamp already asked for.
    int getServerTreeAt(qint64 spaceId, qint64 serverStamp, FolderList& folders, FileList& files,
                        std::vector<qint64>* unplaceable);
    // After -81 from a space: the space is dropped locally when the user is no longer a member.
    void confirmSelfWithSpecialGroup(qint64 spaceId);
    // Team folders renamed on the server follow locally.
    void renameChangedGroups(const std::vector<TVGroupInfo>& serverGroups,
                             const std::vector<TVGroupInfo>& localGroups);
    // Drops stored exclusions of personal folders that the server no longer has. A failed
    // listing keeps the list as it is (0: the local pass goes on with it).
    int validateExclusions();
    // One report per distinct text and process, while no report is in flight.
    void reportIncompletePaths(const QString& text);
    bool isReportInFlight() const { return !m_feedback.isNull(); }

public slots:
    void onFeedBackSlot(int result);

private:
    TaskProcessor& processor();
    SyncSourcerManager& spaces();
    FileManage* watcher();
    IDBAccessor* db();
    void resetStamps();
    void showBalloon(const QString& text, const QString& title);
    // One space's part of the server pass; a failure ends the pass.
    int appendSpaceDownloads(qint64 spaceId, const std::vector<std::wstring>& excluded,
                             std::vector<std::unique_ptr<ITask>>& tasks, bool& unfinished);
    static std::vector<ITask*> release(std::vector<std::unique_ptr<ITask>>& tasks);
    // Reports, once per path, the entries of |folders| and |files| from the given positions on,
    // which are not uploaded because of |why|; every path goes to |refused|.
    void reportRefused(const FolderList& folders, const FileList& files, size_t folderFrom, size_t fileFrom,
                       const QString& why, std::vector<std::wstring>& refused);
    void reportRefused(const std::vector<std::wstring>& paths, const QString& why,
                       std::vector<std::wstring>& refused);
    // One balloon for the items |shown| (names or paths in the sync folder) that |failed| (未能上传,
    // 未能同步到本机) because of |why|; nothing when there are none.
    void showNotSynced(const QStringList& shown, const QString& failed, const QString& why);
    // The folders of the listing that are the roots of other mounts are left out of the sync: each
    // joins the stored exclusions and |excluded| (sorted), and is reported once while it stays a
    // mount point; every one goes to |reported|.
    void leaveOutMounts(const std::vector<std::wstring>& mounts, std::vector<std::wstring>& excluded,
                        std::vector<std::wstring>& reported);
    // The mounts inside the folder that refused a task's change since the last pass (a file system
    // mounted after the change was planned, see FolderWrites.h) are left out the same way, before
    // anything is planned or restored again with |excluded| (the stored exclusions).
    void leaveOutMountsMet(std::vector<std::wstring>& excluded);
    // The entries the listing left out (a path too long, a name that is not valid UTF-8, a fifo,
    // socket or device) are reported once each; the over-long ones are set aside in |refusedFolders| and
    // |refusedFiles| as refused items. Excluded and ignored names are left alone.
    void takeSkippedNames(const std::vector<FileFinder::Skipped>& skipped,
                          const std::vector<std::wstring>& excluded, FolderList& refusedFolders,
                          FileList& refusedFiles, std::vector<std::wstring>& refusedNow);
    // The symbolic links that the listing left out (never followed, never synced) are taken out of
    // |skipped|; those not excluded are counted and, when their number differs from the one said
    // last, said once: a log line and a balloon, with how many.
    void reportLinks(std::vector<FileFinder::Skipped>& skipped, const std::vector<std::wstring>& excluded);
    // The local pass found the sync folder missing or replaced: logged; KD_SYNC_ROOT_LOST.
    int rootLost();
    // The end of the local pass: deletes of items that moved to where they are refused are held
    // back, and the upload tasks of |descs| go to the processor. -1 when there are none.
    int handOverUploads(UploadTaskList& descs, const FolderList& refusedFolders, const FileList& refusedFiles,
                        bool settled);
    // While the folder is merged rather than compared (SyncRootMerge.h): the removes and the older
    // edits of |descs| are taken out and their records forgotten, so that the server pass brings
    // the service's files back. A pass over the whole folder (|listedWhole|) ends the merge.
    void mergeWithoutHistory(UploadTaskList& descs, bool listedWhole);
    // The removes of |descs| that would empty a space are taken out and held (HeldRemovals); the
    // host is told of each space held anew or with more removes, and of each held no longer.
    // Of a pass taken while the folder still changes (|settled| false) the removes wait for a
    // later pass, for a bounded time. The answers "keep" are carried out here (no task runs).
    void holdMassRemovals(UploadTaskList& descs, bool settled);
    // Forgets the reported paths that are not in |refused| (sorted here): a later refusal of
    // such a path is reported again.
    void forgetReported(std::vector<std::wstring>& refused);
    // Reports, once per space and id, the server objects of |folders| and |files| that have no
    // local path (their names cannot be used here), and removes them from the lists.
    void leaveOutUnplaceable(qint64 spaceId, FolderList& folders, FileList& files);
    // Reports, once per space and id, the server objects left out for a path too long for this
    // file system (id, path; filtServerObjWithIllegalOrTooLongAbsPath).
    void reportTooLong(qint64 spaceId, const std::vector<std::pair<qint64, std::wstring>>& tooLong);

    UploadTaskFactory& m_upFactory;
    DownloadTaskFactory& m_downFactory;
    TaskProcessor* m_processor = nullptr;
    SyncSourcerManager* m_spaces = nullptr;
    FileManage* m_watcher = nullptr;
    ISyncPassHost* m_host = nullptr;
    QPointer<CFeedBackHandler> m_feedback;  // the report in flight
    QString m_lastIncompleteReport;
    HeldRemovals m_heldRemovals;
    std::set<std::wstring> m_reported;                          // local paths reported as not uploaded
    std::set<std::wstring> m_mountPoints;                       // of the last listing, and met by tasks since
    std::set<std::pair<qint64, qint64>> m_reportedUnplaceable;  // (space, id) of server objects left out
    size_t m_reportedLinks = 0;                                 // symbolic links said not synced
};

// The team markers directly inside the team folders (|teamArea| ending in '/'): group id ->
// team folder (ending in '/'). Of folders nested in one another only the outer one counts; of
// two folders naming the same group the one that sorts first.
KDSYNC_EXPORT std::map<qint64, std::wstring> readGroupMarkers(const std::wstring& teamArea,
                                                              const std::vector<std::wstring>& markers);
