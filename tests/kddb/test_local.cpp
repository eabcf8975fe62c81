// Data kept relative to the sync root, the overlay folder states, moving the root and starting a
// user afresh.

#include "DbFixture.h"

using namespace kddbtest;

// Two input forms meet here: saveExcludedPaths takes absolute paths and addExcludedPath takes one
// relative to the root. Both end up relative in the database, and getExcludedPaths puts the
// current root in front again.
TEST_F(DbFixture, ExcludedPathsConvertBetweenRelativeAndAbsolute) {
    // Four entries go in and two are kept. "/elsewhere/c/" is not under the root and kRoot itself
    // would leave an empty relative path; both are dropped without failing the call, so 0 does not
    // mean that every entry was stored.
    ASSERT_EQ(0, db->saveExcludedPaths({kRoot + "b/", kRoot + "a_x/", "/elsewhere/c/", kRoot}));
    ASSERT_EQ(0, db->addExcludedPath("z/"));
    EXPECT_NE(0, db->addExcludedPath(""));  // would exclude the whole root
    std::vector<std::wstring> out;
    // The result comes sorted by path: b/ was saved before a_x/ but is expected after it.
    ASSERT_EQ(0, db->getExcludedPaths(out, 0, 0));
    EXPECT_EQ((std::vector<std::wstring>{P("a_x/"), P("b/"), P("z/")}), out);

    // Stored relative: a new root carries them along.
    db->setRootDir("/mnt/new/");
    ASSERT_EQ(0, db->getExcludedPaths(out, 0, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"/mnt/new/a_x/", L"/mnt/new/b/", L"/mnt/new/z/"}), out);
    // Saving replaces the list.
    ASSERT_EQ(0, db->saveExcludedPaths({"/mnt/new/only/"}));
    // The z/ that was added singly is gone too, so a save replaces entries from both calls.
    ASSERT_EQ(0, db->getExcludedPaths(out, 0, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"/mnt/new/only/"}), out);
}

// Automatic entries are part of the ordinary excluded list and also carry a mark of their own,
// which getAutoExcludedPaths reads. Each save of the list decides which marks survive: a mark
// stays while the saved list contains the folder or a parent of it.
TEST_F(DbFixture, FoldersLeftOutAutomaticallyStayKnownWhileTheListCoversThem) {
    ASSERT_EQ(0, db->addAutoExcludedPath("photos/"));
    ASSERT_EQ(0, db->addAutoExcludedPath("media/usb/"));
    EXPECT_NE(0, db->addAutoExcludedPath(""));
    std::vector<std::wstring> out;
    ASSERT_EQ(0, db->getExcludedPaths(out, 0, 0));
    EXPECT_EQ((std::vector<std::wstring>{P("media/usb/"), P("photos/")}), out);
    // The preferences save the list shown with one more folder: media/ unticked by the user
    // covers media/usb/, which stays known as automatic; photos/ is ticked again and is an
    // ordinary folder from now on, also when it is unticked again later.
    ASSERT_EQ(0, db->saveExcludedPaths({kRoot + "docs/", kRoot + "media/"}));
    // media/usb/ is not in the saved list by name; it keeps its mark because media/ covers it.
    // Nothing in the list covers photos/, so its mark goes.
    ASSERT_EQ(0, db->getAutoExcludedPaths(out));
    EXPECT_EQ((std::vector<std::wstring>{P("media/usb/")}), out);
    ASSERT_EQ(0, db->saveExcludedPaths({kRoot + "docs/", kRoot + "media/", kRoot + "photos/"}));
    // photos/ is excluded again but without a mark, which shows that the save before this one
    // removed the mark and did not merely hide it.
    ASSERT_EQ(0, db->getAutoExcludedPaths(out));
    EXPECT_EQ((std::vector<std::wstring>{P("media/usb/")}), out);
    // A new start of the user forgets them with the rest.
    ASSERT_EQ(0, db->initUserData(db->getCurrentUserId(), 0));
    ASSERT_EQ(0, db->getAutoExcludedPaths(out));
    EXPECT_TRUE(out.empty());
}

// The list is saved as one text of relative paths, one per line, and split and made absolute on
// loading.
TEST_F(DbFixture, RecentFilesComeBackAsFullPaths) {
    std::list<std::wstring> out;
    // A user with no saved list gets 0 and an empty result, not the -63 that other lookups give
    // for a missing record.
    ASSERT_EQ(0, db->loadRecentFiles(out));
    EXPECT_TRUE(out.empty());
    // The text ends in two line breaks, yet two entries come back. An empty line kept as an entry
    // would turn into the path of the root itself.
    ASSERT_EQ(0, db->saveRecentFiles(L"b.txt\nsub/a.txt\n\n"));
    ASSERT_EQ(0, db->loadRecentFiles(out));
    EXPECT_EQ((std::list<std::wstring>{P("b.txt"), P("sub/a.txt")}), out);
}

// A cached copy is looked up by size and MD5 text together, and dropped by its name inside the
// cache folder or by its full path.
TEST_F(DbFixture, CachedCopiesByNameOrFullPath) {
    // The size is 2^32, whose low 32 bits are all zero. A size cut to 32 bits anywhere on the way
    // would be stored or compared as 0, and the lookup with size 0 further down would then find
    // this record.
    ASSERT_EQ(0, db->addCachedCopy(L"old/a.txt", 0x100000000LL, "aaaa", 99, 1));
    qint64 mtime = 0;
    std::wstring name;
    ASSERT_EQ(0, db->findCachedCopy(0x100000000LL, "aaaa", &mtime, name));
    EXPECT_EQ(L"old/a.txt", name);
    EXPECT_EQ(99, mtime);
    EXPECT_EQ(-63, db->findCachedCopy(0, "aaaa", &mtime, name));  // the size's low bits only
    // The full path has to be reduced to "old/a.txt", the part after the cache folder, before it
    // can match the stored name.
    ASSERT_EQ(0, db->dropCachedCopy(P(".tervio.cache/old/a.txt")));
    EXPECT_EQ(-63, db->findCachedCopy(0x100000000LL, "aaaa", &mtime, name));
    ASSERT_EQ(0, db->addCachedCopy(L"b", 1, "bb", 1, 1));
    ASSERT_EQ(0, db->dropCachedCopy(L"b"));
    EXPECT_EQ(-63, db->findCachedCopy(1, "bb", &mtime, name));
    ASSERT_EQ(0, db->addCachedCopy(L"c", 2, "cc", 1, 1));
    ASSERT_EQ(0, db->clearCacheRecords());
    EXPECT_EQ(-63, db->findCachedCopy(2, "cc", &mtime, name));
}

// countPendingShellUpdates counts the folders in state -1 that have no unfinished record below
// them, and settles those folders in the same call. The count is therefore of new changes, not a
// total that can be read again.
TEST_F(DbFixture, PendingShellStatesClearWhenTheirSubtreeIsDone) {
    // The two folder names match each other as LIKE patterns. If a%b/ were used unescaped as a
    // prefix pattern, it would also match a_b/x.txt, the busy file, and the first count would be 0
    // instead of 1.
    FileMetaInfo busy = fileRec(1, 1, "a_b/x.txt");
    FileMetaInfo idle = fileRec(2, 1, "a%b/y.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &busy));
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &idle, 0, ChunkStatusList(), 1));
    ASSERT_EQ(0, db->setShellStatus(P("a_b/"), -1));
    ASSERT_EQ(0, db->setShellStatus(P("a%b/"), -1));
    // A folder already in state 0 is not waiting for anything and must not add to the count.
    ASSERT_EQ(0, db->setShellStatus(P("done/"), 0));
    int changed = -1;
    ASSERT_EQ(0, db->countPendingShellUpdates(changed));
    EXPECT_EQ(1, changed);  // a%b/ only: its one record is synced; a_b/ still has work
    // a%b/ was settled by the call before, and a_b/ is still held back by its pending file, so
    // nothing is left to report.
    ASSERT_EQ(0, db->countPendingShellUpdates(changed));
    EXPECT_EQ(0, changed);
    // State 0 finishes the only open record under a_b/, which frees the folder for the next count.
    ASSERT_EQ(0, db->setFileState(1, P("a_b/x.txt"), 0));
    ASSERT_EQ(0, db->countPendingShellUpdates(changed));
    EXPECT_EQ(1, changed);
}

// The setup puts a path under the old root into each kind of record that stores absolute paths:
// folders, files, transfers, shell states, waiting folder removals and the cached server tree.
// After the move each one is looked up by its new path.
TEST_F(DbFixture, ChangeRootDirRewritesEveryStoredAbsolutePath) {
    UserSettingInfo s;
    s.userID = kUser;
    s.rootDir = kRoot;
    ASSERT_EQ(0, db->saveUserSetting(s));
    FolderMetaInfo d = folderRec(10, 0, "d/");
    ASSERT_EQ(0, db->saveFolderRecord(kUser, 10, d.absPath, &d));
    FileMetaInfo f = fileRec(11, 10, "d/f.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 2, ChunkStatusList(), 0));
    ASSERT_EQ(0, db->setShellStatus(P("d/"), -1));
    // Folder 12 was never saved as a record; the call still leaves a waiting removal for its path,
    // which checkTodoFolder must find under the new root.
    ASSERT_EQ(0, db->deleteFolderTree(12, P("gone/")));
    DbFileList sf{boost::shared_ptr<FileMetaInfo>(new FileMetaInfo(f))};
    ASSERT_EQ(0, db->saveCachedServerTree(kUser, DbFolderList(), sf));
    // A sibling root that only shares the text prefix stays.
    FileMetaInfo outside(20, 1, L"o", L"txt", 0, 0, 0, L"/home/u/Vantrel2/o.txt", 0, 1, "", 1);
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &outside));

    const QString newRoot = "/data/sync/";
    // The old root comes without a closing slash and the new one with it. The match has to end at
    // a path separator: as bare text, "/home/u/Vantrel" is also the start of
    // "/home/u/Vantrel2/o.txt".
    ASSERT_EQ(0, db->changeRootDir("/home/u/Vantrel", newRoot, kUser));
    FileMetaInfo out;
    ASSERT_EQ(0, db->findPathRecord(L"/data/sync/d/f.txt", out));
    ASSERT_EQ(0, db->findPathRecord(L"/home/u/Vantrel2/o.txt", out));
    FolderMetaInfo dout;
    ASSERT_EQ(0, db->getFolderIdByPath(L"/data/sync/d/", dout));
    DbFileList files;
    std::vector<qint64> spaces;
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(L"/data/sync/d/f.txt", files[0]->absPath);
    EXPECT_EQ(0, db->checkTodoFolder(L"/data/sync/gone/"));
    DbFolderList sd;
    ASSERT_EQ(0, db->getCachedServerTree(kUser, sd, files));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(L"/data/sync/d/f.txt", files[0]->absPath);
    int changed = 0;
    // The file under d/ has to be finished first, since a folder with open work below it is not
    // counted.
    ASSERT_EQ(0, db->setFileState(11, L"/data/sync/d/f.txt", 0));
    ASSERT_EQ(0, db->countPendingShellUpdates(changed));
    EXPECT_EQ(1, changed);  // the moved folder state was found under its new path
    UserSettingInfo back;
    back.userID = kUser;
    ASSERT_EQ(0, db->loadUserSetting(back));
    // The setting was saved as kRoot, with its closing slash, so it differs from the old root
    // given above and stays as it was. The slash is added here only if missing, so the comparison
    // does not depend on it.
    EXPECT_EQ(kRoot, back.rootDir + (back.rootDir.endsWith('/') ? "" : "/"))
        << "root_dir changes only when it is the old root as stored";
}

// The second argument of initUserData decides: 1 keeps the user's records, 0 removes them. The
// removal covers file records, team areas, excluded paths, recent files and cached copies, but
// neither the settings record nor the records of another user.
TEST_F(DbFixture, InitUserDataStartsAfreshOrKeeps) {
    FileMetaInfo f = fileRec(1, 1, "a.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    SyncSourcer team;
    team.id = kTeam;
    team.role = 2;
    team.folderName = L"T";
    ASSERT_EQ(0, db->addGroup(&team));
    ASSERT_EQ(0, db->addExcludedPath("x/"));
    ASSERT_EQ(0, db->saveRecentFiles(L"a.txt\n"));
    ASSERT_EQ(0, db->addCachedCopy(L"c", 1, "m", 1, 1));
    UserSettingInfo s;
    s.userID = kUser;
    s.account = "me";
    ASSERT_EQ(0, db->saveUserSetting(s));

    ASSERT_EQ(0, db->initUserData(kUser, 1));
    FileMetaInfo out;
    EXPECT_EQ(0, db->findPathRecord(P("a.txt"), out));

    // A record of a second user is added before the removal, to show that the removal is limited
    // to the user it is given.
    db->openUser(2002);
    FileMetaInfo other = fileRec(2, 1, "b.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(2002, &other));
    db->openUser(kUser);
    ASSERT_EQ(0, db->initUserData(kUser, 0));
    EXPECT_EQ(-63, db->findPathRecord(P("a.txt"), out));
    EXPECT_FALSE(db->isGroupFolderNameUsed(L"T"));
    std::vector<std::wstring> excluded;
    ASSERT_EQ(0, db->getExcludedPaths(excluded, 0, 0));
    EXPECT_TRUE(excluded.empty());
    std::list<std::wstring> recent;
    ASSERT_EQ(0, db->loadRecentFiles(recent));
    EXPECT_TRUE(recent.empty());
    qint64 mtime = 0;
    std::wstring name;
    EXPECT_EQ(-63, db->findCachedCopy(1, "m", &mtime, name));
    // The settings record and other users' records stay.
    UserSettingInfo back;
    back.userID = kUser;
    EXPECT_EQ(0, db->loadUserSetting(back));
    db->openUser(2002);
    EXPECT_EQ(0, db->findPathRecord(P("b.txt"), out));
}

// Both kinds of waiting delete come from one call, which also fills two lists of space ids that
// run parallel to the records: ds[0] belongs to folders[0] and fs[0] to files[0].
TEST_F(DbFixture, UnfinishedDeletesListFilesAndFolders) {
    FolderMetaInfo d = folderRec(30, 0, "rm/");
    ASSERT_EQ(0, db->saveFolderRecord(kTeam, 30, d.absPath, &d));
    ASSERT_EQ(0, db->deleteFolderTree(30, P("rm/")));
    FileMetaInfo f = fileRec(31, 1, "x.txt");
    // The file is first recorded as synced, so that the delete has an existing row to turn into a
    // waiting one.
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    ASSERT_EQ(0, db->updateDeletedFileRecord(31, 1, P("x.txt")));
    DbFileList files;
    DbFolderList folders;
    std::vector<qint64> fs, ds;
    ASSERT_EQ(0, db->getUnfinishedDeletes(files, fs, folders, ds));
    ASSERT_EQ(1u, folders.size());
    EXPECT_EQ(P("rm/"), folders[0]->absPath);
    EXPECT_EQ(kTeam, ds[0]);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(kUser, fs[0]);
    ASSERT_EQ(0, db->clearTaskRecords(kUser));  // waiting folder removals go, waiting file deletes stay
    // The lists still hold the earlier results. They must be replaced, not appended to, or files
    // would now have two entries.
    ASSERT_EQ(0, db->getUnfinishedDeletes(files, fs, folders, ds));
    EXPECT_TRUE(folders.empty());
    EXPECT_EQ(1u, files.size());
}

TEST_F(DbFixture, PluginRecordIsStored) {
    PlugInfo p;
    p.userId = kUser;
    // The space id and the quota below both need more than 32 bits. Only the return codes are
    // checked here; nothing is read back.
    p.spaceId = 0x1000000001LL;
    p.status = 1;
    p.features.diskName = "disk";
    p.features.maxQuota = 0x7fffffffffLL;
    EXPECT_EQ(0, db->savePluginInfo(p));
    EXPECT_EQ(0, db->savePluginValue(p));
}
