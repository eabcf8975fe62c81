/*
 * Feeds UploadTaskAnalyzer made-up local listings and recorded metadata and compares the upload
 * tasks it derives, as texts and in order, with the expected ones. The table tests hand their rows
 * to check, which runs analyze on each: it builds sorted lists, wraps the local ones in iterators,
 * sets the unknown paths and the content digest, and calls getTask. The remaining tests drive the
 * analyzer by hand, because they look at the fields of the tasks, the files read, the sightings,
 * or the part of a listing that belongs to one space. The setters have to run before getTask,
 * which does the comparing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "analyze_fixtures.h"
#include "kdsync/sync/analyze/UploadTaskAnalyzer.h"

using namespace analyze_test;

namespace {

// Used for both sides: local folders leave id at 0, recorded ones give the id under which they are
// stored. Folder paths end with a slash, file paths do not, which is how /s/x/ and /s/x can stand
// for a folder and a file of one name.
struct FolderDef {
    std::wstring path;
    qint64 id = 0;
    // 0 is a settled record. A row with -1 stands for an unfinished operation, and such a record
    // gets no task even when the folder is gone locally.
    int status = 0;
};

// One case of a table test. Rows are filled by position, so a new field belongs at the end and
// needs a default, as contentOf has; otherwise the existing rows would shift or stop compiling.
struct Row {
    const char* name;
    std::vector<FolderDef> localFolders;
    std::vector<FileDef> localFiles;
    std::vector<FolderDef> recordedFolders;
    std::vector<FileDef> recordedFiles;
    // Paths whose local state could not be found out. A folder is given with its trailing slash
    // and covers all below it, a file without one covers itself.
    std::vector<std::wstring> unknown;
    // The order counts too: the whole vector is compared, so the right tasks in another order fail
    // the row.
    std::vector<std::string> expected;
    // The content (MD5) of added files as the move detection reads it: (path, MD5); the others
    // hold a content of their own.
    std::vector<std::pair<std::wstring, std::string>> contentOf = {};
};

FolderList toFolders(const std::vector<FolderDef>& defs) {
    FolderList out;
    for (const auto& s : defs)
        out.push_back(folder(s.path, s.id, s.status));
    // Rows may name their entries in whatever order reads best; the analyzer and the iterators get
    // them in PathLess order, by which the recorded and the local side can be walked together.
    std::sort(out.begin(), out.end(), kd::PathLess());
    return out;
}

FileList toFiles(const std::vector<FileDef>& defs) {
    FileList out;
    for (const auto& s : defs)
        out.push_back(file(s));
    // The same order as for folders. The "output order" row relies on it, since it writes
    // /s/gone/y after /s/r1.
    std::sort(out.begin(), out.end(), kd::PathLess());
    return out;
}

// The personal space's pass over a listing without team areas.
UploadTaskList analyze(const Row& row) {
    const FolderList localFolders = toFolders(row.localFolders);
    const FileList localFiles = toFiles(row.localFiles);
    const FolderList recordedFolders = toFolders(row.recordedFolders);
    const FileList recordedFiles = toFiles(row.recordedFiles);
    // With no range to skip, the iterators run over the whole listing.
    const std::vector<PathRange> none;
    RangeSkipIterator<FolderMetaInfo> folderIt(none, localFolders);
    RangeSkipIterator<FileMetaInfo> fileIt(none, localFiles);
    // 42 is the group id the tasks get. It does not show in the texts;
    // DescriptionsCarryWhatTheTasksNeed checks it.
    UploadTaskAnalyzer analyzer(recordedFolders, recordedFiles, 42);
    analyzer.setUnknownPaths(&row.unknown);
    const ContentDigest digest = [&row](const FileMetaInfo& added) {
        for (const auto& content : row.contentOf) {
            if (content.first == added.absPath)
                return content.second;
        }
        // The path makes this content unique, and it cannot equal a recorded MD5 such as "md5-9".
        // So a file pairs by content only where the row says so in contentOf; without an entry, a
        // rename in the expected texts was found by size, times and identity.
        return "read " + u8(added.absPath);
    };
    // The analyzer takes the address, so the digest has to be a named object that lives until
    // getTask has returned.
    analyzer.setContentDigest(&digest);
    UploadTaskList tasks;
    const int n = analyzer.getTask(L"/s/", tasks, folderIt, fileIt);
    // The list starts empty, so the returned count has to equal its size. A mismatch is reported
    // under the row's name and the texts are still compared.
    EXPECT_EQ(int(tasks.size()), n) << row.name;
    return tasks;
}

void check(const std::vector<Row>& rows) {
    // EXPECT lets the loop go on after a failing row, so one run shows all rows that fail.
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, texts(analyze(row))) << row.name;
}

// Files are compared by size and modification time, and by identity where the record has one. The
// numbers after a path are size, modification time, creation time, id, status, version and inode
// number. Recorded as 5, 100, 10, a file seen as 6, 100, 10 or 5, 101, 10 is modified, while 5,
// 100, 11 is unchanged. With equal numbers but inode 8 in place of 7 it is modified too; a
// recorded inode of -1 means no identity, and then the inode is not compared.
TEST(UploadTaskAnalyzer, AddsDeletesAndModifies) {
    // Deleting a folder covers what was recorded in it: for /s/a/ with /s/a/f only DelDir /s/a/ is
    // expected. Deletions come before additions, so that a file /s/x can take the name of the
    // removed folder /s/x/. New folders come parent first, since a subfolder needs its parent to
    // exist.
    check({
        {"new folder and its subfolder, parent first",
         {{L"/s/n/"}, {L"/s/n/m/"}},
         {},
         {},
         {},
         {},
         {"AddDir /s/n/", "AddDir /s/n/m/"}},
        {"folder replaced by a file of the same name",
         {},
         {{L"/s/x", 5}},
         {{L"/s/x/", 3}},
         {},
         {},
         {"DelDir /s/x/", "AddFile /s/x"}},
        {"unchanged entries",
         {{L"/s/a/", 1}},
         {{L"/s/a/f", 5, 100, 10}},
         {{L"/s/a/", 1}},
         {{L"/s/a/f", 5, 100, 10, 9}},
         {},
         {}},
        {"creation time alone changed", {}, {{L"/s/f", 5, 100, 11}}, {}, {{L"/s/f", 5, 100, 10, 9}}, {}, {}},
        {"another file of the same size and times in its place (one clock tick)",
         {},
         {{L"/s/f", 5, 100, 10, 0, 0, 0, 8}},
         {},
         {{L"/s/f", 5, 100, 10, 9, 0, 0, 7}},
         {},
         {"ModifyFile /s/f"}},
        {"a record without identity is judged by size and times",
         {},
         {{L"/s/f", 5, 100, 10, 0, 0, 0, 8}},
         {},
         {{L"/s/f", 5, 100, 10, 9, 0, 0, -1}},
         {},
         {}},
        {"size changed",
         {},
         {{L"/s/f", 6, 100, 10}},
         {},
         {{L"/s/f", 5, 100, 10, 9}},
         {},
         {"ModifyFile /s/f"}},
        {"modification time changed",
         {},
         {{L"/s/f", 5, 101, 10}},
         {},
         {{L"/s/f", 5, 100, 10, 9}},
         {},
         {"ModifyFile /s/f"}},
        {"modified but the record holds an unfinished operation",
         {},
         {{L"/s/f", 6, 101, 10}},
         {},
         {{L"/s/f", 5, 100, 10, 9, -1}},
         {},
         {}},
        {"gone locally",
         {},
         {},
         {{L"/s/d/", 3}},
         {{L"/s/g", 5, 100, 10, 9}},
         {},
         {"DelDir /s/d/", "DelFile /s/g"}},
        {"gone locally but the record holds an unfinished operation",
         {},
         {},
         {{L"/s/d/", 3, -1}},
         {{L"/s/g", 5, 100, 10, 9, -1}},
         {},
         {}},
        {"walk continues after a recorded-only entry",
         {{L"/s/b/"}, {L"/s/c/"}},
         {{L"/s/b/g", 1, 1, 1}, {L"/s/c/f", 2, 2, 2}},
         {{L"/s/a/", 1}, {L"/s/c/", 3}},
         {{L"/s/a/f", 1, 1, 1, 7}, {L"/s/c/f", 2, 2, 2, 8}},
         {},
         {"DelDir /s/a/", "AddDir /s/b/", "AddFile /s/b/g"}},
        {"the space root itself is never added or deleted",
         {{L"/s/"}},
         {},
         {{L"/s/", 1}, {L"/s/old/", 2}},
         {},
         {},
         {"DelDir /s/old/"}},
    });
}

// An entry missing from the listing counts as deleted only if its place could be looked at.
// Otherwise a folder that was unreadable for a moment would have its recorded content removed by
// the upload. With /s/a/b/ unknown, /s/a/b/f and /s/a/b/c/ stay, while /s/a/h beside it is still
// deleted. The trailing slash ends the protected name: /s/a/ covers /s/a/b/ but not /s/ab/.
TEST(UploadTaskAnalyzer, NothingIsDeletedBelowWhatCouldNotBeListed) {
    check({
        {"unreadable folder: its recorded content stays",
         {{L"/s/a/"}, {L"/s/a/b/"}},
         {},
         {{L"/s/a/", 1}, {L"/s/a/b/", 2}, {L"/s/a/b/c/", 3}},
         {{L"/s/a/b/f", 1, 1, 1, 7}, {L"/s/a/b/c/g", 1, 1, 1, 8}, {L"/s/a/h", 1, 1, 1, 9}},
         {L"/s/a/b/"},
         {"DelFile /s/a/h"}},
        {"a folder that is itself unknown",
         {},
         {},
         {{L"/s/a/", 1}, {L"/s/a/b/", 2}},
         {{L"/s/a/b/f", 1, 1, 1, 7}},
         {L"/s/a/"},
         {}},
        {"a file that could not be examined",
         {},
         {},
         {},
         {{L"/s/c/long.txt", 1, 1, 1, 7}, {L"/s/c/x", 1, 1, 1, 8}},
         {L"/s/c/long.txt"},
         {"DelFile /s/c/x"}},
        {"a sibling whose name begins with the unknown name is not protected",
         {},
         {},
         {{L"/s/ab/", 1}},
         {},
         {L"/s/a/"},
         {"DelDir /s/ab/"}},
    });
}

// One task either changes the name within a folder or changes the folder under the same name. A
// file that does both, /s/a to /s/p/b, becomes a delete and an add. A folder goes over as a whole
// only when its content matches; if a file was added, edited or removed, or the folder was moved
// and renamed at once, its matching files are moved one by one and the folder itself is deleted
// and added. With several possible partners the first in path order wins, so the empty /s/a/
// becomes /s/0/a/ and not /s/z/.
TEST(UploadTaskAnalyzer, MovesAndRenamesAreRecognised) {
    // Where size and times fit more than one file, the identity decides: the removed /s/f has
    // inode 7, so it became /s/h with 7 and not /s/g with 8, although g comes first. Records
    // without identity come after that and need equal content. As for order, a file moved out of a
    // folder that is to be deleted comes before that DelDir, or it would be deleted along with the
    // folder; the "output order" row shows the sequence of the other kinds, with modifications
    // last.
    check({
        {"folder renamed in place with its content",
         {{L"/s/z/"}, {L"/s/z/b/"}},
         {{L"/s/z/b/f", 5, 100, 10}},
         {{L"/s/a/", 1}, {L"/s/a/b/", 2}},
         {{L"/s/a/b/f", 5, 100, 10, 9}},
         {},
         {"RenameDir /s/a/ -> /s/z/"}},
        {"folder case-only rename",
         {{L"/s/Docs/"}},
         {},
         {{L"/s/docs/", 1}},
         {},
         {},
         {"RenameDir /s/docs/ -> /s/Docs/"}},
        {"folder moved under the same name",
         {{L"/s/p/"}, {L"/s/p/a/"}},
         {{L"/s/p/a/f", 5, 100, 10}},
         {{L"/s/a/", 1}, {L"/s/p/", 2}},
         {{L"/s/a/f", 5, 100, 10, 9}},
         {},
         {"MoveDir /s/a/ -> /s/p/a/"}},
        {"folder moved and renamed at once",
         {{L"/s/p/"}, {L"/s/p/z/"}, {L"/s/p/z/b/"}},
         {{L"/s/p/z/f", 5, 100, 10}},
         {{L"/s/a/", 1}, {L"/s/a/b/", 3}, {L"/s/p/", 2}},
         {{L"/s/a/f", 5, 100, 10, 9}},
         {},
         {"MoveFile /s/a/f -> /s/p/z/f", "DelDir /s/a/", "AddDir /s/p/z/", "AddDir /s/p/z/b/"}},
        {"moved folder that got one file more",
         {{L"/s/p/"}, {L"/s/p/a/"}},
         {{L"/s/p/a/f", 5, 100, 10}, {L"/s/p/a/g", 1, 1, 1}},
         {{L"/s/a/", 1}, {L"/s/p/", 2}},
         {{L"/s/a/f", 5, 100, 10, 9}},
         {},
         {"MoveFile /s/a/f -> /s/p/a/f", "DelDir /s/a/", "AddDir /s/p/a/", "AddFile /s/p/a/g"}},
        {"moved folder whose member is a folder where a file was",
         {{L"/s/p/"}, {L"/s/p/a/"}, {L"/s/p/a/f/"}},
         {},
         {{L"/s/a/", 1}, {L"/s/p/", 2}},
         {{L"/s/a/f", 5, 100, 10, 9}},
         {},
         {"DelDir /s/a/", "AddDir /s/p/a/", "AddDir /s/p/a/f/"}},
        {"a new folder shaped like a removed one, holding other files, is no rename",
         {{L"/s/z/"}},
         {{L"/s/z/f", 5, 200, 20}},
         {{L"/s/a/", 1}},
         {{L"/s/a/f", 5, 100, 10, 9}},
         {},
         {"DelDir /s/a/", "AddDir /s/z/", "AddFile /s/z/f"}},
        {"two empty folders renamed pair up in path order",
         {{L"/s/c/"}, {L"/s/d/"}},
         {},
         {{L"/s/a/", 1}, {L"/s/b/", 2}},
         {},
         {},
         {"RenameDir /s/a/ -> /s/c/", "RenameDir /s/b/ -> /s/d/"}},
        {"a folder's first partner in path order wins, rename or move",
         {{L"/s/0/"}, {L"/s/0/a/"}, {L"/s/z/"}},
         {},
         {{L"/s/0/", 1}, {L"/s/a/", 2}},
         {},
         {},
         {"MoveDir /s/a/ -> /s/0/a/", "AddDir /s/z/"}},
        {"file renamed with unchanged size and times",
         {},
         {{L"/s/b.tar.gz", 5, 100, 10}},
         {},
         {{L"/s/a.txt", 5, 100, 10, 9}},
         {},
         {"RenameFile /s/a.txt -> /s/b.tar.gz"}},
        {"file case-only rename",
         {},
         {{L"/s/A.txt", 5, 100, 10}},
         {},
         {{L"/s/a.txt", 5, 100, 10, 9}},
         {},
         {"RenameFile /s/a.txt -> /s/A.txt"}},
        {"renamed file whose times differ",
         {},
         {{L"/s/b", 5, 101, 10}},
         {},
         {{L"/s/a", 5, 100, 10, 9}},
         {},
         {"DelFile /s/a", "AddFile /s/b"}},
        {"renamed file whose creation time differs",
         {},
         {{L"/s/b", 5, 100, 11}},
         {},
         {{L"/s/a", 5, 100, 10, 9}},
         {},
         {"DelFile /s/a", "AddFile /s/b"}},
        {"renamed file whose size differs",
         {},
         {{L"/s/b", 6, 100, 10}},
         {},
         {{L"/s/a", 5, 100, 10, 9}},
         {},
         {"DelFile /s/a", "AddFile /s/b"}},
        {"file moved and renamed at once",
         {{L"/s/p/"}},
         {{L"/s/p/b", 5, 100, 10}},
         {{L"/s/p/", 2}},
         {{L"/s/a", 5, 100, 10, 9}},
         {},
         {"DelFile /s/a", "AddFile /s/p/b"}},
        {"file moved into a new folder",
         {{L"/s/n/"}, {L"/s/n/m/"}},
         {{L"/s/n/m/f", 5, 100, 10}},
         {},
         {{L"/s/f", 5, 100, 10, 9}},
         {},
         {"MoveFile /s/f -> /s/n/m/f", "AddDir /s/n/", "AddDir /s/n/m/"}},
        {"two added files of the removed one's size and times (one clock tick): its identity tells",
         {},
         {{L"/s/g", 5, 100, 10, 0, 0, 0, 8}, {L"/s/h", 5, 100, 10, 0, 0, 0, 7}},
         {},
         {{L"/s/f", 5, 100, 10, 9, 0, 0, 7}},
         {},
         {"RenameFile /s/f -> /s/h", "AddFile /s/g"}},
        {"files of one clock tick rotated through three folders each keep their own",
         {{L"/s/A/"}, {L"/s/B/"}, {L"/s/C/"}},
         {{L"/s/A/b", 5, 100, 10, 0, 0, 0, 2},
          {L"/s/B/c", 5, 100, 10, 0, 0, 0, 3},
          {L"/s/C/a", 5, 100, 10, 0, 0, 0, 1}},
         {{L"/s/A/", 1}, {L"/s/B/", 2}, {L"/s/C/", 3}},
         {{L"/s/A/a", 5, 100, 10, 11, 0, 0, 1},
          {L"/s/B/b", 5, 100, 10, 12, 0, 0, 2},
          {L"/s/C/c", 5, 100, 10, 13, 0, 0, 3}},
         {},
         {"MoveFile /s/A/a -> /s/C/a", "MoveFile /s/B/b -> /s/A/b", "MoveFile /s/C/c -> /s/B/c"}},
        {"a record without identity: the file that holds its content is it",
         {},
         {{L"/s/g", 5, 100, 10, 0, 0, 0, 8}, {L"/s/h", 5, 100, 10, 0, 0, 0, 7}},
         {},
         {{L"/s/f", 5, 100, 10, 9, 0, 0, -1}},
         {},
         {"RenameFile /s/f -> /s/h", "AddFile /s/g"},
         {{L"/s/h", "md5-9"}}},
        {"a record without identity whose content nobody holds: a delete and an add",
         {},
         {{L"/s/g", 5, 100, 10, 0, 0, 0, 8}},
         {},
         {{L"/s/f", 5, 100, 10, 9, 0, 0, -1}},
         {},
         {"DelFile /s/f", "AddFile /s/g"}},
        {"the identities pair first: a record without one takes what is left",
         {},
         {{L"/s/g", 5, 100, 10, 0, 0, 0, 7}, {L"/s/h", 5, 100, 10, 0, 0, 0, 8}},
         {},
         {{L"/s/a", 5, 100, 10, 9, 0, 0, -1}, {L"/s/f", 5, 100, 10, 10, 0, 0, 7}},
         {},
         {"RenameFile /s/f -> /s/g", "RenameFile /s/a -> /s/h"},
         {{L"/s/g", "md5-9"}, {L"/s/h", "md5-9"}}},
        {"a file moved out of a folder removed here leaves it before it goes",
         {},
         {{L"/s/f", 5, 100, 10}},
         {{L"/s/a/", 1}},
         {{L"/s/a/f", 5, 100, 10, 9}},
         {},
         {"MoveFile /s/a/f -> /s/f", "DelDir /s/a/"}},
        {"a renamed folder with a file edited and one removed: the others are moved, the edited one "
         "uploaded",
         {{L"/s/z/"}},
         {{L"/s/z/f", 5, 100, 10}, {L"/s/z/g", 7, 300, 30}},
         {{L"/s/a/", 1}},
         {{L"/s/a/f", 5, 100, 10, 9}, {L"/s/a/g", 6, 200, 20, 8}, {L"/s/a/h", 1, 1, 1, 7}},
         {},
         {"MoveFile /s/a/f -> /s/z/f", "DelDir /s/a/", "AddDir /s/z/", "AddFile /s/z/g"}},
        {"output order",
         {{L"/s/k/"}, {L"/s/new/"}},
         {{L"/s/k/kf", 7, 7, 7},
          {L"/s/m", 2, 3, 2},
          {L"/s/new/y", 4, 4, 4},
          {L"/s/r2", 1, 1, 1},
          {L"/s/w", 5, 5, 5}},
         {{L"/s/gone/", 1}, {L"/s/old/", 2}, {L"/s/q/", 3}},
         {{L"/s/d", 9, 9, 9, 1}, {L"/s/m", 2, 2, 2, 2}, {L"/s/r1", 1, 1, 1, 3}, {L"/s/gone/y", 4, 4, 4, 4}},
         {},
         {"RenameDir /s/gone/ -> /s/new/", "DelDir /s/old/", "DelDir /s/q/", "RenameFile /s/r1 -> /s/r2",
          "DelFile /s/d", "AddDir /s/k/", "AddFile /s/k/kf", "AddFile /s/w", "ModifyFile /s/m"}},
    });
}

// |f| as listed on the disk |device|.
FileDef onDevice(quint64 device, FileDef f) {
    // Files that do not pass through here are on device 1, as the {1, 20} in
    // RecordsWithoutIdentityTakeTheOneSeen shows. With device 2 an equal inode number is therefore
    // still another identity. The definition is taken by value, so the call can be nested in a
    // row.
    f.device = device;
    return f;
}

// |f| as listed where the file system keeps no birth time: its creation time is its modification
// time.
FileDef withoutBirthTime(FileDef f) {
    // Overwrites the creation time given in the row: 5, 100, 0 becomes size 5 with both times 100.
    f.ctime = f.mtime;
    f.birthTime = false;
    return f;
}

// |f| recorded with the content |md5|.
FileDef recordedAs(const std::string& md5, FileDef f) {
    // Without this a record's MD5 follows from its id: id 9 has "md5-9", which is why rows name
    // that text in contentOf. It is needed where two records with different ids have to share one
    // content.
    f.md5 = md5;
    return f;
}

// A folder copied with `cp -a` onto a new disk at the same path: every file has another device,
// another inode number (which may be any of the old disk's) and a new birth time; size,
// modification time and content are what is left to tell.
TEST(UploadTaskAnalyzer, ACopyRestoredOntoAnotherDiskIsKnownByItsContent) {
    // In the first row size 5 and modification time 100 still agree, while the device, the inode
    // (31 for 7) and the creation time (55 for 10) do not; the content "md5-9" of record 9 makes
    // it a rename. The second row is the reverse: inode 7, size and both times agree, but the
    // device is 2 and the content differs, so nothing ties the files together. In the third, inode
    // 7 also agrees by chance, and both files need their content to let the folder go over as a
    // whole.
    check({
        {"a file renamed, then restored onto another disk: its content tells",
         {},
         {onDevice(2, {L"/s/b", 5, 100, 55, 0, 0, 0, 31})},
         {},
         {{L"/s/a", 5, 100, 10, 9, 0, 0, 7}},
         {},
         {"RenameFile /s/a -> /s/b"},
         {{L"/s/b", "md5-9"}}},
        {"the removed file's inode number on another disk, holding other content: another file",
         {},
         {onDevice(2, {L"/s/b", 5, 100, 10, 0, 0, 0, 7})},
         {},
         {{L"/s/a", 5, 100, 10, 9, 0, 0, 7}},
         {},
         {"DelFile /s/a", "AddFile /s/b"}},
        {"a folder renamed with its files, then restored onto another disk",
         {{L"/s/z/"}},
         {onDevice(2, {L"/s/z/f", 5, 100, 55, 0, 0, 0, 7}), onDevice(2, {L"/s/z/g", 6, 200, 56, 0, 0, 0, 9})},
         {{L"/s/a/", 1}},
         {{L"/s/a/f", 5, 100, 10, 9, 0, 0, 7}, {L"/s/a/g", 6, 200, 20, 10, 0, 0, 8}},
         {},
         {"RenameDir /s/a/ -> /s/z/"},
         {{L"/s/z/f", "md5-9"}, {L"/s/z/g", "md5-10"}}},
    });
}

// New files written in the place of removed ones (a branch switch, a build, a tool that writes a
// copy and removes the original): new times, new inodes, the removed files' content.
TEST(UploadTaskAnalyzer, NewFilesWithTheRemovedOnesContentAreMoves) {
    // Equal content pairs two files only if the pairing is unambiguous among the partners within
    // reach, meaning in the same folder or of the same name. Two removed files and one added, or
    // one removed and two added, are left as deletes and adds. In the row with two folders all
    // four files hold "same", but /s/x/a reaches only /s/x/c, and /s/y/b only /s/y/d, as the other
    // one differs in both folder and name. Size 0 is left out, because all empty files have equal
    // content and it tells nothing about where one came from.
    check({
        {"a folder written anew under another name",
         {{L"/s/lib/"}},
         {{L"/s/lib/a.c", 5, 500, 500, 0, 0, 0, 41}, {L"/s/lib/b.c", 6, 500, 500, 0, 0, 0, 42}},
         {{L"/s/src/", 1}},
         {{L"/s/src/a.c", 5, 100, 10, 9, 0, 0, 7}, {L"/s/src/b.c", 6, 100, 10, 10, 0, 0, 8}},
         {},
         {"RenameDir /s/src/ -> /s/lib/"},
         {{L"/s/lib/a.c", "md5-9"}, {L"/s/lib/b.c", "md5-10"}}},
        {"a folder written anew under another name with a file changed: the others move",
         {{L"/s/lib/"}},
         {{L"/s/lib/a.c", 5, 500, 500, 0, 0, 0, 41}, {L"/s/lib/b.c", 6, 500, 500, 0, 0, 0, 42}},
         {{L"/s/src/", 1}},
         {{L"/s/src/a.c", 5, 100, 10, 9, 0, 0, 7}, {L"/s/src/b.c", 6, 100, 10, 10, 0, 0, 8}},
         {},
         {"MoveFile /s/src/a.c -> /s/lib/a.c", "DelDir /s/src/", "AddDir /s/lib/", "AddFile /s/lib/b.c"},
         {{L"/s/lib/a.c", "md5-9"}}},
        {"a file written anew under another name",
         {},
         {{L"/s/b.txt", 5, 500, 500, 0, 0, 0, 41}},
         {},
         {{L"/s/a.txt", 5, 100, 10, 9, 0, 0, 7}},
         {},
         {"RenameFile /s/a.txt -> /s/b.txt"},
         {{L"/s/b.txt", "md5-9"}}},
        {"one content removed twice and added once: no guess",
         {},
         {{L"/s/c", 5, 500, 500, 0, 0, 0, 41}},
         {},
         {recordedAs("same", {L"/s/a", 5, 100, 10, 9, 0, 0, 7}),
          recordedAs("same", {L"/s/b", 5, 100, 10, 10, 0, 0, 8})},
         {},
         {"DelFile /s/a", "DelFile /s/b", "AddFile /s/c"},
         {{L"/s/c", "same"}}},
        {"one content removed once and added twice: no guess",
         {},
         {{L"/s/b", 5, 500, 500, 0, 0, 0, 41}, {L"/s/c", 5, 500, 500, 0, 0, 0, 42}},
         {},
         {{L"/s/a", 5, 100, 10, 9, 0, 0, 7}},
         {},
         {"DelFile /s/a", "AddFile /s/b", "AddFile /s/c"},
         {{L"/s/b", "md5-9"}, {L"/s/c", "md5-9"}}},
        {"one content in two folders, one partner within reach each: one to one",
         {{L"/s/x/"}, {L"/s/y/"}},
         {{L"/s/x/c", 5, 500, 500, 0, 0, 0, 41}, {L"/s/y/d", 5, 500, 500, 0, 0, 0, 42}},
         {{L"/s/x/", 1}, {L"/s/y/", 2}},
         {recordedAs("same", {L"/s/x/a", 5, 100, 10, 9, 0, 0, 7}),
          recordedAs("same", {L"/s/y/b", 5, 100, 10, 10, 0, 0, 8})},
         {},
         {"RenameFile /s/x/a -> /s/x/c", "RenameFile /s/y/b -> /s/y/d"},
         {{L"/s/x/c", "same"}, {L"/s/y/d", "same"}}},
        {"an empty file is not paired by its content alone",
         {},
         {{L"/s/b", 0, 500, 500, 0, 0, 0, 41}},
         {},
         {recordedAs("empty", {L"/s/a", 0, 100, 10, 9, 0, 0, 7})},
         {},
         {"DelFile /s/a", "AddFile /s/b"},
         {{L"/s/b", "empty"}}},
        {"a file that cannot be read stays an add",
         {},
         {{L"/s/b", 5, 500, 500, 0, 0, 0, 41}},
         {},
         {{L"/s/a", 5, 100, 10, 9, 0, 0, 7}},
         {},
         {"DelFile /s/a", "AddFile /s/b"},
         {{L"/s/b", ""}}},
    });
}

// Only the added files that may hold a removed file's content within reach of a move or rename
// are read: of its size, in its folder or of its name.
TEST(UploadTaskAnalyzer, OnlyAddedFilesThatMayBeARemovedOneAreRead) {
    // This one list serves as the recorded and as the local side, so no folder differs and the
    // pairing is about files alone.
    const FolderList folders = toFolders({{L"/s/a/", 1}, {L"/s/b/", 2}});
    const FileList recordedFiles = toFiles({{L"/s/a/x", 5, 100, 10, 9, 0, 0, 7}});
    // The removed file is /s/a/x with size 5. /s/a/big is in its folder but has size 6; /s/a/z has
    // the size and the folder; /s/b/x has the size and the name; /s/b/y has the size but neither
    // folder nor name. So z and b/x are worth reading, the other two are not.
    const FileList localFiles = toFiles({{L"/s/a/big", 6, 500, 500, 0, 0, 0, 41},
                                         {L"/s/a/z", 5, 500, 500, 0, 0, 0, 42},
                                         {L"/s/b/x", 5, 500, 500, 0, 0, 0, 43},
                                         {L"/s/b/y", 5, 500, 500, 0, 0, 0, 44}});
    const std::vector<PathRange> none;
    RangeSkipIterator<FolderMetaInfo> folderIt(none, folders);
    RangeSkipIterator<FileMetaInfo> fileIt(none, localFiles);
    UploadTaskAnalyzer analyzer(folders, recordedFiles, 42);
    std::vector<std::string> read;
    const ContentDigest digest = [&read](const FileMetaInfo& added) {
        read.push_back(u8(added.absPath));
        // Matches no recorded MD5, so no pair is found that could end the search before the second
        // candidate has been read.
        return std::string("other");
    };
    analyzer.setContentDigest(&digest);
    UploadTaskList tasks;
    analyzer.getTask(L"/s/", tasks, folderIt, fileIt);
    std::sort(read.begin(), read.end());
    // Only which files are read matters here. Sorting and dropping repeats keeps the test
    // independent of the order of the reads and of a file being asked for twice.
    read.erase(std::unique(read.begin(), read.end()), read.end());
    EXPECT_EQ((std::vector<std::string>{"/s/a/z", "/s/b/x"}), read);
}

// `rm dist/fw-a.bin; cp -p out/fw-b.bin dist/` where the file system keeps no birth time: the new
// file may get the removed one's inode number, and with it its identity, size and both times.
TEST(UploadTaskAnalyzer, AReusedInodeWithoutBirthTimesIsNoRenameByItself) {
    // Both rows have the same files: inode 7, size 5 and both times 100 before and after. With a
    // real birth time that would be enough for a rename, as the rows in
    // MovesAndRenamesAreRecognised show. Here the creation time only repeats the modification
    // time, which cp -p keeps, so the content has to decide: unlike "md5-9" it gives a delete and
    // an add, equal to it a rename.
    check({
        {"another content on the removed file's inode: a delete and an add",
         {{L"/s/dist/"}},
         {withoutBirthTime({L"/s/dist/fw-b.bin", 5, 100, 0, 0, 0, 0, 7})},
         {{L"/s/dist/", 1}},
         {withoutBirthTime({L"/s/dist/fw-a.bin", 5, 100, 0, 9, 0, 0, 7})},
         {},
         {"DelFile /s/dist/fw-a.bin", "AddFile /s/dist/fw-b.bin"}},
        {"the removed file's content on its inode: a rename",
         {{L"/s/dist/"}},
         {withoutBirthTime({L"/s/dist/fw-b.bin", 5, 100, 0, 0, 0, 0, 7})},
         {{L"/s/dist/", 1}},
         {withoutBirthTime({L"/s/dist/fw-a.bin", 5, 100, 0, 9, 0, 0, 7})},
         {},
         {"RenameFile /s/dist/fw-a.bin -> /s/dist/fw-b.bin"},
         {{L"/s/dist/fw-b.bin", "md5-9"}}},
    });
}

TEST(UploadTaskAnalyzer, DescriptionsCarryWhatTheTasksNeed) {
    const FolderList recordedFolders = {folder(L"/s/a/", 31)};
    // After size and times come id, status and version, each different per file, so that a field
    // taken from the wrong record shows up below.
    const FileList recordedFiles = {file({L"/s/f.txt", 5, 100, 10, 71, 0, 4}),
                                    file({L"/s/g.txt", 5, 200, 20, 72, 0, 6}),
                                    file({L"/s/m.txt", 5, 300, 30, 73, 0, 8})};
    const FolderList localFolders = {folder(L"/s/b/")};
    // h.txt has the size and times of the recorded f.txt and is its new name; g.txt has no
    // counterpart and is deleted; m.txt went from size 5 to 9 and from time 300 to 301.
    const FileList localFiles = {file({L"/s/h.txt", 5, 100, 10}), file({L"/s/m.txt", 9, 301, 30})};
    const std::vector<PathRange> none;
    RangeSkipIterator<FolderMetaInfo> folderIt(none, localFolders);
    RangeSkipIterator<FileMetaInfo> fileIt(none, localFiles);
    UploadTaskList tasks;
    // Neither unknown paths nor a digest are set, so both are optional, and a rename is still
    // found by size and times. The root is given as /s here and as /s/ in the other tests.
    UploadTaskAnalyzer(recordedFolders, recordedFiles, 42).getTask(L"/s", tasks, folderIt, fileIt);
    // ASSERT and not EXPECT, because the lines below index tasks[0] to tasks[3] and rely on this
    // order.
    ASSERT_EQ((std::vector<std::string>{"RenameDir /s/a/ -> /s/b/", "RenameFile /s/f.txt -> /s/h.txt",
                                        "DelFile /s/g.txt", "ModifyFile /s/m.txt"}),
              texts(tasks));
    for (const auto& t : tasks)
        EXPECT_EQ(42, t.groupId);
    // A rename names the recorded folder by its id, 31, and carries the bare new name without path
    // or slash.
    EXPECT_EQ(31, tasks[0].id);
    EXPECT_EQ(u8(L"b"), u8(tasks[0].newName));
    EXPECT_EQ(71, tasks[1].id);
    EXPECT_EQ(4, tasks[1].version);
    // The new file name is split at the dot: /s/h.txt gives "h" and "txt".
    EXPECT_EQ(u8(L"h"), u8(tasks[1].newName));
    EXPECT_EQ(u8(L"txt"), u8(tasks[1].newExtension));
    // A deletion is described by the record alone, since nothing is left on the disk: id 72,
    // version 6, size 5 and the times 200 and 20 are those of g.txt above.
    const FileMetaInfo& del = tasks[2].file;
    EXPECT_EQ((std::vector<qint64>{72, 6, 5, 200, 20}),
              (std::vector<qint64>{del.id, del.version, del.size, del.mtime, del.ctime}));
    // A modification mixes both sides: id 73 and version 8 come from the record, so the upload
    // refers to the known file, while size 9 and time 301 are those of the file on the disk.
    const FileMetaInfo& mod = tasks[3].file;
    EXPECT_EQ((std::vector<qint64>{73, 7, 8, 9, 301}),
              (std::vector<qint64>{mod.id, mod.dirId, mod.version, mod.size, mod.mtime}));
    // This is still the recorded MD5, following from id 73, and not one computed from the changed
    // file.
    EXPECT_EQ("md5-73", mod.md5);
}

// A file found as recorded whose record keeps no identity, or its identity under another device
// number (the disk mounted again), is noted with the stamp its record takes; one whose record tells
// already, or whose record holds an unfinished operation, is not.
TEST(UploadTaskAnalyzer, RecordsWithoutIdentityTakeTheOneSeen) {
    // Only a and e are to be noted. a has no identity on record (-1) and is unchanged; b already
    // has the inode seen, 21; c has none either, but its size went from 5 to 6, so it is another
    // state than the recorded one; d has status -4, an unfinished operation; e has inode 23 on
    // both sides and gets another device below.
    const FileList recordedFiles = toFiles({{L"/s/a", 5, 100, 10, 1, 0, 0, -1},
                                            {L"/s/b", 5, 100, 10, 2, 0, 0, 21},
                                            {L"/s/c", 5, 100, 10, 3, 0, 0, -1},
                                            {L"/s/d", 5, 100, 10, 4, -4, 0, -1},
                                            {L"/s/e", 5, 100, 10, 5, 0, 0, 23}});
    FileList localFiles = toFiles({{L"/s/a", 5, 100, 10, 0, 0, 0, 20},
                                   {L"/s/b", 5, 100, 10, 0, 0, 0, 21},
                                   {L"/s/c", 6, 100, 10, 0, 0, 0, 22},
                                   {L"/s/d", 5, 100, 10, 0, 0, 0, 24},
                                   {L"/s/e", 5, 100, 10, 0, 0, 0, 23}});
    // The list is sorted, so its last entry is /s/e. It now has the recorded inode 23 on device 2,
    // where the record says device 1.
    localFiles.back()->identity.device = 2;
    const FolderList noFolders;
    const std::vector<PathRange> none;
    RangeSkipIterator<FolderMetaInfo> folderIt(none, noFolders);
    RangeSkipIterator<FileMetaInfo> fileIt(none, localFiles);
    UploadTaskAnalyzer analyzer(noFolders, recordedFiles, 42);
    std::vector<FileSighting> sightings;
    analyzer.setSightings(&sightings);
    UploadTaskList tasks;
    analyzer.getTask(L"/s/", tasks, folderIt, fileIt);
    // a and e are noted but get no task. Another device under the same inode, size and times is no
    // modification, unlike another inode on the same device, which AddsDeletesAndModifies expects
    // to be uploaded.
    EXPECT_EQ((std::vector<std::string>{"ModifyFile /s/c"}), texts(tasks));
    // Ends the test if the count is off, since both entries are indexed below.
    ASSERT_EQ(sightings.size(), 2u);
    EXPECT_EQ(u8(sightings[0].path), "/s/a");
    // The sighting holds both sides: the record as it was, here still without identity, and the
    // file as seen, with the identity to take over.
    EXPECT_FALSE(sightings[0].recorded.identity.known());
    EXPECT_EQ(sightings[0].seen.identity, (FileIdentity{1, 20}));
    EXPECT_EQ(u8(sightings[1].path), "/s/e");
    EXPECT_EQ(sightings[1].seen.identity, (FileIdentity{2, 23}));
}

// Ends with a slash like other folder paths, so the names of the areas can be appended directly.
const std::wstring kTeam = L"/s/我的团队协作区/";

// One listing of the whole tree is shared by a personal space and the team areas below kTeam, and
// each space is analyzed by itself against its own records. The three blocks show that an area
// sees only its own range, and that the personal space neither uploads nor deletes what belongs to
// the areas.
TEST(UploadTaskAnalyzer, SpacesKeepToTheirOwnPartOfTheListing) {
    const FolderList localFolders =
        toFolders({{L"/s/a/"}, {kTeam}, {kTeam + L"t/"}, {kTeam + L"t/n/"}, {L"/s/z/"}});
    const FileList localFiles = toFiles({{kTeam + L"t/x", 1, 1, 1}, {L"/s/z/f", 1, 1, 1}});

    // Team area t: its own root folder is stepped over, and its recorded root is never deleted.
    {
        const std::wstring root = kTeam + L"t/";
        RangeIterator<FolderMetaInfo> folderIt(getPathRange(localFolders, root), localFolders);
        RangeIterator<FileMetaInfo> fileIt(getPathRange(localFiles, root), localFiles);
        // The range begins with the folder of the root itself, here t/, which must not be taken
        // for a new folder. The check for the end is needed because an area without local entries
        // has nothing to step over.
        if (!folderIt.atEnd())
            folderIt.advance();
        const FolderList recordedFolders = toFolders({{root, 9}, {root + L"gone/", 10}});
        const FileList recordedFiles = toFiles({{root + L"gone/q", 1, 1, 1, 5}});
        UploadTaskList tasks;
        UploadTaskAnalyzer(recordedFolders, recordedFiles, 77).getTask(root, tasks, folderIt, fileIt);
        // gone/q gets no task of its own, as DelDir of gone/ covers it.
        EXPECT_EQ((std::vector<std::string>{u8(L"DelDir " + root + L"gone/"), u8(L"AddDir " + root + L"n/"),
                                            u8(L"AddFile " + root + L"x")}),
                  texts(tasks));
    }
    // A team area whose range is empty: every recorded entry of status 0 is deleted.
    {
        const std::wstring root = kTeam + L"u/";
        // Nothing in the listing lies below u/, so both iterators are at their end from the start
        // and only the records yield tasks.
        RangeIterator<FolderMetaInfo> folderIt(getPathRange(localFolders, root), localFolders);
        RangeIterator<FileMetaInfo> fileIt(getPathRange(localFiles, root), localFiles);
        const FolderList recordedFolders = toFolders({{root + L"a/", 10}});
        const FileList recordedFiles = toFiles({{root + L"a/f", 1, 1, 1, 5}, {root + L"g", 1, 1, 1, 6}});
        UploadTaskList tasks;
        UploadTaskAnalyzer(recordedFolders, recordedFiles, 78).getTask(root, tasks, folderIt, fileIt);
        EXPECT_EQ((std::vector<std::string>{u8(L"DelDir " + root + L"a/"), u8(L"DelFile " + root + L"g")}),
                  texts(tasks));
    }
    // The personal space: nothing at or below the team root is compared.
    {
        // The ranges refer to positions in one list, so folders and files each need their own.
        // Skipping them keeps local entries such as t/x from being added to the personal space.
        const std::vector<PathRange> folderSkip = {getPathRange(localFolders, kTeam)};
        const std::vector<PathRange> fileSkip = {getPathRange(localFiles, kTeam)};
        RangeSkipIterator<FolderMetaInfo> folderIt(folderSkip, localFolders);
        RangeSkipIterator<FileMetaInfo> fileIt(fileSkip, localFiles);
        const FolderList recordedFolders = toFolders({{L"/s/a/", 1}, {kTeam + L"old/", 2}});
        const FileList recordedFiles = toFiles({{kTeam + L"t/y", 1, 1, 1, 5}});
        // The recorded side needs its own protection: old/ and t/y have records here but are
        // missing from what the iterators show, and would be deleted. Declaring the team root
        // unknown leaves them alone.
        const std::vector<std::wstring> otherSpaces = {kTeam};
        UploadTaskAnalyzer analyzer(recordedFolders, recordedFiles, 1);
        analyzer.setUnknownPaths(&otherSpaces);
        UploadTaskList tasks;
        analyzer.getTask(L"/s/", tasks, folderIt, fileIt);
        EXPECT_EQ((std::vector<std::string>{"AddDir /s/z/", "AddFile /s/z/f"}), texts(tasks));
    }
}

}  // namespace
