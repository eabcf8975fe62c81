// The sync-folder move on real folders: one rename or a checked copy, with faults injected
// (a failing file, a full target, a cancel midway): nothing is ever lost, and the client's folder
// follows the files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMap>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <functional>

#include "UiFixture.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/ui/CCopyThreadHandler.h"
#include "kdsync/ui/CKdSettingDlg.h"

namespace kdtest {
namespace {

// Every entry below |root| (links not followed): kind, size, mode, mtime and content.
QMap<QString, QString> snapshot(const QString& root) {
    QMap<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        QString v = QStringLiteral("%1 %2 %3 %4")
                        .arg(S_ISDIR(st.st_mode)   ? "dir"
                             : S_ISLNK(st.st_mode) ? "link"
                                                   : "file")
                        .arg(S_ISDIR(st.st_mode) ? 0 : st.st_size)
                        .arg(st.st_mode & 07777, 0, 8)
                        .arg(S_ISDIR(st.st_mode) ? 0 : st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof(target) - 1);
            v += " -> " + QFile::decodeName(QByteArray(target, n > 0 ? static_cast<int>(n) : 0));
        } else if (S_ISREG(st.st_mode)) {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            v += " " + QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex();
        }
        out.insert(path.mid(root.size()), v);
    }
    return out;
}

// The entries that differ, for a readable failure.
std::string differences(const QMap<QString, QString>& a, const QMap<QString, QString>& b) {
    QStringList out;
    for (auto it = a.begin(); it != a.end(); ++it) {
        if (b.value(it.key()) != it.value())
            out << it.key() + ": " + it.value() + " | " + b.value(it.key(), "(missing)");
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (!a.contains(it.key()))
            out << it.key() + ": (missing) | " + it.value();
    }
    return out.join("\n").toStdString();
}

class RootDirMove : public ::testing::Test {
protected:
    RootDirMove() {
        oldRoot = dir.path() + "a/Vantrel/";
        newRoot = dir.path() + "b/Vantrel/";
        outside = dir.path() + "outside/";
        QDir().mkpath(dir.path() + "b");
        dir.write("outside/keep.txt", "outside data");
        dir.write("a/Vantrel/top.txt", "top");
        dir.write("a/Vantrel/.hidden", "hidden");
        dir.write("a/Vantrel/desktop.ini", "[.ShellClassInfo]");
        dir.write("a/Vantrel/.tervio.cache/kept.bin", "kept copy");
        dir.write("a/Vantrel/我的团队协作区/研发/.tervio", "marker");
        dir.write("a/Vantrel/Docs/empty.txt", "");
        dir.write("a/Vantrel/Docs/Deep/er/file.bin", QByteArray(3 * 1024 * 1024 + 17, 'x'));
        dir.write("a/Vantrel/Docs/script.sh", "#!/bin/sh\n");
        ::chmod(QFile::encodeName(oldRoot + "Docs/script.sh").constData(), 0750);
        QFile::link(QDir::cleanPath(outside), oldRoot + "Docs/outside-link");
        QFile::link("top.txt", oldRoot + "relative-link");
        // An old modification time with nanoseconds: the sync engine compares recorded times.
        const struct timespec times[2] = {{1500000000, 123456789}, {1500000000, 123456789}};
        ::utimensat(AT_FDCWD, QFile::encodeName(oldRoot + "top.txt").constData(), times, 0);
        before = snapshot(oldRoot);
        outsideBefore = snapshot(outside);
    }

    CCopyThreadHandler::Result move(CCopyThreadHandler::Hooks hooks, bool copy = true,
                                    QList<int>* progress = nullptr) {
        if (copy && !hooks.sameFileSystem)
            hooks.sameFileSystem = [](const QString&, const QString&) { return false; };
        CCopyThreadHandler mover(oldRoot, newRoot, hooks);
        m_mover = &mover;
        if (progress)
            QObject::connect(&mover, &CCopyThreadHandler::progressUpdated,
                             [progress](int p) { *progress << p; });
        const CCopyThreadHandler::Result r = mover.run();
        m_mover = nullptr;
        return r;
    }
    void expectOldIntact() {
        EXPECT_EQ(differences(snapshot(oldRoot), before), "");
        EXPECT_FALSE(QFileInfo::exists(newRoot)) << "the partial copy is taken back";
        EXPECT_EQ(snapshot(outside), outsideBefore);
    }

    TempDir dir;
    QString oldRoot, newRoot, outside;
    QMap<QString, QString> before, outsideBefore;
    CCopyThreadHandler* m_mover = nullptr;
};

TEST_F(RootDirMove, CopyKeepsEverythingAndRemovesTheOldTree) {
    QList<int> progress;
    const CCopyThreadHandler::Result r = move({}, true, &progress);
    EXPECT_EQ(r.outcome, CCopyThreadHandler::Moved) << CCopyThreadHandler::messageFor(r).toStdString();
    EXPECT_TRUE(r.copied);
    EXPECT_EQ(differences(snapshot(newRoot), before), "");
    EXPECT_TRUE(before.contains(".tervio.cache/kept.bin"));
    EXPECT_TRUE(before.contains(QStringLiteral("我的团队协作区/研发/.tervio")));
    EXPECT_FALSE(QFileInfo::exists(oldRoot));
    EXPECT_EQ(snapshot(outside), outsideBefore) << "a link is moved as a link, its target stays";
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(CCopyThreadHandler::messageFor(r), QString());
}

TEST_F(RootDirMove, SameFileSystemIsOneRename) {
    const CCopyThreadHandler::Result r = move({}, false);
    EXPECT_EQ(r.outcome, CCopyThreadHandler::Moved);
    EXPECT_FALSE(r.copied);
    EXPECT_EQ(differences(snapshot(newRoot), before), "");
    EXPECT_FALSE(QFileInfo::exists(oldRoot));
}

TEST_F(RootDirMove, ExistingTargetIsRefused) {
    QDir().mkpath(newRoot);
    const CCopyThreadHandler::Result r = move({});
    EXPECT_EQ(r.outcome, CCopyThreadHandler::TargetExists);
    EXPECT_EQ(CCopyThreadHandler::messageFor(r), QStringLiteral("迁移失败，目标目录已经存在"));
    EXPECT_EQ(differences(snapshot(oldRoot), before), "");
}

struct FaultCase {
    const char* name;
    int failAtFile;  // 1-based count of files written when the fault strikes
    bool later;      // strike at a later block of a large file instead
    int err;         // errno injected; 0 = cancel instead
    CCopyThreadHandler::Outcome outcome;
    QString message;
};

class RootDirMoveFaults : public RootDirMove, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RootDirMoveFaults, NothingIsLost) {
    const FaultCase& c = GetParam();
    CCopyThreadHandler::Hooks hooks;
    QStringList files;
    hooks.ioFault = [&](const QString& rel, qint64 offset) {
        if (!files.contains(rel))
            files << rel;
        const bool strike = c.later ? offset > 0 : files.size() == c.failAtFile;
        if (!strike)
            return 0;
        if (c.err == 0) {
            m_mover->cancel();
            return 0;
        }
        return c.err;
    };
    const CCopyThreadHandler::Result r = move(hooks);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(CCopyThreadHandler::messageFor(r), c.message);
    expectOldIntact();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootDirMoveFaults,
    ::testing::Values(
        FaultCase{"first_file_busy", 1, false, EACCES, CCopyThreadHandler::SourceBusy,
                  QStringLiteral("迁移失败，源目录被占用。请关闭所有可能使用云盘内文件的应用程序后重试")},
        FaultCase{"third_file_fails", 3, false, EIO, CCopyThreadHandler::Failed,
                  QStringLiteral("迁移失败，错误码：5\r\n") + QString::fromLocal8Bit(strerror(EIO))},
        FaultCase{"target_full", 0, true, ENOSPC, CCopyThreadHandler::Failed,
                  QStringLiteral("迁移失败，错误码：28\r\n") + QString::fromLocal8Bit(strerror(ENOSPC))},
        FaultCase{"cancel_midway", 2, false, 0, CCopyThreadHandler::Cancelled,
                  QStringLiteral("迁移操作已取消")},
        FaultCase{"cancel_in_large_file", 0, true, 0, CCopyThreadHandler::Cancelled,
                  QStringLiteral("迁移操作已取消")}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// A file written to while it is being copied, without a change of size: the copy is not what the
// file holds, so nothing counts as moved and the user's newer content stays where it is.
TEST_F(RootDirMove, AFileChangedDuringItsCopyIsNotTakenAsMoved) {
    const QString big = oldRoot + "Docs/Deep/er/file.bin";
    const QByteArray changed = QByteArray(1024 * 1024, 'y');
    CCopyThreadHandler::Hooks hooks;
    bool written = false;
    hooks.ioFault = [&](const QString& rel, qint64 offset) {
        if (rel == "Docs/Deep/er/file.bin" && offset > 0 && !written) {
            // The first block was copied already; another program rewrites it in place.
            written = true;
            QFile f(big);
            EXPECT_TRUE(f.open(QIODevice::ReadWrite));
            EXPECT_EQ(f.write(changed), changed.size());
        }
        return 0;
    };
    const CCopyThreadHandler::Result r = move(hooks);
    EXPECT_TRUE(written);
    EXPECT_EQ(r.outcome, CCopyThreadHandler::Failed);
    EXPECT_FALSE(QFileInfo::exists(newRoot)) << "the partial copy is taken back";
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray now = f.readAll();
    EXPECT_EQ(now.size(), 3 * 1024 * 1024 + 17);
    EXPECT_TRUE(now.startsWith(changed));
    EXPECT_TRUE(QFileInfo::exists(oldRoot + "top.txt"));
}

// A cancel given while the folders are still being made is never overridden.
TEST_F(RootDirMove, EarlyCancelStopsTheCopy) {
    CCopyThreadHandler mover(oldRoot, newRoot,
                             {[](const QString&, const QString&) { return false; }, {}, {}});
    mover.cancel();
    EXPECT_EQ(mover.run().outcome, CCopyThreadHandler::Cancelled);
    expectOldIntact();
}

// The old folder stays in use while it is copied: what the user saves, makes or removes there
// meanwhile is carried over or stays where it is, never lost. a-report.txt is copied before
// big.bin; each change is made while big.bin is being copied (the copy's own check already takes
// a change of the file being copied for a failure, above), or, for the file saved again and again,
// after every look the move takes at the old folder once the copy has ended.
struct MidCopyCase {
    const char* name;
    std::function<void(const QString& oldRoot)> change;
    bool everyLook;                // the change is made again after every look
    QStringList leftBehind;        // reported as staying in the old folder
    QStringList removedMeanwhile;  // reported as removed there; the copy stays at the new place
    QStringList earlierCopy;       // an earlier state stays at the new place (the latest is left behind)
};

void PrintTo(const MidCopyCase& c, std::ostream* os) {
    *os << c.name;
}

void writeIn(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

// As editors save: a new file written beside it and renamed over it.
void saveByRename(const QString& path, const QByteArray& data) {
    const QString temp = QFileInfo(path).absolutePath() + "/.save.tmp";
    writeIn(temp, data);
    ASSERT_EQ(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()), 0);
}

class RootDirMoveMidCopy : public RootDirMove, public ::testing::WithParamInterface<MidCopyCase> {
protected:
    RootDirMoveMidCopy() {
        dir.write("a/Vantrel/a-report.txt", "first version");
        dir.write("a/Vantrel/big.bin", QByteArray(3 * 1024 * 1024 + 5, 'b'));
        before = snapshot(oldRoot);
    }
};

TEST_P(RootDirMoveMidCopy, NothingTheUserDidMeanwhileIsLost) {
    const MidCopyCase& c = GetParam();
    QMap<QString, QString> latest;  // the old folder as the last change left it
    CCopyThreadHandler::Hooks hooks;
    hooks.ioFault = [&](const QString& rel, qint64 offset) {
        if (rel == "big.bin" && offset > 0 && latest.isEmpty()) {
            c.change(oldRoot);
            latest = snapshot(oldRoot);
        }
        return 0;
    };
    int looks = 0;
    hooks.looked = [&](int look) {
        looks = look;
        if (c.everyLook) {
            c.change(oldRoot);
            latest = snapshot(oldRoot);
        }
    };
    const CCopyThreadHandler::Result r = move(hooks);
    ASSERT_FALSE(latest.isEmpty()) << "the change was made during the copy";
    EXPECT_EQ(r.outcome, CCopyThreadHandler::Moved) << CCopyThreadHandler::messageFor(r).toStdString();
    EXPECT_EQ(r.leftBehind, c.leftBehind);
    EXPECT_EQ(r.removedMeanwhile, c.removedMeanwhile);
    EXPECT_EQ(r.oldKept, !c.leftBehind.isEmpty());
    EXPECT_EQ(QFileInfo::exists(oldRoot), !c.leftBehind.isEmpty());
    EXPECT_LE(looks, CCopyThreadHandler::kLooks);

    // Every entry's latest state is at the new place, or still in the old folder as reported.
    const QMap<QString, QString> moved = snapshot(newRoot);
    const QMap<QString, QString> old = snapshot(oldRoot);
    QMap<QString, QString> wanted = latest;
    for (const QString& rel : c.leftBehind) {
        EXPECT_EQ(old.value(rel), latest.value(rel)) << rel.toStdString();
        wanted.remove(rel);
    }
    for (const QString& rel : c.removedMeanwhile)
        wanted.insert(rel, before.value(rel));
    for (const QString& rel : c.earlierCopy) {
        EXPECT_TRUE(moved.contains(rel)) << rel.toStdString();
        wanted.insert(rel, moved.value(rel));
    }
    EXPECT_EQ(differences(moved, wanted), "");
    for (auto it = old.begin(); it != old.end(); ++it) {
        const bool named = c.leftBehind.contains(it.key()) ||
                           std::any_of(c.leftBehind.begin(), c.leftBehind.end(),
                                       [&](const QString& rel) { return rel.startsWith(it.key() + "/"); });
        EXPECT_TRUE(named) << "not reported, but still in the old folder: " << it.key().toStdString();
    }
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootDirMoveMidCopy,
    ::testing::Values(
        MidCopyCase{"saved_in_place",
                    [](const QString& root) {
                        writeIn(root + "a-report.txt", "second version, saved while big.bin was copied");
                    },
                    false,
                    {},
                    {},
                    {}},
        // The same size, and the modification time put back (as `touch -r` or a restore does).
        MidCopyCase{"same_size_time_put_back",
                    [](const QString& root) {
                        const QByteArray path = QFile::encodeName(root + "a-report.txt");
                        struct stat st;
                        ASSERT_EQ(::stat(path.constData(), &st), 0);
                        writeIn(root + "a-report.txt", "FIRST VERSION");
                        const struct timespec times[2] = {st.st_atim, st.st_mtim};
                        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
                    },
                    false,
                    {},
                    {},
                    {}},
        MidCopyCase{"saved_by_rename",
                    [](const QString& root) { saveByRename(root + "a-report.txt", "third version"); },
                    false,
                    {},
                    {},
                    {}},
        MidCopyCase{"files_and_folders_made",
                    [](const QString& root) {
                        writeIn(root + "new.txt", "made during the move");
                        writeIn(root + "Docs/new-in-docs.txt", "also new");
                        ASSERT_TRUE(QDir().mkpath(root + "Added/inner"));
                        writeIn(root + "Added/inner/deep.txt", "deep");
                        ASSERT_TRUE(QDir().mkpath(root + "EmptyAdded"));
                    },
                    false,
                    {},
                    {},
                    {}},
        // top.txt goes before its copy: it is not made again at the new place.
        MidCopyCase{"removed",
                    [](const QString& root) {
                        ASSERT_TRUE(QFile::remove(root + "a-report.txt"));
                        ASSERT_TRUE(QFile::remove(root + "top.txt"));
                    },
                    false,
                    {},
                    {"a-report.txt"},
                    {}},
        MidCopyCase{"link_pointed_elsewhere",
                    [](const QString& root) {
                        ASSERT_TRUE(QFile::remove(root + "Docs/outside-link"));
                        ASSERT_TRUE(QFile::link("../top.txt", root + "Docs/outside-link"));
                    },
                    false,
                    {},
                    {},
                    {}},
        // A file replaced by a folder of its name: the folder stays, the file's copy is kept.
        MidCopyCase{"file_replaced_by_folder",
                    [](const QString& root) {
                        ASSERT_TRUE(QFile::remove(root + "a-report.txt"));
                        ASSERT_TRUE(QDir().mkpath(root + "a-report.txt"));
                        writeIn(root + "a-report.txt/inner.txt", "inside");
                    },
                    false,
                    {"a-report.txt/inner.txt"},
                    {},
                    {"a-report.txt"}},
        // Never quiet: the newest version stays where the user saves it.
        MidCopyCase{"saved_after_every_look",
                    [](const QString& root) {
                        static int version = 0;
                        writeIn(root + "a-report.txt", "version " + QByteArray::number(++version));
                    },
                    true,
                    {"a-report.txt"},
                    {},
                    {"a-report.txt"}},
        // A pipe is no file to copy: it stays.
        MidCopyCase{"pipe_made",
                    [](const QString& root) {
                        ASSERT_EQ(::mkfifo(QFile::encodeName(root + "pipe").constData(), 0600), 0);
                    },
                    false,
                    {"pipe"},
                    {},
                    {}}),
    [](const ::testing::TestParamInfo<MidCopyCase>& i) { return std::string(i.param.name); });

// The preferences' move: the choice of the new place, then the move once the sync thread has
// stopped; the client's folder follows the files.
class MoveFromPreferences : public RootDirMove {
protected:
    MoveFromPreferences() {
        db = openTestDb(dir, kAliceId);
        user.userID = kAliceId;
        user.account = "alice";
        user.rootDir = oldRoot;
        global.curUserID = kAliceId;
    }
    CKdSettingDlg& make() {
        SettingDlgServices services;
        services.db = db.get();
        services.prompter = &prompter;
        services.limiter = &limiter;
        services.computerName = [] { return QStringLiteral("desk"); };
        services.fixedDisk = [](const QString& p) { return !p.startsWith("/media/"); };
        dlg = std::make_unique<CKdSettingDlg>(nullptr, &global, &user, &record, services);
        dlg->show();
        return *dlg;
    }
    class NoLimiter : public SpeedLimiter {
        void install(int, int) override {}
        void remove() override {}
    } limiter;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
    ScriptedUiPrompter prompter;
    GlobalSettingInfo global;
    UserSettingInfo user;
    LoginUserRecord record;
    std::unique_ptr<CKdSettingDlg> dlg;
};

TEST_F(MoveFromPreferences, ChoiceChecks) {
    const QString longParent = "/" + QString(59 - 1 - 8 - 1, 'p');  // + "/Vantrel/" = 59
    const struct {
        QString chosen;
        QString info;  // "" = accepted
    } cases[] = {
        {dir.path() + "a", QStringLiteral("该目录下，Vantrel已存在，请选择其他目录")},
        {longParent + "p", QStringLiteral("同步文件夹目录路径过长，请选择长度不超过59的目录")},
        {"/media/usb", QStringLiteral("请选择本地磁盘上的目录！")},
        {oldRoot + "Docs", QStringLiteral("目标文件夹不能在当前同步文件夹里面！")},
        // Inside another client's sync folder.
        {dir.path() + "other/in",
         QStringLiteral(
             "“%1/in/Vantrel/”位于另一个Tervio的同步目录“%1/”之内，同步目录之间不能相互包含，请选择其他目录")
             .arg(QFileInfo(dir.mkdir("other")).canonicalFilePath())},
        {longParent, QString()},
        // A folder whose name merely begins like the sync folder's is not inside it.
        {dir.path() + "a/Vantrel-archive", QString()},
        {dir.path() + "b", QString()},
    };
    QDir().mkpath(dir.path() + "a/Vantrel-archive");
    dir.write("other/.tervio.cache/.root-mark", "0123456789ab4def8123456789abcdef");
    QDir().mkpath(dir.path() + "other/in");
    make();
    for (const auto& c : cases) {
        prompter = ScriptedUiPrompter();
        prompter.addFolder(c.chosen);
        QSignalSpy start(dlg.get(), &CKdSettingDlg::startMovingRootDirSignal);
        dlg->moveSyncPathBtn()->click();
        if (c.info.isEmpty()) {
            EXPECT_EQ(start.size(), 1) << c.chosen.toStdString();
            EXPECT_EQ(dlg->newRootDir(), c.chosen + "/Vantrel/");
            EXPECT_EQ(prompter.prompts().size(), 1);
            dlg->readyForMovingRootDirSlot();  // (the chosen place: moved there, or refused)
            make();
        } else {
            EXPECT_EQ(start.size(), 0) << c.chosen.toStdString();
            // Refused, then asked again (and cancelled by the script).
            ASSERT_EQ(prompter.prompts().size(), 3) << c.chosen.toStdString();
            EXPECT_EQ(prompter.prompts()[1].text, c.info);
            EXPECT_EQ(prompter.prompts()[2].kind, "chooseFolder");
            EXPECT_EQ(prompter.prompts()[0].text, oldRoot) << "the chooser starts in the old folder";
        }
    }
    EXPECT_EQ(prompter.prompts()[0].title,
              QStringLiteral("请为您的Tervio指定一个新的目录，将在该目录下创建\"Vantrel\"文件夹"));
}

TEST_F(MoveFromPreferences, MovedFilesTakeTheRootAlong) {
    make();
    prompter.addFolder(dir.path() + "b");
    dlg->moveSyncPathBtn()->click();
    ASSERT_TRUE(dlg->isWaitingForSyncStop());
    // Closing is refused while the sync thread is being stopped.
    QSignalSpy rejected(dlg.get(), &QDialog::rejected);
    dlg->reject();
    dlg->cancelButton()->click();
    EXPECT_EQ(rejected.size(), 0);
    EXPECT_TRUE(dlg->isVisible());

    QSignalSpy moved(dlg.get(), &CKdSettingDlg::moveRootDirSucceedSignal);
    QSignalSpy failed(dlg.get(), &CKdSettingDlg::moveRootDirFailedSignal);
    const qint64 stamp = SharedMemoryForShell::currentActionStamp();
    dlg->setMoveHooks({[](const QString&, const QString&) { return false; }, {}, {}});
    dlg->readyForMovingRootDirSlot();
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(moved[0][0].toString(), oldRoot);
    EXPECT_EQ(moved[0][1].toString(), newRoot);
    EXPECT_EQ(failed.size(), 0);
    EXPECT_EQ(user.rootDir, newRoot);
    EXPECT_EQ(dlg->curSyncPath()->text(), newRoot);
    EXPECT_EQ(differences(snapshot(newRoot), before), "");
    EXPECT_FALSE(QFileInfo::exists(oldRoot));
    EXPECT_GT(SharedMemoryForShell::currentActionStamp(), stamp);
    UserSettingInfo stored;
    stored.userID = kAliceId;
    ASSERT_EQ(kdsettings::CoreSettings(db.get()).loadUserSettingInfo(stored), 0);
    EXPECT_EQ(stored.rootDir, newRoot);
    EXPECT_FALSE(dlg->isWaitingForSyncStop());
}

// What stays in the old folder is told, with where it is; the sync folder moves all the same, and
// a file removed there meanwhile is named with its copy at the new place.
TEST_F(MoveFromPreferences, WhatStaysBehindIsTold) {
    dir.write("a/Vantrel/a-report.txt", "first version");
    dir.write("a/Vantrel/old-notes.txt", "notes");
    make();
    prompter.addFolder(dir.path() + "b");
    dlg->moveSyncPathBtn()->click();
    QSignalSpy moved(dlg.get(), &CKdSettingDlg::moveRootDirSucceedSignal);
    CCopyThreadHandler::Hooks hooks;
    hooks.sameFileSystem = [](const QString&, const QString&) { return false; };
    hooks.ioFault = [&](const QString& rel, qint64) {
        if (rel == "top.txt" && QFileInfo::exists(oldRoot + "old-notes.txt")) {
            EXPECT_TRUE(QFile::remove(oldRoot + "old-notes.txt"));
        }
        return 0;
    };
    int saves = 0;
    hooks.looked = [&](int) { writeIn(oldRoot + "a-report.txt", "saved " + QByteArray::number(++saves)); };
    dlg->setMoveHooks(hooks);
    dlg->readyForMovingRootDirSlot();
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(user.rootDir, newRoot);
    ASSERT_FALSE(prompter.prompts().isEmpty());
    EXPECT_EQ(prompter.prompts().last().kind, "notice");
    EXPECT_EQ(prompter.prompts().last().title, QStringLiteral("目录迁移完成"));
    EXPECT_EQ(prompter.prompts().last().text,
              QStringLiteral("同步目录已迁移到“%1”。\n\n以下内容未能迁移，仍保留在原目录“%2”中：\n"
                             "a-report.txt\n\n以下文件在迁移期间已从原目录删除，它们的副本保留在新目录中：\n"
                             "old-notes.txt")
                  .arg(newRoot, oldRoot));
    EXPECT_EQ(kdtest::readAll(oldRoot + "a-report.txt"), "saved " + QByteArray::number(saves));
    EXPECT_EQ(kdtest::readAll(newRoot + "old-notes.txt"), "notes");
}

TEST_F(MoveFromPreferences, FailedMoveKeepsTheRoot) {
    make();
    prompter.addFolder(dir.path() + "b");
    dlg->moveSyncPathBtn()->click();
    QSignalSpy moved(dlg.get(), &CKdSettingDlg::moveRootDirSucceedSignal);
    QSignalSpy failed(dlg.get(), &CKdSettingDlg::moveRootDirFailedSignal);
    int files = 0;
    QString last;
    dlg->setMoveHooks({[](const QString&, const QString&) { return false; },
                       [&](const QString& rel, qint64) {
                           if (rel != last) {
                               last = rel;
                               ++files;
                           }
                           return files == 2 ? ENOSPC : 0;
                       },
                       {}});
    dlg->readyForMovingRootDirSlot();
    EXPECT_EQ(moved.size(), 0);
    EXPECT_EQ(failed.size(), 1);
    EXPECT_EQ(user.rootDir, oldRoot);
    ASSERT_FALSE(prompter.prompts().isEmpty());
    EXPECT_EQ(prompter.prompts().last().title, QStringLiteral("目录迁移失败"));
    EXPECT_TRUE(prompter.prompts().last().text.startsWith(QStringLiteral("迁移失败，错误码：28")));
    expectOldIntact();
}

// Closing the progress window during the copy cancels it: the old tree stays whole.
TEST_F(MoveFromPreferences, ClosedProgressWindowCancels) {
    make();
    prompter.addFolder(dir.path() + "b");
    dlg->moveSyncPathBtn()->click();
    std::atomic<bool> closed{false};
    dlg->setMoveHooks({[](const QString&, const QString&) { return false; },
                       [&](const QString&, qint64 offset) {
                           for (int i = 0; offset > 0 && !closed.load() && i < 3000; ++i)
                               QThread::msleep(10);
                           return 0;
                       },
                       {}});
    onNextModal<QProgressDialog>([&](QProgressDialog* progress) {
        progress->reject();
        closed.store(true);
    });
    QSignalSpy failed(dlg.get(), &CKdSettingDlg::moveRootDirFailedSignal);
    dlg->readyForMovingRootDirSlot();
    EXPECT_EQ(failed.size(), 1);
    EXPECT_EQ(prompter.prompts().last().text, QStringLiteral("迁移操作已取消"));
    EXPECT_EQ(user.rootDir, oldRoot);
    expectOldIntact();
}

}  // namespace
}  // namespace kdtest
