#pragma once

// Move and rename detection. The upload analysis sees a local move or rename only as a delete at
// the old path and an add at the new one; this folds such pairs into single server operations.
// A deleted folder tree and an added one with the same inner structure become a folder rename
// (same parent folder) or move (same last name); a deleted and an added file that are one file
// become a file rename or move. A deleted tree without a partner first gives up its files that
// reappeared elsewhere (file moves and renames, ahead of the folder's delete), then collapses into
// the delete of its top folder.
//
// One file, moved or renamed:
// - Proven by its identity (device and inode number, kept by a rename) with the same size,
//   creation and modification time, where the creation time is the file's birth time. Files
//   written within one clock tick share size and times, so the times alone would pair a file with
//   its neighbour's name and the service would hold the neighbour's content there; and a file
//   written after another was removed may take the removed one's inode number, which without a
//   birth time leaves nothing to tell a copy that kept its times (`cp -p`) from the removed file.
// - Otherwise the content decides: the added file must hold the removed file's recorded content
//   (MD5). This covers identities that cannot tell (a record made before identities were kept, a
//   file system without inode numbers or birth times, a copy restored onto a new disk) and new
//   files written in the place of old ones (a branch switch, a build, a tool that writes a copy
//   and removes the original). A removed and an added file of the same size, creation and
//   modification time and no other identity pair first, the first in path order; the others only
//   one to one: a removed file and an added file of its content that each have no other partner of
//   that content within reach (the same folder or the same name). An empty file is never paired by
//   its content alone. An added file is read only where a removed file of its size is within
//   reach of it.
// Within a moved or renamed folder tree, each file facing its counterpart is proven by its
// identity or holds its content.

#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

// Whether the added file may be the removed one moved or renamed: the same size, creation and
// modification time (a rename moves the inode's change time, which is not compared), and
// identities that are not those of two files.
KDSYNC_EXPORT bool mayBeSameFile(const FileMetaInfo& removed, const FileMetaInfo& added);

// The MD5 (32 lower-case hex digits) of an added (listed) file's content, read from the disk; ""
// when it cannot be read. Asked only for added files of a removed file's size.
using ContentDigest = std::function<std::string(const FileMetaInfo& added)>;

// The tasks of one folder type and one file type of a space, grouped into trees of folders.
class KDSYNC_EXPORT COpForest {
public:
    using PathOf = const std::wstring& (UploadTaskDesc::*)() const;

    // Keeps the root ('\' turned into '/', a trailing '/' added) and picks the tasks of the two
    // types from the lists, in order. The lists must outlive the forest. |digest| (may be empty:
    // no file is paired by its content) reads the added files' content for this forest's removed
    // files.
    COpForest(const QString& root, const UploadTaskList& folderTasks, const UploadTaskList& fileTasks,
              TaskType folderType, TaskType fileType, const ContentDigest& digest = ContentDigest());

    // Groups the folder tasks into trees by |pathOf|: a folder whose parent is a folder of this
    // forest joins the parent's tree, any other starts one; a file joins the tree of its parent
    // folder, if there is one. Always false.
    bool build(PathOf pathOf);

    // Called on the delete forest with the add forest: appends the folder renames and moves,
    // (when |collapseDeletes|) the file renames and moves out of unpaired deleted trees and the
    // collapsed folder deletes, the other file renames and moves, and every task that was neither
    // merged nor consumed.
    void merge(COpForest& adds, UploadTaskList& outFolders, UploadTaskList& outFiles, bool collapseDeletes);

    // Same member count and the same paths below the two top folders, folder facing folder and
    // file facing file, and every file facing the same file (fileEqual): a new folder that only
    // looks like a removed one holds other content and is no rename or move of it. This forest's
    // paths are remove paths, |other|'s add paths.
    bool treeEqual(int tree, const COpForest& other, int otherTree) const;
    // The deleted file and the added file are one file: proven by the identity, or the same size
    // and the deleted file's recorded content in the added file.
    bool fileEqual(int file, const COpForest& other, int otherFile) const;
    // Consumes a tree: its top folder and every member are marked.
    void markFolderForMerge(int tree);

    int appendUnMergedFolderDiff(UploadTaskList& out) const;
    int appendUnMergedFileDiff(UploadTaskList& out) const;
    int appendUnMergedDiff(UploadTaskList& outFolders, UploadTaskList& outFiles) const;

    // 0 when both paths have the same parent folder, else 1 when they have the same last name,
    // else -1.
    static int getOpType(const std::wstring& p, const std::wstring& q);

private:
    struct Member {
        bool folder;
        int index;
    };
    struct Tree {
        int top;
        std::vector<Member> members;
    };

    const std::wstring& memberPath(const Member& member, PathOf pathOf) const;
    const std::wstring& topPath(int tree, PathOf pathOf) const;
    // Whether |added| holds the recorded content of |removed| (read through the digest).
    bool holdsRecordedContent(const FileMetaInfo& removed, const FileMetaInfo& added) const;
    // The file pass: pairs the unmarked deleted files (only those whose |only| is set, unless it is
    // empty) with unmarked added files, in the order of the header's rules, and appends the moves
    // and renames.
    void pairFiles(COpForest& adds, const std::vector<char>& only, UploadTaskList& outFiles);
    // Marks deleted file |file| and added file |addedFile| and appends their move or rename (|op| as
    // getOpType gives it).
    void pairUp(int file, COpForest& adds, int addedFile, int op, UploadTaskList& outFiles);

    std::wstring m_root;
    ContentDigest m_digest;
    std::vector<const UploadTaskDesc*> m_folders;
    std::vector<const UploadTaskDesc*> m_files;
    std::vector<char> m_folderMarks;
    std::vector<char> m_fileMarks;
    std::map<std::wstring, int> m_treeIndex;
    std::vector<Tree> m_trees;
};

class KDSYNC_EXPORT CMergeHelper {
public:
    // The whole detection over one space's folder and file tasks (in path order); appends to
    // |out|: folder moves and renames, collapsed folder deletes, file moves and renames,
    // remaining file deletes, remaining folder adds, remaining file adds, modifies.
    void merge(const QString& root, const UploadTaskList& folderTasks, const UploadTaskList& fileTasks,
               UploadTaskList& out, bool collapseDeletes, const ContentDigest& digest = ContentDigest());
};
