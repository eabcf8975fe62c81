// Local faults and transfers that go wrong, through the whole engine: each scenario makes the
// fault, checks that no user data was lost or overwritten while it lasted, takes the fault away
// and checks that both sides and the records come back in step.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include "ScenarioEnv.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"

namespace kdtest {
namespace {

QByteArray pattern(int size, char seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = char(seed + i * 13 + i / 509);
    }
    return data;
}

QByteArray md5Of(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// More than two chunks: a transfer can fail or be changed between its chunks. Made at first use:
// every test of the programme runs in a process of its own.
const QByteArray& large1() {
    static const QByteArray data = pattern(5 * 1024 * 1024 + 11, 1);
    return data;
}
const QByteArray& large2() {
    static const QByteArray data = pattern(5 * 1024 * 1024 + 11, 2);
    return data;
}

class FaultScenarioTest : public ::testing::Test {
protected:
    using Side = SyncHarness::Side;

    void SetUp() override {
        ASSERT_TRUE(sync.cloud.isRunning());
        downtask::setSplitTaskFactory(&downloads);
        // The error handling's pauses of 30 s are cut short; a retry of waiting tasks is made due
        // with skipAhead.
        sync.useQuickClock();
    }
    void TearDown() override { downtask::setSplitTaskFactory(nullptr); }

    void expectConverged() {
        ASSERT_TRUE(sync.runUntilIdle())
            << sync.state().toStdString() << "; " << sync.differences().join(" | ").toStdString();
        EXPECT_EQ(sync.differences(), QStringList());
    }
    // Runs until idle while waiting tasks are retried: a retry of the to-do queue is due a minute
    // after the last one.
    void expectConvergedWithRetries() {
        ASSERT_TRUE(sync.runUntilIdleWithRetries())
            << sync.state().toStdString() << "; " << sync.differences().join(" | ").toStdString();
        EXPECT_EQ(sync.differences(), QStringList());
    }
    // A local change that the next local pass uploads: once it is on the server, a local pass ran.
    void expectLocalPassRan(const QString& rel) {
        sync.create(Side::Local, rel, "a change to look at");
        EXPECT_TRUE(QTest::qWaitFor([&]() { return !sync.readServer(rel).isNull(); }, 300000))
            << rel.toStdString() << ": " << sync.state().toStdString();
    }
    // The MD5 of every committed version of the top-level file |name| on devcloud, oldest first.
    QStringList committedVersions(const QString& name) {
        QStringList out;
        const QJsonObject space =
            sync.cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(SyncHarness::kUser))
                .object();
        for (const QJsonValue& v : space.value("files").toArray()) {
            const QJsonObject f = v.toObject();
            const QString ext = f.value("extension").toString();
            const QString full = f.value("fileName").toString() + (ext.isEmpty() ? QString() : "." + ext);
            if (f.value("dirId").toVariant().toLongLong() != 0 || full != name) {
                continue;
            }
            for (const QJsonValue& ver : f.value("versions").toArray()) {
                if (ver.toObject().value("committed").toBool()) {
                    out << ver.toObject().value("md5").toString().toLower();
                }
            }
        }
        return out;
    }
    QStringList localFiles() const { return syncFolderFiles(sync.root); }
    // The files in the cache folder, the sync folder's mark left out.
    QStringList cacheFiles() const {
        QStringList out;
        QDirIterator it(sync.root + ".tervio.cache", QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The folder's mark (and the mark being replaced, ".root-mark.new") is no download.
            if (!path.startsWith(sync.root + ".tervio.cache/.root-mark")) {
                out << path;
            }
        }
        return out;
    }

    UpTaskFactory uploads;
    DownTaskFactory downloads;
    SyncHarness sync{uploads, downloads};
};

// ---- 1. a download interrupted by the network ------------------------------------------------------

struct InterruptedDownload {
    const char* name;
    bool replacesLocalFile;  // a changed server file over a synced local one, else a new file
    QJsonObject fault;       // on every chunk download after the first
};

void PrintTo(const InterruptedDownload& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedDownloadTest : public FaultScenarioTest,
                                public ::testing::WithParamInterface<InterruptedDownload> {};

TEST_P(InterruptedDownloadTest, NothingPartialIsPlacedOrUploadedAndTheNextPassCompletesIt) {
    const InterruptedDownload& c = GetParam();
    sync.create(Side::Local, "keep.txt", "keep");
    if (c.replacesLocalFile) {
        sync.create(Side::Local, "big.bin", large1());
    }
    sync.start();
    expectConverged();
    const QStringList before = localFiles();

    QJsonObject fault = c.fault;
    fault.insert("after", 1);
    sync.failServer(1200, fault);
    sync.create(Side::Server, "big.bin", large2());
    sync.create(Side::Local, "other.txt", "a local change waiting for its pass");
    QStringList expected = before;
    expected << "other.txt";
    expected.sort();
    // While the download fails again and again, nothing partial appears under a user's name and
    // the old file stays as it was.
    QString seen;
    const bool failedOften = QTest::qWaitFor(
        [&]() {
            const QStringList files = localFiles();
            const QByteArray big = sync.readLocal("big.bin");
            if (files != expected || (c.replacesLocalFile && big != large1())) {
                seen = files.join(',') + QStringLiteral(" big.bin: %1 bytes").arg(big.size());
            }
            return sync.errors().size() >= 4;
        },
        300000);
    ASSERT_TRUE(failedOften) << sync.state().toStdString();
    EXPECT_EQ(seen, QString());
    EXPECT_EQ(sync.readServer("big.bin"), large2());
    QStringList versions{md5Of(large2())};
    if (c.replacesLocalFile) {
        versions.prepend(md5Of(large1()));
    }
    EXPECT_EQ(committedVersions("big.bin"), versions) << "nothing uploaded back over the server's copy";

    sync.clearServerFaults();
    expectConverged();
    EXPECT_EQ(sync.readLocal("big.bin"), large2());
    EXPECT_EQ(committedVersions("big.bin"), versions);
    EXPECT_EQ(sync.readServer("other.txt"), QByteArray("a local change waiting for its pass"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InterruptedDownloadTest,
    ::testing::Values(InterruptedDownload{"NewFileConnectionCut", false, {{"cutAfter", 100000}}},
                      InterruptedDownload{"ChangedFileShortChunk", true, {{"truncateTo", 1000}}},
                      InterruptedDownload{"NewFileServerError", false, {{"status", 500}}},
                      InterruptedDownload{"ChangedFileServerError", true, {{"status", 500}}}),
    [](const ::testing::TestParamInfo<InterruptedDownload>& info) { return std::string(info.param.name); });

// ---- 2. a file changed while it is uploaded ----------------------------------------------------

TEST_F(FaultScenarioTest, FileChangedWhileUploadedIsNeverCommittedMixedAndEndsUpWhole) {
    sync.start();
    expectConverged();

    // The first chunk is held a while; the file changes while it is held.
    sync.failServer(300, {{"delayMs", 1500}, {"count", 1}});
    sync.create(Side::Local, "doc.bin", large1());
    ASSERT_TRUE(sync.waitForRequests(300)) << sync.state().toStdString();
    sync.overwrite(Side::Local, "doc.bin", large2());

    expectConverged();
    EXPECT_EQ(sync.readServer("doc.bin"), large2());
    EXPECT_EQ(sync.readLocal("doc.bin"), large2());
    EXPECT_EQ(committedVersions("doc.bin"), QStringList{md5Of(large2())});
}

// ---- 3. what cannot be read or listed is unknown, not deleted ---------------------------------------

struct Unreadable {
    enum Kind {
        Refused,       // opens refused (mode 0, or the platform's hooks as root)
        StatFails,     // its attributes cannot be read, in a listing or a look at the path (EIO)
        ContentFails,  // it opens, but its content cannot be read (EIO): no MD5 for an upload
    };
    const char* name;
    QString fault;    // made unreadable
    QString changed;  // changed locally before
    Kind kind = Refused;
};

void PrintTo(const Unreadable& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableTest : public FaultScenarioTest, public ::testing::WithParamInterface<Unreadable> {
protected:
    bool makeFault(const Unreadable& c) {
        switch (c.kind) {
            case Unreadable::Refused:
                return sync.makeUnreadable(c.fault);
            case Unreadable::StatFails:
                sync.failStat(c.fault);
                return true;
            case Unreadable::ContentFails:
                sync.failContentReads(c.fault);
                return true;
        }
        return false;
    }
    void endFault(const Unreadable& c) {
        if (c.kind == Unreadable::Refused) {
            sync.makeReadable(c.fault);
        } else {
            sync.clearLookFaults(c.fault);
        }
    }
};

TEST_P(UnreadableTest, NothingIsDeletedOnTheServerAndItSyncsOnceReadable) {
    const Unreadable& c = GetParam();
    sync.create(Side::Local, "plain.txt", "plain");
    sync.create(Side::Local, "private.txt", "private, first");
    sync.create(Side::Local, "closed/inside.txt", "inside, first");
    sync.create(Side::Local, "closed/deep/more.txt", "more");
    sync.start();
    expectConverged();

    sync.overwrite(Side::Local, c.changed, "changed while it could not be read");
    if (!makeFault(c)) {
        GTEST_SKIP() << "this machine cannot make " << c.fault.toStdString() << " unreadable";
    }
    expectLocalPassRan("new.txt");
    expectLocalPassRan("new2.txt");
    // Neither deleted nor sent again.
    EXPECT_EQ(sync.readServer("private.txt"), QByteArray("private, first"));
    EXPECT_EQ(sync.readServer("closed/inside.txt"), QByteArray("inside, first"));
    EXPECT_EQ(sync.readServer("closed/deep/more.txt"), QByteArray("more"));
    EXPECT_EQ(committedVersions("private.txt"), QStringList{md5Of("private, first")});
    EXPECT_TRUE(QFileInfo::exists(sync.root + c.fault));

    endFault(c);
    sync.create(Side::Local, "new3.txt", "one more change");
    expectConvergedWithRetries();
    EXPECT_EQ(sync.readServer(c.changed), QByteArray("changed while it could not be read"));
    EXPECT_EQ(sync.readServer("closed/deep/more.txt"), QByteArray("more"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnreadableTest,
    ::testing::Values(Unreadable{"File", "private.txt", "private.txt"},
                      Unreadable{"Folder", "closed", "closed/inside.txt"},
                      Unreadable{"FileStatFails", "private.txt", "private.txt", Unreadable::StatFails},
                      Unreadable{"FolderStatFails", "closed", "closed/inside.txt", Unreadable::StatFails},
                      Unreadable{"FileContentFails", "private.txt", "private.txt", Unreadable::ContentFails}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.name); });

// ---- 4. a file held by another program, a folder that cannot be written ---------------------------

class HeldFileTest : public FaultScenarioTest, public ::testing::WithParamInterface<bool> {};

// Locked (flock, as editors and databases do) the file is in use: the server's version waits
// until the lock goes. Merely open it is not (Linux keeps nobody out of a file): the new version
// takes the path and the other program keeps reading the old one.
TEST_P(HeldFileTest, ServerVersionWaitsForALockedFileAndNothingLocalIsLost) {
    const bool locked = GetParam();
    sync.create(Side::Local, "report.txt", "report, as synced");
    sync.start();
    expectConverged();

    if (!sync.holdFile("report.txt", locked)) {
        GTEST_SKIP() << "no shell or flock program to hold the file";
    }
    sync.overwrite(Side::Server, "report.txt", "report, from another client");
    if (locked) {
        ASSERT_TRUE(QTest::qWaitFor([this]() { return sync.processor().todoTaskCount() > 0; }, 300000))
            << sync.state().toStdString();
        expectLocalPassRan("other.txt");
        EXPECT_EQ(sync.readLocal("report.txt"), QByteArray("report, as synced"));
        EXPECT_EQ(sync.readServer("report.txt"), QByteArray("report, from another client"));
        sync.releaseFile("report.txt");
        expectConvergedWithRetries();
    } else {
        expectConverged();
        sync.releaseFile("report.txt");
    }
    EXPECT_EQ(sync.readLocal("report.txt"), QByteArray("report, from another client"));
    EXPECT_EQ(committedVersions("report.txt"),
              (QStringList{md5Of("report, as synced"), md5Of("report, from another client")}));
    EXPECT_EQ(localFiles().filter(QStringLiteral("report")), QStringList{"report.txt"});
}

INSTANTIATE_TEST_SUITE_P(Faults, HeldFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Locked" : "OpenOnly");
                         });

TEST_F(FaultScenarioTest, DownloadIntoAFolderThatCannotBeWrittenWaitsAndNothingIsLost) {
    sync.create(Side::Local, "inbox/old.txt", "old");
    sync.start();
    expectConverged();

    if (!sync.makeReadOnly("inbox")) {
        GTEST_SKIP() << "this machine cannot make a folder read-only";
    }
    sync.create(Side::Server, "inbox/new.txt", "new from another client");
    sync.overwrite(Side::Server, "inbox/old.txt", "old, changed by another client");
    ASSERT_TRUE(QTest::qWaitFor([this]() { return sync.processor().todoTaskCount() > 0; }, 300000))
        << sync.state().toStdString();
    expectLocalPassRan("elsewhere.txt");
    EXPECT_FALSE(sync.existsLocal("inbox/new.txt"));
    EXPECT_EQ(sync.readServer("inbox/new.txt"), QByteArray("new from another client"));
    EXPECT_EQ(sync.readServer("inbox/old.txt"), QByteArray("old, changed by another client"));

    sync.makeWritable("inbox");
    expectConvergedWithRetries();
    EXPECT_EQ(sync.readLocal("inbox/new.txt"), QByteArray("new from another client"));
    EXPECT_EQ(sync.readLocal("inbox/old.txt"), QByteArray("old, changed by another client"));
}

// ---- 5. a full disk --------------------------------------------------------------------------------

TEST_F(FaultScenarioTest, FullDiskStartsNoDownloadRemovesNothingAndSyncsOnceThereIsRoom) {
    sync.create(Side::Local, "existing.txt", "existing, as synced");
    sync.start();
    expectConverged();

    sync.setFreeBytes(4096);
    sync.create(Side::Server, "big.bin", large1());
    sync.overwrite(Side::Server, "existing.txt", pattern(64 * 1024, 5));
    ASSERT_TRUE(QTest::qWaitFor([this]() { return sync.waitingCount() > 0; }, 300000))
        << sync.state().toStdString();
    EXPECT_EQ(localFiles(), QStringList{"existing.txt"});
    EXPECT_EQ(sync.readLocal("existing.txt"), QByteArray("existing, as synced"));
    EXPECT_EQ(cacheFiles().join(", ").toStdString(), "") << "no download was started";
    EXPECT_EQ(sync.readServer("big.bin"), large1());
    EXPECT_EQ(sync.readServer("existing.txt"), pattern(64 * 1024, 5));

    sync.setFreeBytes(qint64(1) << 40);
    expectConvergedWithRetries();
    EXPECT_EQ(sync.readLocal("big.bin"), large1());
    EXPECT_EQ(sync.readLocal("existing.txt"), pattern(64 * 1024, 5));
}

}  // namespace
}  // namespace kdtest
