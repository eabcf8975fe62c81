/*
 * Compares a space's sorted local listing with its sorted records and turns the differences into
 * upload tasks. Both getTask overloads end in walk, which settles the root path, gathers folder
 * tasks and file tasks in two lists of their own and passes them to the move and rename detection,
 * which appends its result to the caller's list. The two walks advance the cursors to their end,
 * and mayDelete decides on each delete before it is made.
 */
#include "kdsync/sync/analyze/UploadTaskAnalyzer.h"

#include <QString>

#include "kdsync/sync/analyze/MoveRenameDetector.h"
#include "kdutils/PathRules.h"

UploadTaskAnalyzer::UploadTaskAnalyzer(const FolderList& recordedFolders, const FileList& recordedFiles,
                                       qint64 groupId)
    : m_folders(recordedFolders), m_files(recordedFiles), m_groupId(groupId) {}

int UploadTaskAnalyzer::getTask(const std::wstring& root, UploadTaskList& tasks,
                                RangeIterator<FolderMetaInfo>& localFolders,
                                RangeIterator<FileMetaInfo>& localFiles) {
    return walk(root, tasks, localFolders, localFiles);
}

int UploadTaskAnalyzer::getTask(const std::wstring& root, UploadTaskList& tasks,
                                RangeSkipIterator<FolderMetaInfo>& localFolders,
                                RangeSkipIterator<FileMetaInfo>& localFiles) {
    return walk(root, tasks, localFolders, localFiles);
}

int UploadTaskAnalyzer::walk(const std::wstring& root, UploadTaskList& tasks,
                             RecordCursor<FolderMetaInfo>& localFolders,
                             RecordCursor<FileMetaInfo>& localFiles) {
    // The caller's list may already hold tasks, so the result is the growth of the list. It is
    // measured after the detection, which can turn a delete and an add into one task.
    const size_t n = tasks.size();
    m_root = root;
    // Folder paths end in '/', so a root given as "/a/kd" has to become "/a/kd/" to equal its own
    // entry. This comes before the walks because they and mayDelete compare with m_root.
    if (m_root.empty() || m_root.back() != L'/')
        m_root += L'/';
    UploadTaskList folderTasks;
    UploadTaskList fileTasks;
    getFolderTask(m_folders, folderTasks, localFolders);
    getFileTask(m_files, fileTasks, localFiles);
    merge(root, folderTasks, fileTasks, tasks);
    return int(tasks.size() - n);
}

bool mayHaveChanged(const FileStamp& listed, const FileStamp& recorded) {
    const StampMatch match = compareStamp(listed, recorded);
    return match == StampMatch::Changed || match == StampMatch::ContentDecides;
}

bool mayAdoptStamp(const FileStamp& listed, const FileStamp& recorded, FileStamp& adopted) {
    if (compareStamp(listed, recorded) != StampMatch::Unproven)
        return false;
    // Starts from the record's stamp, so that what the listing cannot add stays as recorded.
    adopted = recorded;
    if (listed.identity.known())
        adopted.identity = listed.identity;
    // Only a missing change time (0) is filled in; one the record already has is kept.
    if (recorded.changeTime == 0)
        adopted.changeTime = listed.changeTime;
    // False when the listing added nothing, which keeps getFileTask from noting a sighting without
    // effect.
    return adopted.identity != recorded.identity || adopted.changeTime != recorded.changeTime;
}

bool UploadTaskAnalyzer::mayDelete(const std::wstring& path, int status) const {
    if (status != 0 || path == m_root)
        return false;
    // Without a list of unknown paths the listing counts as complete, and a record's absence from
    // it is enough for a delete.
    return !(m_unknown && isAtOrBelowAny(path, *m_unknown));
}

int UploadTaskAnalyzer::getFolderTask(const FolderList& recorded, UploadTaskList& tasks,
                                      RecordCursor<FolderMetaInfo>& local) {
    size_t i = 0;
    while (!local.atEnd()) {
        const FolderMetaInfo& here = *local.current();
        // With the records used up, -1 makes the remaining local entries adds. For local a, c and
        // recorded a, b: a matches, c sorts after b so b is deleted, then c is added.
        const int c = i < recorded.size() ? kd::pathCompare(here.absPath, recorded[i]->absPath) : -1;
        if (c < 0) {
            if (here.absPath != m_root)
                tasks.push_back(UploadTaskDesc::addDir(m_groupId, here));
            local.advance();
        } else if (c == 0) {
            local.advance();
            ++i;
        } else {
            if (mayDelete(recorded[i]->absPath, recorded[i]->status))
                tasks.push_back(UploadTaskDesc::delDir(m_groupId, *recorded[i]));
            ++i;
        }
    }
    // Records that sort after the last local entry. An empty listing brings all of them here,
    // where mayDelete alone holds deletes back.
    for (; i < recorded.size(); ++i) {
        if (mayDelete(recorded[i]->absPath, recorded[i]->status))
            tasks.push_back(UploadTaskDesc::delDir(m_groupId, *recorded[i]));
    }
    return int(tasks.size());
}

int UploadTaskAnalyzer::getFileTask(const FileList& recorded, UploadTaskList& tasks,
                                    RecordCursor<FileMetaInfo>& local) {
    size_t i = 0;
    while (!local.atEnd()) {
        const FileMetaInfo& here = *local.current();
        const int c = i < recorded.size() ? kd::pathCompare(here.absPath, recorded[i]->absPath) : -1;
        if (c < 0) {
            tasks.push_back(UploadTaskDesc::addFile(m_groupId, here));
            local.advance();
        } else if (c == 0) {
            const FileMetaInfo& rec = *recorded[i];
            FileStamp adopted;
            // Tested before the stamps, so that such a record gets neither a modify nor a
            // sighting.
            if (rec.status != 0) {
                // An unfinished operation: its task decides.
            } else if (mayHaveChanged(here.stamp(), rec.stamp())) {
                tasks.push_back(UploadTaskDesc::modifyFile(m_groupId, here, rec));
            } else if (m_sightings && mayAdoptStamp(here.stamp(), rec.stamp(), adopted)) {
                m_sightings->push_back(FileSighting{rec.absPath, rec.stamp(), adopted});
            }
            local.advance();
            ++i;
        } else {
            if (mayDelete(recorded[i]->absPath, recorded[i]->status))
                tasks.push_back(UploadTaskDesc::delFile(m_groupId, *recorded[i]));
            ++i;
        }
    }
    for (; i < recorded.size(); ++i) {
        if (mayDelete(recorded[i]->absPath, recorded[i]->status))
            tasks.push_back(UploadTaskDesc::delFile(m_groupId, *recorded[i]));
    }
    return int(tasks.size());
}

void UploadTaskAnalyzer::merge(const std::wstring& root, const UploadTaskList& folderTasks,
                               const UploadTaskList& fileTasks, UploadTaskList& tasks) {
    // The detection gets the root as the caller gave it, without the '/' that m_root may have
    // gained, and an empty digest when none was set.
    CMergeHelper().merge(QString::fromStdWString(root), folderTasks, fileTasks, tasks, true,
                         m_digest ? *m_digest : ContentDigest());
}
