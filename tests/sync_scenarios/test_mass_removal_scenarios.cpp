// A local pass that would remove every synced file of the space, or nearly every one, holds those
// removes until the user answers: removed on the service too, or kept there and brought back
// into the folder. Ordinary deletes (a subfolder, a few files, everything of a space of a
// handful) go on unasked.

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <mutex>
#include <vector>

#include "ScenarioEnv.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdutils/ThreadHandoff.h"

namespace kdtest {
namespace {

using Files = std::vector<std::pair<QString, QByteArray>>;

// |count| files "<folder>f<i>.txt".
Files filesIn(const QString& folder, int count) {
    Files out;
    for (int i = 0; i < count; ++i) {
        const QString rel = QStringLiteral("%1f%2.txt").arg(folder).arg(i);
        out.push_back({rel, QStringLiteral("content of %1").arg(rel).toUtf8()});
    }
    return out;
}

Files operator+(Files a, const Files& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class MassRemovalScenario : public TwoWayScenario {
protected:
    struct Report {
        qint64 space;
        qint64 removed;
        qint64 recorded;
    };

    // The space synced with |files|, and the engine's reports of held removes followed.
    void syncFiles(const Files& files) {
        for (const auto& f : files) {
            sync.create(Side::Local, f.first, f.second);
        }
        sync.start();
        // Connected in the sync thread, which emits: the connection is seen there as made.
        kdthread::runAndWait(sync.syncThread(), [this]() {
            QObject::connect(
                sync.syncThread(), &CKdSyncThread::removalsHeld, &receiver,
                [this](qlonglong space, qlonglong removed, qlonglong recorded, const QString&) {
                    std::lock_guard<std::mutex> lock(mutex);
                    reports.push_back(Report{space, removed, recorded});
                },
                Qt::DirectConnection);
        });
        expectConverged();
        since = lastSeq();
    }
    std::vector<Report> heldReports() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    // The folder |rel| moved out of the sync folder in one step, as into the desktop's trash.
    void trash(const QString& rel) {
        const QString bin = sync.dir.mkdir(QStringLiteral("trash%1").arg(++trashed));
        ASSERT_TRUE(QDir().rename(sync.root + rel, bin + rel)) << rel.toStdString();
    }
    qint64 lastSeq() {
        const QJsonArray log = sync.cloud.requests();
        return log.isEmpty() ? 0 : log.last().toObject().value("seq").toVariant().toLongLong();
    }
    // File and folder removes that reached devcloud since the space was synced.
    int removesSent() { return kdtest::DevCloud::removesIn(sync.cloud.requests(since)); }
    void answer(bool removeOnService) {
        CKdSyncThread* worker = sync.syncThread();
        kdthread::post(worker, [worker, removeOnService]() {
            worker->answerHeldRemovals(SyncHarness::kUser, removeOnService);
        });
    }
    void expectOnTheService(const Files& files) {
        for (const auto& f : files) {
            EXPECT_EQ(sync.readServer(f.first), f.second) << f.first.toStdString();
        }
    }
    void expectGoneFromTheService(const Files& files) {
        for (const auto& f : files) {
            EXPECT_TRUE(sync.readServer(f.first).isNull()) << f.first.toStdString();
        }
    }
    // Every file of the 20-file space trashed at once: held, reported once, nothing removed.
    void trashEverythingAndExpectHeld(const Files& files) {
        trash("docs");
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
        const std::vector<Report> held = heldReports();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].space, SyncHarness::kUser);
        EXPECT_EQ(held[0].recorded, qint64(files.size()));
        EXPECT_EQ(held[0].removed, qint64(files.size()));
        EXPECT_EQ(removesSent(), 0);
        expectOnTheService(files);
        EXPECT_FALSE(sync.existsLocal("docs/"));
    }

    QObject receiver;
    std::mutex mutex;
    std::vector<Report> reports;
    qint64 since = 0;
    int trashed = 0;
};

const Files kTwenty = filesIn("docs/", 10) + filesIn("docs/deep/", 10);

TEST_F(MassRemovalScenario, EmptyingTheSpaceIsHeldWhileOtherChangesGoOn) {
    syncFiles(kTwenty);
    ASSERT_NO_FATAL_FAILURE(trashEverythingAndExpectHeld(kTwenty));

    // Later passes keep holding without asking again; an add of the same pass goes up.
    sync.create(Side::Local, "new.txt", "new");
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    EXPECT_EQ(sync.readServer("new.txt"), QByteArray("new"));
    EXPECT_EQ(heldReports().size(), 1u);
    EXPECT_EQ(removesSent(), 0);
    expectOnTheService(kTwenty);
}

TEST_F(MassRemovalScenario, AnsweredRemoveTheHeldRemovesReachTheService) {
    syncFiles(kTwenty);
    ASSERT_NO_FATAL_FAILURE(trashEverythingAndExpectHeld(kTwenty));
    answer(true);
    expectConverged();
    expectGoneFromTheService(kTwenty);
    EXPECT_GT(removesSent(), 0);
    EXPECT_EQ(heldReports().size(), 1u);
}

TEST_F(MassRemovalScenario, AnsweredKeepTheFilesComeBackAndTheServiceIsUntouched) {
    syncFiles(kTwenty);
    ASSERT_NO_FATAL_FAILURE(trashEverythingAndExpectHeld(kTwenty));
    answer(false);
    expectConverged();
    for (const auto& f : kTwenty) {
        EXPECT_EQ(sync.readLocal(f.first), f.second) << f.first.toStdString();
    }
    expectOnTheService(kTwenty);
    EXPECT_EQ(removesSent(), 0);
    EXPECT_EQ(heldReports().size(), 1u);
}

struct OrdinaryDelete {
    const char* name;
    Files synced;
    Files removed;
    void (*remove)(MassRemovalScenario& t);
};

void PrintTo(const OrdinaryDelete& d, std::ostream* os) {
    *os << d.name;
}

class OrdinaryDeleteTest : public MassRemovalScenario, public ::testing::WithParamInterface<OrdinaryDelete> {
public:
    using MassRemovalScenario::trash;
    SyncHarness& harness() { return sync; }
};

TEST_P(OrdinaryDeleteTest, GoesToTheServiceUnasked) {
    const OrdinaryDelete& d = GetParam();
    syncFiles(d.synced);
    d.remove(*this);
    expectConverged();
    expectGoneFromTheService(d.removed);
    EXPECT_GT(removesSent(), 0);
    EXPECT_TRUE(heldReports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Deletes, OrdinaryDeleteTest,
    ::testing::Values(
        OrdinaryDelete{"AWholeSubfolder", filesIn("docs/", 10) + filesIn("other/", 10), filesIn("docs/", 10),
                       [](MassRemovalScenario& t) { static_cast<OrdinaryDeleteTest&>(t).trash("docs"); }},
        OrdinaryDelete{"AFewFiles", kTwenty, filesIn("docs/", 3),
                       [](MassRemovalScenario& t) {
                           for (const auto& f : filesIn("docs/", 3)) {
                               static_cast<OrdinaryDeleteTest&>(t).harness().remove(SyncHarness::Side::Local,
                                                                                    f.first);
                           }
                       }},
        OrdinaryDelete{"EveryFileOfAThreeFileSpace", filesIn("docs/", 3), filesIn("docs/", 3),
                       [](MassRemovalScenario& t) { static_cast<OrdinaryDeleteTest&>(t).trash("docs"); }}),
    [](const ::testing::TestParamInfo<OrdinaryDelete>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kdtest
