// The built client without a desktop: a folder whose every synced file is deleted, at once or
// folder by folder over several seconds (longer than a folder that does not go quiet waits, or
// across a restart), holds those removes. One line on stderr says why and how
// to answer, the service keeps every file, and other changes still go up. A later start with
// --held-deletions=remove|keep hands the answer to the running client, which is all synced again
// once it has carried the answer out.

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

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
    QByteArray errors;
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

}  // namespace
}  // namespace kdtest
