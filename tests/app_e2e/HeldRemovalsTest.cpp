// The built client without a desktop: a folder whose every synced file is deleted, at once or
// folder by folder over several seconds (longer than a folder that does not go quiet waits, or
// across a restart), holds those removes. One line on stderr says why and how
// to answer, the service keeps every file, and other changes still go up. A later start with
// --held-deletions=remove|keep hands the answer to the running client, which is all synced again
// once it has carried the answer out. Files written again at the held paths (a rebuild) end the
// hold, or are kept as written when the answer is "keep"; more deletes while the removes are held
// are told with the new count. A delete in a folder that a program keeps changing and deleting
// in reaches the service within the bounded wait, unasked.

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <iostream>

#include "HostFixture.h"

namespace kdtest {
namespace {

const QByteArray kHeldLine = "deletions are held";

class HeldRemovalsTest : public HostTest {
protected:
    // File and folder removes that reached devcloud.
    int removesSent() { return DevCloud::removesIn(cloud.requests()); }
    // Ten files in each of |folders| on the service.
    void putFolders(const QStringList& folders) {
        for (const QString& folder : folders) {
            for (int i = 0; i < 10; ++i) {
                putOnServer(QStringLiteral("/%1/f%2.txt").arg(folder).arg(i),
                            QStringLiteral("%1 %2").arg(folder).arg(i));
            }
        }
    }
    // Waits for the held line on the host's stderr.
    bool waitForHeldLine(QProcess& host) {
        return waitUntil([&]() {
                   errors += host.readAllStandardError();
                   return errors.contains(kHeldLine) || host.state() != QProcess::Running;
               }) &&
               errors.contains(kHeldLine);
    }
    // A second start with |args|; its exit status, its stderr in |text|.
    int runSecond(const QStringList& args, QByteArray& text) {
        QProcess& second = startHost(args, QProcess::SeparateChannels);
        EXPECT_TRUE(second.waitForFinished(300000));
        text = second.readAllStandardError();
        return second.exitCode();
    }
    // A build: |objects| objects in build/ beside two sources, synced from the service.
    void putBuildTree(int objects) {
        for (int i = 0; i < objects; ++i) {
            putOnServer(QStringLiteral("/build/o%1.o").arg(i), QString::fromUtf8(builtObject(i, 1)));
        }
        putOnServer("/src/a.c", "int a;");
        putOnServer("/src/b.c", "int b;");
    }
    // The object |i| as the build |build| writes it.
    static QByteArray builtObject(int i, int build) {
        return QStringLiteral("object %1 of build %2").arg(i).arg(build).toUtf8();
    }
    // The objects |from| to |to| - 1 written again by the second build, at their old paths.
    void rebuild(int from, int to) {
        for (int i = from; i < to; ++i) {
            writeLocal(QStringLiteral("build/o%1.o").arg(i), builtObject(i, 2));
        }
    }
    // The folder's files once the second build wrote the first |rebuilt| of |objects| objects and
    // the others came back from the service.
    static QMap<QString, QByteArray> afterRebuild(int objects, int rebuilt) {
        QMap<QString, QByteArray> files{{"src/a.c", md5Hex("int a;")}, {"src/b.c", md5Hex("int b;")}};
        for (int i = 0; i < objects; ++i) {
            files.insert(QStringLiteral("build/o%1.o").arg(i), md5Hex(builtObject(i, i < rebuilt ? 2 : 1)));
        }
        return files;
    }
    // The build synced, then `rm -rf build`: held. The host; the service's files before in |before|.
    QProcess& syncAndRemoveTheBuild() {
        putBuildTree(20);
        QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
        EXPECT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
        EXPECT_TRUE(QFile::exists(root + "build/o19.o"));
        before = cloud.spaceTree(kAlice).files;
        EXPECT_TRUE(QDir(root + "build").removeRecursively());
        EXPECT_TRUE(waitForHeldLine(host)) << errors.toStdString();
        return host;
    }
    // Reads the host's stderr into |errors|; whether it holds |text|.
    bool said(QProcess& host, const QByteArray& text) {
        errors += host.readAllStandardError();
        return errors.contains(text);
    }
    QByteArray errors;
    std::map<QString, DevCloud::SpaceFile> before;
};

TEST_F(HeldRemovalsTest, EveryFileDeletedIsHeldAndSaidOnStderr) {
    for (int i = 0; i < 10; ++i) {
        putOnServer(QStringLiteral("/docs/f%1.txt").arg(i), QStringLiteral("top %1").arg(i));
        putOnServer(QStringLiteral("/docs/deep/g%1.txt").arg(i), QStringLiteral("deep %1").arg(i));
    }
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "docs/deep/g9.txt"));

    // Into the trash, in one step.
    const QString bin = dir.mkdir("trash");
    ASSERT_TRUE(QDir().rename(root + "docs", bin + "docs"));
    ASSERT_TRUE(waitUntil([&]() {
        errors += host.readAllStandardError();
        return errors.contains(kHeldLine) || host.state() != QProcess::Running;
    })) << errors.toStdString();
    ASSERT_TRUE(errors.contains(kHeldLine)) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QFile::encodeName(root))) << errors.toStdString();

    // A later change goes up; the removes stay held, and stderr is not told again.
    QFile local(root + "later.txt");
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("made later");
    local.close();
    EXPECT_TRUE(waitUntil([&]() { return cloud.spaceTree(kAlice).files.count("later.txt") != 0; }));
    EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 21u);
    EXPECT_EQ(removesSent(), 0);
    EXPECT_EQ(terminate(host), 0);
    errors += host.readAllStandardError();
    EXPECT_EQ(errors.count(kHeldLine), 1) << errors.toStdString();
}

struct Pace {
    const char* name;
    const char* settleMs;
    const char* maxWaitMs;  // "" for the client's own
};

void PrintTo(const Pace& p, std::ostream* os) {
    *os << p.name;
}

class FolderByFolderTest : public HeldRemovalsTest, public ::testing::WithParamInterface<Pace> {};

// Five folders moved to the trash one at a time, 1.2 s apart, as a person does in a file
// manager: held as one delete, nothing removed on the service. Also when the delete lasts longer
// than the longest wait of a folder that does not go quiet: the passes forced meanwhile send none
// of its removes.
TEST_P(FolderByFolderTest, IsHeldAsAWhole) {
    const Pace& pace = GetParam();
    const QStringList folders{"a", "b", "c", "d", "e"};
    putFolders(folders);
    env.insert("TERVIO_LOCAL_SETTLE_MS", pace.settleMs);
    if (*pace.maxWaitMs) {
        env.insert("TERVIO_LOCAL_MAX_WAIT_MS", pace.maxWaitMs);
    }
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "e/f9.txt"));

    const QString bin = dir.mkdir("trash");
    QElapsedTimer clock;
    for (const QString& folder : folders) {
        if (clock.isValid()) {
            // The user's pace is the scenario: 1.2 s between two folders.
            QThread::msleep(ulong(std::max<qint64>(0, 1200 - clock.elapsed())));
        }
        clock.start();
        ASSERT_TRUE(QDir().rename(root + folder, bin + folder));
    }
    ASSERT_TRUE(waitForHeldLine(host)) << errors.toStdString();
    EXPECT_TRUE(errors.contains("50 of the 50 synced files")) << errors.toStdString();
    EXPECT_TRUE(errors.contains("--held-deletions=remove")) << errors.toStdString();
    EXPECT_EQ(removesSent(), 0);
    EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 50u);
    EXPECT_EQ(terminate(host), 0);
}

INSTANTIATE_TEST_SUITE_P(Paces, FolderByFolderTest,
                         ::testing::Values(Pace{"WithinTheSettleTime", "5000", ""},
                                           Pace{"LongerThanTheLongestWait", "3000", "1000"}),
                         [](const ::testing::TestParamInfo<Pace>& info) {
                             return std::string(info.param.name);
                         });

// Half of the folders deleted and removed on the service, the client ended and started again,
// and four more folders deleted within the minute: the run of deletes goes on across the
// restart, and the second delete is held.
TEST_F(HeldRemovalsTest, ARunOfDeletesGoesOnAcrossARestart) {
    const QStringList folders{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    putFolders(folders);
    QProcess& first = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << first.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "j/f9.txt"));
    const QString bin = dir.mkdir("trash");
    for (const QString& folder : folders.mid(0, 5)) {
        ASSERT_TRUE(QDir().rename(root + folder, bin + folder));
    }
    ASSERT_TRUE(waitUntil([&]() { return cloud.spaceTree(kAlice).files.size() == 50u; }));
    EXPECT_EQ(terminate(first), 0);

    const int done = countInLog(QString::fromUtf8(kDone));
    QProcess& second = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone(done + 1)) << second.readAllStandardError().toStdString();
    const int removedBefore = removesSent();
    for (const QString& folder : folders.mid(5, 4)) {
        ASSERT_TRUE(QDir().rename(root + folder, bin + folder));
    }
    // Held, or removed on the service unasked.
    ASSERT_TRUE(waitUntil([&]() {
        errors += second.readAllStandardError();
        return errors.contains(kHeldLine) || cloud.spaceTree(kAlice).files.size() < 50u;
    })) << errors.toStdString();
    EXPECT_TRUE(errors.contains("90 of the 100 synced files")) << errors.toStdString();
    EXPECT_EQ(removesSent(), removedBefore);
    EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 50u);
    EXPECT_EQ(terminate(second), 0);
}

// A synced folder of photos renamed and given a new file: the photos go to the new folder as
// moves, nothing is held or asked, and the client is all synced again.
TEST_F(HeldRemovalsTest, AFolderRenamedAndGivenAFileIsNoDelete) {
    for (int i = 0; i < 30; ++i) {
        putOnServer(QStringLiteral("/Import/p%1.jpg").arg(i), QStringLiteral("photo %1").arg(i));
    }
    putOnServer("/notes.txt", "notes");
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "Import/p29.jpg"));
    const auto before = cloud.spaceTree(kAlice).files;

    const int done = countInLog(QString::fromUtf8(kDone));
    ASSERT_TRUE(QDir().rename(root + "Import", root + "Trip"));
    QFile added(root + "Trip/new.txt");
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    added.write("new\n");
    added.close();
    ASSERT_TRUE(waitUntil([&]() {
        errors += host.readAllStandardError();
        return errors.contains(kHeldLine) || (countInLog(QString::fromUtf8(kDone)) > done &&
                                              cloud.spaceTree(kAlice).files.count("Trip/new.txt"));
    })) << errors.toStdString();
    EXPECT_FALSE(errors.contains(kHeldLine)) << errors.toStdString();
    const auto after = cloud.spaceTree(kAlice).files;
    EXPECT_EQ(after.size(), 32u);
    for (int i = 0; i < 30; ++i) {
        const QString moved = QStringLiteral("Trip/p%1.jpg").arg(i);
        ASSERT_EQ(after.count(moved), 1u) << moved.toStdString();
        // The same file on the service, moved: its history stays.
        EXPECT_EQ(after.at(moved).id, before.at(QStringLiteral("Import/p%1.jpg").arg(i)).id);
    }
    EXPECT_EQ(terminate(host), 0);
}

struct Ordinary {
    const char* name;
    QStringList folders;  // on the service, of |files| files each
    int files;
    // Deletes in the synced folder |root|, moving to |bin| what goes to the trash.
    void (*remove)(const QString& root, const QString& bin);
    size_t left;  // files the service keeps
};

void PrintTo(const Ordinary& o, std::ostream* os) {
    *os << o.name;
}

class OrdinaryDeleteTest : public HeldRemovalsTest, public ::testing::WithParamInterface<Ordinary> {};

// An everyday delete is not held and does not wait for the longest wait: with the client's own
// times it is removed on the service within a minute, and nothing is asked.
TEST_P(OrdinaryDeleteTest, ReachesTheServiceWithinAMinute) {
    const Ordinary& o = GetParam();
    for (const QString& folder : o.folders) {
        for (int i = 0; i < o.files; ++i) {
            putOnServer(QStringLiteral("/%1/f%2.txt").arg(folder).arg(i),
                        QStringLiteral("%1 %2").arg(folder).arg(i));
        }
    }
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + o.folders.back() + QStringLiteral("/f%1.txt").arg(o.files - 1)));
    o.remove(root, dir.mkdir("trash"));
    EXPECT_TRUE(waitUntil(
        [&]() {
            errors += host.readAllStandardError();
            return errors.contains(kHeldLine) || cloud.spaceTree(kAlice).files.size() == o.left;
        },
        60000))
        << cloud.spaceTree(kAlice).files.size() << " files on the service";
    EXPECT_FALSE(errors.contains(kHeldLine)) << errors.toStdString();
    EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), o.left);
    EXPECT_EQ(terminate(host), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Deletes, OrdinaryDeleteTest,
    ::testing::Values(Ordinary{"AFewFiles",
                               {"docs", "other"},
                               10,
                               [](const QString& root, const QString&) {
                                   for (int i = 0; i < 3; ++i) {
                                       ASSERT_TRUE(
                                           QFile::remove(root + QStringLiteral("docs/f%1.txt").arg(i)));
                                   }
                               },
                               17},
                      Ordinary{"ASubfolder",
                               {"docs", "other"},
                               10,
                               [](const QString& root, const QString& bin) {
                                   ASSERT_TRUE(QDir().rename(root + "docs", bin + "docs"));
                               },
                               10},
                      // A space of a handful of files emptied: too small to be judged a mass delete.
                      Ordinary{"EverythingOfASmallSpace",
                               {"docs"},
                               5,
                               [](const QString& root, const QString& bin) {
                                   ASSERT_TRUE(QDir().rename(root + "docs", bin + "docs"));
                               },
                               0}),
    [](const ::testing::TestParamInfo<Ordinary>& info) { return std::string(info.param.name); });

struct Answer {
    const char* name;
    const char* option;
    bool removed;
};

void PrintTo(const Answer& a, std::ostream* os) {
    *os << a.name;
}

class HeldRemovalsAnswerTest : public HeldRemovalsTest, public ::testing::WithParamInterface<Answer> {};

// Without a desktop the answer comes from a later start, both ways.
TEST_P(HeldRemovalsAnswerTest, ALaterStartAnswers) {
    const Answer& a = GetParam();
    putFolders({"docs"});
    putOnServer("/docs/deep/g.txt", "deep");
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "docs/deep/g.txt"));
    const QString bin = dir.mkdir("trash");
    ASSERT_TRUE(QDir().rename(root + "docs", bin + "docs"));
    ASSERT_TRUE(waitForHeldLine(host)) << errors.toStdString();

    const int doneBefore = countInLog(QString::fromUtf8(kDone));
    QByteArray said;
    ASSERT_EQ(runSecond({QStringLiteral("--held-deletions=%1").arg(a.option)}, said), 0)
        << said.toStdString();
    EXPECT_TRUE(said.contains("handed to the running client")) << said.toStdString();
    if (a.removed) {
        EXPECT_TRUE(waitUntil([&]() { return cloud.spaceTree(kAlice).files.empty(); }));
        EXPECT_GT(removesSent(), 0);
        EXPECT_FALSE(QFile::exists(root + "docs/f0.txt"));
    } else {
        EXPECT_TRUE(waitUntil([&]() {
            return QFile::exists(root + "docs/deep/g.txt") && QFile::exists(root + "docs/f9.txt");
        }));
        EXPECT_EQ(removesSent(), 0);
        EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 11u);
    }
    // Answered, the removes are no longer held: the client is all synced again.
    EXPECT_TRUE(waitUntil([&]() { return countInLog(QString::fromUtf8(kDone)) > doneBefore; }, 120000))
        << "no \"all synced\" after the answer";
    EXPECT_EQ(terminate(host), 0);
    errors += host.readAllStandardError();
    EXPECT_TRUE(errors.contains(a.removed ? "carried out on the service" : "come back into the folder"))
        << errors.toStdString();

    // Without a running client there is nothing to answer.
    EXPECT_EQ(runSecond({QStringLiteral("--held-deletions=%1").arg(a.option)}, said), 1)
        << said.toStdString();
    EXPECT_TRUE(said.contains("none runs")) << said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Answers, HeldRemovalsAnswerTest,
                         ::testing::Values(Answer{"Remove", "remove", true}, Answer{"Keep", "keep", false}),
                         [](const ::testing::TestParamInfo<Answer>& info) {
                             return std::string(info.param.name);
                         });

// `rm -rf build`, then the build writes every object again: the removes are held, and once the
// files are back nothing is held any more: stderr says so, the client is all synced again, and
// the new objects are the next versions of the same files on the service (nothing removed, no
// conflict copy).
TEST_F(HeldRemovalsTest, ARebuildAtTheHeldPathsEndsTheHold) {
    QProcess& host = syncAndRemoveTheBuild();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(errors.contains("20 of the 22 synced files")) << errors.toStdString();
    // The tray warns from the held line on: no "all synced" meanwhile.
    const int done = countInLog(QString::fromUtf8(kDone));
    ASSERT_NO_FATAL_FAILURE(rebuild(0, 20));

    const QMap<QString, QByteArray> rebuilt = afterRebuild(20, 20);
    EXPECT_TRUE(waitUntil([&]() {
        said(host, "");
        return countInLog(QString::fromUtf8(kDone)) > done && serviceFiles() == rebuilt;
    })) << "no \"all synced\" after the rebuild; stderr: "
        << errors.toStdString();
    EXPECT_TRUE(waitUntil([&]() { return said(host, "no longer held"); }, 60000)) << errors.toStdString();
    EXPECT_EQ(userFiles(root), rebuilt);
    EXPECT_EQ(removesSent(), 0);
    const auto after = cloud.spaceTree(kAlice).files;
    for (int i = 0; i < 20; ++i) {
        const QString object = QStringLiteral("build/o%1.o").arg(i);
        ASSERT_EQ(after.count(object), 1u) << object.toStdString();
        EXPECT_EQ(after.at(object).id, before.at(object).id) << object.toStdString();
        EXPECT_GT(after.at(object).version, before.at(object).version) << object.toStdString();
    }

    // Nothing is left to answer.
    QByteArray answer;
    EXPECT_EQ(runSecond({"--held-deletions=keep"}, answer), 0) << answer.toStdString();
    EXPECT_TRUE(answer.contains("handed to the running client")) << answer.toStdString();
    EXPECT_EQ(terminate(host), 0);
    said(host, "");
    EXPECT_TRUE(errors.contains("no deletions are held")) << errors.toStdString();
    EXPECT_EQ(errors.count("these deletions are held"), 1) << errors.toStdString();
}

// `rm -rf build`, the build writes 15 of the 20 objects again, and the answer "keep" comes
// before any pass has compared the new objects: the 15 stay as the build wrote them and go up as
// new versions, only the 5 still missing come back from the service; nothing is removed and
// nothing is set aside as a conflict copy.
TEST_F(HeldRemovalsTest, KeepAfterAPartialRebuildBringsBackOnlyTheMissing) {
    // The answer reaches the client before the folder has been quiet long enough for a pass.
    env.insert("TERVIO_LOCAL_SETTLE_MS", "10000");
    QProcess& host = syncAndRemoveTheBuild();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(rebuild(0, 15));
    const int done = countInLog(QString::fromUtf8(kDone));
    QByteArray answer;
    ASSERT_EQ(runSecond({"--held-deletions=keep"}, answer), 0) << answer.toStdString();

    const QMap<QString, QByteArray> expected = afterRebuild(20, 15);
    EXPECT_TRUE(waitUntil([&]() {
        return countInLog(QString::fromUtf8(kDone)) > done && userFiles(root) == expected &&
               serviceFiles() == expected;
    })) << bothSides();
    EXPECT_EQ(removesSent(), 0);
    const auto after = cloud.spaceTree(kAlice).files;
    for (const auto& file : before) {
        ASSERT_EQ(after.count(file.first), 1u) << file.first.toStdString();
        EXPECT_EQ(after.at(file.first).id, file.second.id) << file.first.toStdString();
    }
    EXPECT_EQ(terminate(host), 0);
}

// Every file of two folders deleted and held; then the third folder goes too: stderr says so
// with the new count, and the answer "remove" removes what it said.
TEST_F(HeldRemovalsTest, MoreDeletesWhileHeldAreToldWithTheNewCount) {
    putFolders({"a", "b"});
    putOnServer("/c/x.txt", "x");
    putOnServer("/c/y.txt", "y");
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "c/y.txt"));
    const QString bin = dir.mkdir("trash");
    ASSERT_TRUE(QDir().rename(root + "a", bin + "a"));
    ASSERT_TRUE(QDir().rename(root + "b", bin + "b"));
    ASSERT_TRUE(waitForHeldLine(host)) << errors.toStdString();
    EXPECT_TRUE(errors.contains("20 of the 22 synced files")) << errors.toStdString();

    // The pass that finds the third folder gone uploads later.txt.
    ASSERT_TRUE(QDir().rename(root + "c", bin + "c"));
    ASSERT_NO_FATAL_FAILURE(writeLocal("later.txt", "later"));
    ASSERT_TRUE(waitUntil([&]() { return serverFiles().contains("later.txt"); }));
    EXPECT_TRUE(waitUntil([&]() { return said(host, "22 of the 22 synced files"); }, 60000))
        << errors.toStdString();
    EXPECT_EQ(removesSent(), 0);

    QByteArray answer;
    ASSERT_EQ(runSecond({"--held-deletions=remove"}, answer), 0) << answer.toStdString();
    EXPECT_TRUE(waitUntil([&]() { return serverFiles() == QStringList{"later.txt"}; }))
        << serverFiles().join(' ').toStdString();
    EXPECT_EQ(terminate(host), 0);
}

// A program keeps its log in the folder: written every 300 ms, so the folder never goes quiet,
// and a rotated copy deleted every second once it is on the service, so that every pass finds a
// delete the one before had not. The user's own delete of victim.txt still reaches the service
// within the longest wait of a remove, with nothing asked; once the program stops, the service
// holds what the folder holds.
TEST_F(HeldRemovalsTest, ADeleteGoesWhileAProgramKeepsDeletingFiles) {
    constexpr int kRemoveWaitMs = 6000;
    env.insert("TERVIO_LOCAL_MAX_WAIT_MS", "2000");
    env.insert("TERVIO_REMOVE_MAX_WAIT_MS", QString::number(kRemoveWaitMs));
    putFolders({"docs", "more"});
    putOnServer("/victim.txt", "victim");
    // The rotated copies of the program's log that are already there.
    int made = 0;
    for (; made < 10; ++made) {
        putOnServer(QStringLiteral("/logs/app.%1.log").arg(made), QStringLiteral("rotated %1").arg(made));
    }
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "logs/app.9.log"));

    ASSERT_TRUE(QFile::remove(root + "victim.txt"));
    QElapsedTimer waited;
    waited.start();
    int deleted = 0;
    int lines = 0;
    QElapsedTimer sinceRotation;
    sinceRotation.start();
    const auto onTheService = [&](const QString& rel) {
        return cloud.spaceTree(kAlice).files.count(rel) != 0;
    };
    while (onTheService("victim.txt")) {
        // A limit far beyond the longest wait, so that a loaded machine does not fail the test.
        ASSERT_LT(waited.elapsed(), kRemoveWaitMs + 240000) << "victim.txt is still on the service";
        ASSERT_FALSE(said(host, kHeldLine)) << errors.toStdString();
        QFile log(root + "app.log");
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write(QByteArray("line ") + QByteArray::number(++lines) + "\n");
        log.close();
        if (sinceRotation.elapsed() >= 1000) {
            sinceRotation.restart();
            ASSERT_NO_FATAL_FAILURE(writeLocal(QStringLiteral("logs/app.%1.log").arg(made),
                                               QStringLiteral("rotated %1").arg(made).toUtf8()));
            ++made;
            // The oldest rotated copy that is on the service goes.
            for (int i = deleted; i < made; ++i) {
                const QString rel = QStringLiteral("logs/app.%1.log").arg(i);
                if (QFile::exists(root + rel) && onTheService(rel)) {
                    ASSERT_TRUE(QFile::remove(root + rel));
                    deleted = i + 1;
                    break;
                }
            }
        }
        QThread::msleep(300);
    }
    std::cout << "victim.txt reached the service after " << waited.elapsed() << " ms, " << deleted
              << " rotated logs deleted meanwhile\n";
    EXPECT_GE(deleted, 2) << "the program did not rotate its log meanwhile";

    // The program ends: the folder goes quiet, and the service holds what the folder holds.
    const int done = countInLog(QString::fromUtf8(kDone));
    EXPECT_TRUE(waitUntil([&]() {
        return countInLog(QString::fromUtf8(kDone)) > done && serviceFiles() == userFiles(root);
    })) << bothSides();
    EXPECT_FALSE(said(host, kHeldLine)) << errors.toStdString();
    EXPECT_EQ(terminate(host), 0);
}

}  // namespace
}  // namespace kdtest
