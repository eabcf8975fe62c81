/*
 * Tests how the sync folder is set up and shown in the desktop shell: creating the root and its
 * cache folder, writing desktop.ini icon files, registering the shell entry and the Links
 * shortcut, and unregistering. FakeShell swaps the shell registrar for a recorder and points HOME
 * at a temporary folder, so tests compare recorded marks, items and entries with the files on
 * disk. The registrar, HOME, the shell version and the kdfs sync root are shared by the whole
 * process, so guards put them back when a test ends. LinuxShellRegistrar is tested directly on its
 * own config folder.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>
#include <cstdlib>

#include "common/support/TempDir.h"
#include "kdutils/SyncRootFolders.h"
#include "kdutils/gate/SyncRootChanges.h"
#include "platform/base/IniFile.h"
#include "platform/base/SafePath.h"
#include "platform/shell/ShellRegistrar.h"

namespace {

std::wstring w(const QString& s) {
    return s.toStdWString();
}

// Sets an environment variable for one test.
struct EnvGuard {
    QByteArray name;
    QByteArray old;
    // Tells an unset variable from an empty one, since qgetenv returns an empty array for both.
    bool had;
    EnvGuard(const char* n, const QByteArray* value)
        : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {
        if (value)
            qputenv(n, *value);
        else
            qunsetenv(n);
    }
    ~EnvGuard() {
        if (had)
            qputenv(name.constData(), old);
        else
            qunsetenv(name.constData());
    }
};

// Installs a recording registrar for one test, with HOME in a temporary folder so that nothing
// reaches the real user's folders.
struct FakeShell {
    // Member order matters: homeEnv needs home, which needs homeDir. Destruction runs the other
    // way, so HOME is restored before its folder goes.
    kdtest::TempDir homeDir;
    QByteArray home = QFile::encodeName(homeDir.mkdir("home"));
    EnvGuard homeEnv{"HOME", &home};
    kdshell::RecordingShellRegistrar rec;
    FakeShell() { kdshell::setShellRegistrar(&rec); }
    // Runs before rec is destroyed, so the process is not left with a pointer to a dead recorder.
    // The version goes back to 6 because the register test changes it.
    ~FakeShell() {
        kdshell::setShellRegistrar(nullptr);
        kdsyncroot::setShellOsMajorVersion(6);
    }
};

// A missing file or key reads as a string equal to "", which the register table below relies on.
QString iniValue(const QString& path, const QString& key) {
    return kdfs::IniFile::read(path, ".ShellClassInfo", key);
}

}  // namespace

TEST(SyncRoot, CacheFolderIsCreatedOneLevelAndMarked) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QString root = dir.mkdir("Sync");
    const QString cache = root + ".tervio.cache/";
    EXPECT_TRUE(createSysHidenFolder(w(cache)));
    EXPECT_TRUE(QFileInfo(cache).isDir());
    EXPECT_TRUE(createSysHidenFolder(w(cache)));  // existing folder
    // Marking happens on the second call too, though the folder exists, hence two equal records.
    // The trailing slash is dropped from the marked path.
    EXPECT_EQ(shell.rec.systemMarks(),
              QStringList({"+" + root + ".tervio.cache", "+" + root + ".tervio.cache"}));

    EXPECT_FALSE(createSysHidenFolder(L""));
    EXPECT_FALSE(createSysHidenFolder(w(dir.file("a/b/c"))));  // one level only
    EXPECT_FALSE(QFileInfo(dir.file("a")).exists());
    const QString blocker = dir.write("Sync2/.tervio.cache", "not a folder");
    EXPECT_FALSE(createSysHidenFolder(w(blocker)));
    EXPECT_TRUE(QFileInfo(blocker).isFile());
}

// Unlike createSysHidenFolder, this creates missing parents too, and the cache folder inside the
// root.
TEST(SyncRoot, RootFolderWithAllLevelsAndItsCacheFolder) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QString root = dir.file("x/y/Sync/");
    createRootFolder(w(root));
    EXPECT_TRUE(QFileInfo(root).isDir());
    EXPECT_TRUE(QFileInfo(root + ".tervio.cache").isDir());
    EXPECT_TRUE(shell.rec.systemMarks().contains("+" + root));

    // Without its trailing separator the cache folder still goes inside the root.
    const QString other = dir.file("Other");
    createRootFolder(w(other));
    EXPECT_TRUE(QFileInfo(other + "/.tervio.cache").isDir());
    // Plain joining of the two names would make Other.tervio.cache beside the root.
    EXPECT_FALSE(QFileInfo(dir.file("Other.tervio.cache")).exists());
}

TEST(SyncRoot, RemoveSystemFiles) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QString root = dir.mkdir("Sync");
    dir.write("Sync/desktop.ini", "[.ShellClassInfo]\n");
    dir.write("Sync/.tervio", "m");
    dir.write("Sync/keep.txt", "k");
    removeSystemFiles(w(root));
    EXPECT_FALSE(QFile::exists(root + "desktop.ini"));
    EXPECT_FALSE(QFile::exists(root + ".tervio"));
    EXPECT_TRUE(QFile::exists(root + "keep.txt"));
    removeSystemFiles(w(root));  // nothing left to delete: only the mark is cleared
    EXPECT_EQ(shell.rec.systemMarks(), QStringList({"-" + root, "-" + root}));
}

// The return value says whether an update was sent. The path must start with the root, ignoring
// case, and go on past it: the root itself, an empty root and a shorter path send nothing. The
// item keeps the path's own case and loses a trailing slash.
TEST(SyncRoot, RefreshOverlayIconOnlyBelowTheRoot) {
    struct Case {
        const wchar_t* path;
        const wchar_t* root;
        bool sent;
        const char* item;
    };
    const Case cases[] = {
        {L"/home/u/Sync/a/b.txt", L"/home/u/sync/", true, "/home/u/Sync/a/b.txt"},
        {L"/home/u/Sync/a/", L"/home/u/Sync/", true, "/home/u/Sync/a"},
        {L"/home/u/Sync/a/b.txt", L"/home/u/Sync/a/b.txt", false, ""},
        {L"/home/u/Sync/a/b.txt", L"", false, ""},
        {L"/home/u/Other/b.txt", L"/home/u/Sync/", false, ""},
        {L"/home/u/Sy", L"/home/u/Sync/", false, ""},
    };
    for (const Case& c : cases) {
        FakeShell shell;
        EXPECT_EQ(refreshOverlayIcon(c.path, c.root), c.sent);
        if (c.sent) {
            EXPECT_EQ(shell.rec.updatedItems(), QStringList({QString::fromLatin1(c.item)}));
        } else {
            EXPECT_TRUE(shell.rec.updatedItems().isEmpty());
        }
    }
}

// The version picks the icon index of the two subfolders: 6 gives 6 and 7, 5 gives 8 and 9, and 10
// gives them no index. The root's index is 4 in each row. Without the subfolders registration
// still succeeds.
TEST(SyncRoot, RegisterWritesIconsAndTheEntry) {
    struct Case {
        int os;
        bool subFolders;
        const char* team;
        const char* album;
    };
    const Case cases[] = {{6, true, "6", "7"}, {5, true, "8", "9"}, {10, true, "", ""}, {6, false, "", ""}};
    for (const Case& c : cases) {
        FakeShell shell;
        kdsyncroot::setShellOsMajorVersion(c.os);
        kdtest::TempDir dir;
        const QString root = dir.mkdir("Sync");
        if (c.subFolders) {
            dir.mkdir(QString::fromUtf8("Sync/我的团队协作区"));
            dir.mkdir(QString::fromUtf8("Sync/我的相册"));
        }
        EXPECT_TRUE(mrSysFolderRegister(w(root)));
        EXPECT_EQ(iniValue(root + "desktop.ini", "IconIndex"), "4");
        EXPECT_TRUE(iniValue(root + "desktop.ini", "IconFile").endsWith("/kdshellext.dll"));
        EXPECT_EQ(iniValue(root + QString::fromUtf8("我的团队协作区/desktop.ini"), "IconIndex"),
                  QString::fromLatin1(c.team));
        EXPECT_EQ(iniValue(root + QString::fromUtf8("我的相册/desktop.ini"), "IconIndex"),
                  QString::fromLatin1(c.album));
        EXPECT_EQ(QFile::exists(root + QString::fromUtf8("我的相册/desktop.ini")), *c.album != '\0');
        EXPECT_TRUE(shell.rec.systemMarks().contains("+" + root + "desktop.ini"));

        const QList<kdshell::ShellFolderEntry> entries = shell.rec.entries();
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].classId, "{058E877A-557D-4EFA-BDFC-64A1F33A11A3}");
        EXPECT_EQ(entries[0].name, "Tervio");
        EXPECT_EQ(entries[0].infoTip, QString::fromUtf8("从这里进入Tervio文件夹"));
        EXPECT_TRUE(entries[0].iconFile.endsWith("/tvsysfile.ico"));
        EXPECT_EQ(entries[0].target, root);
    }
}

// The icon files are made in the cache folder and moved into place: a client killed while it
// writes one must not leave a partial file among the user's files (the next pass would upload it).
// Every name that appears in the sync folder and the team folder while they are written is seen.
TEST(SyncRoot, IconFilesAreMadeInTheCacheFolderAndMovedIntoPlace) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QString root = dir.mkdir("Sync");
    const QString teamArea = dir.mkdir(QString::fromUtf8("Sync/我的团队协作区"));
    const QString team = dir.mkdir(QString::fromUtf8("Sync/我的团队协作区/Team"));
    // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting
    // for more events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    QMap<int, QString> folders;
    // inotify doesn't look into subfolders, so the three folders are watched separately and files
    // made inside the cache folder go unseen. Creating in place and moving in are both watched, so
    // a temporary file beside the target would appear in the list.
    for (const QString& folder : {root, teamArea, team}) {
        const int wd =
            ::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO);
        ASSERT_GE(wd, 0);
        folders.insert(wd, folder.mid(root.size()));
    }

    EXPECT_TRUE(mrSysFolderRegister(w(root)));
    EXPECT_TRUE(writeTeamFolderIcon(w(team), w(root)));
    EXPECT_FALSE(writeTeamFolderIcon(w(team), L""));  // no sync folder: no cache folder to use

    QStringList created;
    alignas(struct inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = ::read(watch, buffer, sizeof(buffer))) > 0) {
        // Events vary in size: a header, then len bytes of NUL-padded name, so the step adds both.
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(p);
            created << folders.value(event->wd) + QString::fromUtf8(event->name);
            p += sizeof(struct inotify_event) + event->len;
        }
    }
    ::close(watch);
    // Order and repeats don't matter, as a file can be replaced more than once. Sorting by code
    // unit puts "Team/desktop.ini" before "desktop.ini" in the team area, because "T" comes before
    // "d".
    created.sort();
    created.removeDuplicates();
    EXPECT_EQ(created.join(", ").toStdString(),
              QString::fromUtf8(
                  ".tervio.cache, desktop.ini, 我的团队协作区/Team/desktop.ini, 我的团队协作区/desktop.ini")
                  .toStdString());
    EXPECT_TRUE(QDir(root + ".tervio.cache")
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    EXPECT_TRUE(iniValue(team + "desktop.ini", "IconFile").endsWith("/kdshellext.dll"));
}

// A second registration replaces the entry rather than adding one, and the target gets its
// trailing slash even when the caller leaves it out.
TEST(SyncRoot, RegisterAgainFollowsAMovedRootAndUnregisterKeepsIcons) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QString first = dir.mkdir("Sync");
    const QString second = dir.mkdir("Moved");
    QString noSlash = second;
    noSlash.chop(1);
    EXPECT_TRUE(mrSysFolderRegister(w(first)));
    EXPECT_TRUE(mrSysFolderRegister(w(noSlash)));
    ASSERT_EQ(shell.rec.entries().size(), 1);
    EXPECT_EQ(shell.rec.entries()[0].target, second);
    EXPECT_TRUE(mrSysFolderUnRegister());
    EXPECT_TRUE(shell.rec.entries().isEmpty());
    EXPECT_TRUE(QFile::exists(second + "desktop.ini"));
}

// False does not mean that nothing was done. With a failing registrar desktop.ini is still
// written, and after the call for a missing folder one shell entry exists.
TEST(SyncRoot, FailuresAreReportedNotHidden) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QString root = dir.mkdir("Sync");
    shell.rec.setFailing(true);
    EXPECT_FALSE(mrSysFolderRegister(w(root)));
    EXPECT_TRUE(QFile::exists(root + "desktop.ini"));  // the rest is still done
    EXPECT_FALSE(mrSysFolderUnRegister());
    shell.rec.setFailing(false);
    EXPECT_FALSE(mrSysFolderRegister(w(dir.file("missing/"))));  // no folder for desktop.ini
    EXPECT_EQ(shell.rec.entries().size(), 1);
}

TEST(SyncRoot, LinksShortcutFollowsTheRoot) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QByteArray home = QFile::encodeName(dir.mkdir("home"));
    // Replaces the HOME that FakeShell set; declared later, it is undone first, so both old values
    // come back in order.
    EnvGuard env("HOME", &home);
    const QString root = dir.mkdir("Sync");
    EXPECT_TRUE(mrSysFolderRegister(w(root)));
    EXPECT_FALSE(QFileInfo(dir.file("home/Links/Tervio.lnk")).exists());  // no Links folder: no shortcut
    dir.mkdir("home/Links");
    EXPECT_TRUE(mrSysFolderRegister(w(root)));
    const QString link = dir.file("home/Links/Tervio.lnk");
    ASSERT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(QFile::symLinkTarget(link), dir.file("Sync"));
    EXPECT_TRUE(mrSysFolderUnRegister());
    EXPECT_FALSE(QFileInfo(link).exists());
    // exists() follows a link and is false for a dangling one, so this second check is what proves
    // the link itself is gone.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
}

// The path goes into the caller's buffer, whose size must leave room for the NUL; a path that does
// not fit leaves an empty string.
TEST(SyncRoot, UserLinkFolderPath) {
    wchar_t buf[261];
    {
        const QByteArray home("/home/someone");
        EnvGuard env("HOME", &home);
        EXPECT_TRUE(getUserLinkDirPath(buf));
        EXPECT_EQ(std::wstring(buf), L"/home/someone/Links/");
        // The x's prove that the first character gets cleared; the last place already holds the
        // literal's NUL and must not be overwritten.
        wchar_t small[8] = L"xxxxxxx";
        EXPECT_FALSE(getUserLinkDirPath(small, 8));
        EXPECT_EQ(small[0], L'\0');
        EXPECT_EQ(small[7], L'\0');
        EXPECT_FALSE(getUserLinkDirPath(buf, 20));  // 20 characters + NUL do not fit in 20
        EXPECT_TRUE(getUserLinkDirPath(buf, 21));
    }
    {
        // 301 characters of HOME plus "/Links/" make 308, more than the 261 of buf.
        const QByteArray longHome = "/" + QByteArray(300, 'h');
        EnvGuard env("HOME", &longHome);
        EXPECT_FALSE(getUserLinkDirPath(buf));
        EXPECT_EQ(buf[0], L'\0');
    }
    {
        EnvGuard env("HOME", nullptr);
        EXPECT_FALSE(getUserLinkDirPath(buf));
    }
}

// createShortCut returns 0 on success. It replaces a link that is already there but refuses a path
// held by an ordinary file, and refuses an empty target.
TEST(SyncRoot, ShortcutNeverReplacesAnOrdinaryFile) {
    kdtest::TempDir dir;
    const QString target = dir.mkdir("Sync");
    const QString file = dir.write("Tervio.lnk", "user data");
    EXPECT_NE(createShortCut(w(target).c_str(), w(file).c_str()), 0);
    EXPECT_EQ(kdtest::readAll(file), QByteArray("user data"));
    const QString link = dir.file("L.lnk");
    EXPECT_EQ(createShortCut(w(target).c_str(), w(link).c_str()), 0);
    EXPECT_EQ(createShortCut(w(dir.mkdir("Other")).c_str(), w(link).c_str()), 0);
    EXPECT_TRUE(QFile::symLinkTarget(link).endsWith("/Other"));
    EXPECT_NE(createShortCut(L"", w(link).c_str()), 0);
}

// A bookmark line is a file URL, a space and a label, so the space in "My Sync" is written as %20;
// the trailing slash is dropped there but kept in the state file. The line the user already had
// must survive each step.
TEST(ShellRegistrar, LinuxBookmarkIsAddedReplacedAndRemoved) {
    kdtest::TempDir dir;
    const QString config = dir.mkdir("config");
    dir.write("config/gtk-3.0/bookmarks", "file:///home/u/Music Music\n");
    kdshell::LinuxShellRegistrar reg(config);
    kdshell::ShellFolderEntry e;
    e.classId = "{058E877A-557D-4EFA-BDFC-64A1F33A11A3}";
    e.name = "Tervio";
    e.infoTip = "tip";
    e.iconFile = "/opt/t/tvsysfile.ico";
    e.target = "/home/u/My Sync/";
    ASSERT_TRUE(reg.registerFolder(e));
    ASSERT_TRUE(reg.registerFolder(e));  // no duplicate
    EXPECT_EQ(kdtest::readAll(reg.bookmarksPath()),
              QByteArray("file:///home/u/Music Music\nfile:///home/u/My%20Sync Tervio\n"));
    EXPECT_EQ(kdfs::IniFile::read(reg.statePath(), e.classId, "Target"), "/home/u/My Sync/");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(reg.statePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(config + "tervio").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Same class id with a new target: the old bookmark line is replaced, not left beside the new
    // one.
    e.target = "/data/Sync/";
    ASSERT_TRUE(reg.registerFolder(e));
    EXPECT_EQ(kdtest::readAll(reg.bookmarksPath()),
              QByteArray("file:///home/u/Music Music\nfile:///data/Sync Tervio\n"));
    EXPECT_EQ(kdfs::IniFile::read(reg.statePath(), e.classId, "Target"), "/data/Sync/");

    ASSERT_TRUE(reg.unregisterFolder(e.classId));
    EXPECT_EQ(kdtest::readAll(reg.bookmarksPath()), QByteArray("file:///home/u/Music Music\n"));
    EXPECT_TRUE(kdfs::IniFile::read(reg.statePath(), e.classId, "Target").isNull());
    EXPECT_TRUE(reg.unregisterFolder(e.classId));  // nothing left: still fine

    // No config folder exists here; there is nothing to remove, which counts as success.
    kdshell::LinuxShellRegistrar fresh(dir.file("none"));
    EXPECT_TRUE(fresh.unregisterFolder(e.classId));
    e.classId.clear();
    EXPECT_FALSE(fresh.registerFolder(e));
}

// A folder of the sync folder replaced by a link to a folder outside: the customisation of the
// team area and of a team folder is neither written nor removed through it, and registering the
// sync folder passes it by; nothing changes where the link leads.
TEST(SyncRoot, NothingIsWrittenOrRemovedThroughALinkBelowTheRoot) {
    FakeShell shell;
    kdtest::TempDir dir;
    const QString root = dir.mkdir("Sync");
    const QString outside = dir.mkdir("outside");
    dir.write("outside/desktop.ini", "[.ShellClassInfo]\nIconResource=mine.ico\n");
    dir.write("outside/.tervio", "the user's own");
    dir.write("outside/T/desktop.ini", "[.ShellClassInfo]\nIconResource=theirs.ico\n");
    dir.write("outside/T/.tervio", "12");
    const QString area = root + QString::fromUtf8("我的团队协作区");
    ASSERT_TRUE(QFile::link(outside, area));
    // Tells kdfs which root applies for this test and resets it to an empty string at the end,
    // also when an ASSERT leaves early.
    struct RootGuard {
        explicit RootGuard(const QString& r) { kdfs::setSyncRoot(r); }
        ~RootGuard() { kdfs::setSyncRoot(QString()); }
    } guard(root);
    // Inode and mode are compared as well as content: a file replaced by an equal one would have a
    // new inode, and a permission change would show in the mode.
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(outside + "desktop.ini").constData(), &before), 0);

    EXPECT_FALSE(writeTeamFolderIcon(w(area + "/"), w(root)));
    // T is a real folder, but the way to it goes through the linked area, so it is refused too.
    EXPECT_FALSE(writeTeamFolderIcon(w(area + "/T/"), w(root)));
    mrSysFolderRegister(w(root));
    removeSystemFiles(w(area + "/"));
    removeSystemFiles(w(area + "/T/"));

    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(outside + "desktop.ini").constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(kdtest::readAll(outside + "desktop.ini"),
              QByteArray("[.ShellClassInfo]\nIconResource=mine.ico\n"));
    EXPECT_EQ(kdtest::readAll(outside + ".tervio"), QByteArray("the user's own"));
    EXPECT_EQ(kdtest::readAll(outside + "T/desktop.ini"),
              QByteArray("[.ShellClassInfo]\nIconResource=theirs.ico\n"));
    EXPECT_EQ(kdtest::readAll(outside + "T/.tervio"), QByteArray("12"));
    // Hidden and system entries are listed too, so a leftover temporary file would show up.
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    EXPECT_EQ(QDir(outside).entryList(all, QDir::Name), QStringList({".tervio", "T", "desktop.ini"}));
    EXPECT_EQ(QDir(outside + "T").entryList(all, QDir::Name), QStringList({".tervio", "desktop.ini"}));
    // The sync folder's own icon file is written as before.
    EXPECT_FALSE(iniValue(root + "desktop.ini", "IconFile").isEmpty());
}
