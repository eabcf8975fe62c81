#pragma once

// Turns the differences between the local listing of one space and the tree recorded at the
// last sync into upload task descriptions. Pure: it reads the lists it is given and nothing else.
//
// Both sides are compared by path in one merge walk (all lists sorted with kd::pathLess, free of
// duplicate paths, folder paths ending in '/'): only local -> add; only recorded -> delete; a
// file on both sides that may have changed (mayHaveChanged) -> modify: the modify task compares
// the content with the record's MD5 and, when only the times or the identity moved, records them
// without sending anything. Recorded entries with a status other than 0 (an unfinished
// operation) get neither a delete nor a modify. Deletes and adds then go through the move and
// rename detection. A file found as recorded whose record keeps no identity to tell is noted, so
// that the record takes the identity seen (mayAdoptStamp).
//
// Deletes are decided against the recorded tree only: a recorded entry at or below one of the
// unknown paths (folders that could not be listed, files that could not be examined, and the
// subtrees that another space's pass compares) is never deleted.

#include <QtGlobal>

#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/MoveRenameDetector.h"
#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

// Whether a listed file may hold other content than its record: its size or modification time
// differs, the inode's change time moved since the record was made (every write moves it, also
// one after which a tool put the modification time back; a rename or a change of mode moves it
// too, so only the content can tell), or it is another file than the recorded one (its identity:
// a file put in the place of another, written within the same clock tick, shares its size and
// times). A record without a change time or identity is judged by what it keeps.
KDSYNC_EXPORT bool mayHaveChanged(const FileStamp& listed, const FileStamp& recorded);
// Whether the record of a file that has not changed by mayHaveChanged may take what the look
// adds to it: an identity the record lacks (or holds under an older device number), or a change
// time it lacks. |adopted| := the record's stamp with them.
KDSYNC_EXPORT bool mayAdoptStamp(const FileStamp& listed, const FileStamp& recorded, FileStamp& adopted);

class KDSYNC_EXPORT UploadTaskAnalyzer {
public:
    // Keeps references only: the lists must outlive the analyzer. One analyzer serves one space.
    UploadTaskAnalyzer(const FolderList& recordedFolders, const FileList& recordedFiles, qint64 groupId);

    // Paths whose content this pass did not see, sorted with kd::pathLess (folders ending in
    // '/'). Kept by reference; nullptr (the default) means the listing is complete.
    void setUnknownPaths(const std::vector<std::wstring>* unknownPaths) { m_unknown = unknownPaths; }
    // Where the files found as recorded whose records may take the stamp seen (mayAdoptStamp) are
    // appended; nullptr (the default): not noted.
    void setSightings(std::vector<FileSighting>* sightings) { m_sightings = sightings; }
    // Reads the content of an added file for the move and rename detection (kept by reference);
    // none by default: pairs whose identities cannot prove them stay a delete and an add.
    void setContentDigest(const ContentDigest* digest) { m_digest = digest; }

    // Appends the space's tasks to |tasks| and returns how many it appended. |root| is the
    // space's root folder; an entry equal to it is never added or deleted. A team area's pass
    // walks its ranges of the listing, the personal space's pass the whole listing without the
    // team areas' ranges.
    int getTask(const std::wstring& root, UploadTaskList& tasks, RangeIterator<FolderMetaInfo>& localFolders,
                RangeIterator<FileMetaInfo>& localFiles);
    int getTask(const std::wstring& root, UploadTaskList& tasks,
                RangeSkipIterator<FolderMetaInfo>& localFolders, RangeSkipIterator<FileMetaInfo>& localFiles);

    // The folder walk and the file walk; both return the size of |tasks|.
    int getFolderTask(const FolderList& recorded, UploadTaskList& tasks, RecordCursor<FolderMetaInfo>& local);
    int getFileTask(const FileList& recorded, UploadTaskList& tasks, RecordCursor<FileMetaInfo>& local);

    // The move and rename detection over the folder and file tasks; appends to |tasks|.
    void merge(const std::wstring& root, const UploadTaskList& folderTasks, const UploadTaskList& fileTasks,
               UploadTaskList& tasks);

private:
    int walk(const std::wstring& root, UploadTaskList& tasks, RecordCursor<FolderMetaInfo>& localFolders,
             RecordCursor<FileMetaInfo>& localFiles);
    bool mayDelete(const std::wstring& path, int status) const;

    const FolderList& m_folders;
    const FileList& m_files;
    const qint64 m_groupId;
    const std::vector<std::wstring>* m_unknown = nullptr;
    std::vector<FileSighting>* m_sightings = nullptr;
    const ContentDigest* m_digest = nullptr;
    std::wstring m_root;
};
