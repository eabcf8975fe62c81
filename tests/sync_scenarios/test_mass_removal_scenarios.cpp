// A delete that would remove every synced file of the space, or nearly every one, holds those
// removes until the user answers: removed on the service too, or kept there and brought back
// into the folder. A delete spread over several seconds is judged as one, the held removes stay
// held while the files are put back and across a restart. Ordinary deletes (a subfolder, a few
// files, everything of a space of a handful) go on unasked.

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "ScenarioEnv.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/passes/HeldRemovals.h"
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
        startFollowingReports();
        expectConverged();
        since = lastSeq();
    }
    // Starts the engine and follows its reports of held removes.
    void startFollowingReports() {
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
    }
    std::vector<Report> heldReports() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

public:
    // The folder |rel| moved out of the sync folder in one step, as into the desktop's trash.
    void trash(const QString& rel) {
        const QString bin = sync.dir.mkdir(QStringLiteral("trash%1").arg(++trashed));
        ASSERT_TRUE(QDir().rename(sync.root + rel, bin + rel)) << rel.toStdString();
        bins[rel] = bin;
    }
    SyncHarness& harness() { return sync; }

protected:
    // The folder |rel| put back from the trash as it was.
    void putBack(const QString& rel) {
        ASSERT_TRUE(QDir().rename(bins[rel] + rel, sync.root + rel)) << rel.toStdString();
    }
    // Each step once the loop has come round after the one before: a delete (or a write) that
    // spreads over several turns.
    void stepByTurns(const std::vector<std::function<void()>>& steps) {
        for (const auto& step : steps) {
            const int since = sync.turns();
            step();
            ASSERT_TRUE(sync.waitForTurns(since)) << sync.state().toStdString();
        }
    }
    // The files' ids and current versions on the service: their history.
    std::map<std::string, std::pair<qint64, qint64>> history() {
        std::map<std::string, std::pair<qint64, qint64>> out;
        for (const auto& f : sync.cloud.spaceTree(SyncHarness::kUser).files) {
            out[f.first.toStdString()] = {f.second.id, f.second.version};
        }
        return out;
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

    std::map<QString, QString> bins;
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

class OrdinaryDeleteTest : public MassRemovalScenario,
                           public ::testing::WithParamInterface<OrdinaryDelete> {};

// The name of a row of a table of cases.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

TEST_P(OrdinaryDeleteTest, GoesToTheServiceUnasked) {
    const OrdinaryDelete& d = GetParam();
    // On the client's own settle time.
    sync.setLocalSettleMs(-1);
    syncFiles(d.synced);
    d.remove(*this);
    expectConverged();
    expectGoneFromTheService(d.removed);
    EXPECT_GT(removesSent(), 0);
    EXPECT_TRUE(heldReports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Deletes, OrdinaryDeleteTest,
    ::testing::Values(OrdinaryDelete{"AWholeSubfolder", filesIn("docs/", 10) + filesIn("other/", 10),
                                     filesIn("docs/", 10), [](MassRemovalScenario& t) { t.trash("docs"); }},
                      OrdinaryDelete{"AFewFiles", kTwenty, filesIn("docs/", 3),
                                     [](MassRemovalScenario& t) {
                                         for (const auto& f : filesIn("docs/", 3)) {
                                             t.harness().remove(SyncHarness::Side::Local, f.first);
                                         }
                                     }},
                      OrdinaryDelete{"EveryFileOfAThreeFileSpace", filesIn("docs/", 3), filesIn("docs/", 3),
                                     [](MassRemovalScenario& t) { t.trash("docs"); }}),
    rowName<OrdinaryDelete>);

// Five folders of ten files each.
const Files kFifty =
    filesIn("a/", 10) + filesIn("b/", 10) + filesIn("c/", 10) + filesIn("d/", 10) + filesIn("e/", 10);
const QStringList kFolders{"a", "b", "c", "d", "e"};

struct SlowDelete {
    const char* name;
    // The steps of the delete, one per turn of the loop.
    std::vector<std::function<void()>> (*steps)(MassRemovalScenario& t);
};

void PrintTo(const SlowDelete& d, std::ostream* os) {
    *os << d.name;
}

class SlowDeleteTest : public MassRemovalScenario, public ::testing::WithParamInterface<SlowDelete> {};

// On the client's own settle time: the delete is over before the folder has been quiet that long.
TEST_P(SlowDeleteTest, IsHeldAsAWholeAndNothingIsRemovedUnasked) {
    sync.setLocalSettleMs(-1);
    syncFiles(kFifty);
    const auto before = history();
    ASSERT_NO_FATAL_FAILURE(stepByTurns(GetParam().steps(*this)));
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    EXPECT_EQ(removesSent(), 0);
    const std::vector<Report> held = heldReports();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].recorded, 50);
    EXPECT_GE(held[0].removed, 47);
    EXPECT_EQ(history(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Deletes, SlowDeleteTest,
    ::testing::Values(SlowDelete{"FolderByFolder",
                                 [](MassRemovalScenario& t) {
                                     std::vector<std::function<void()>> steps;
                                     for (const QString& folder : kFolders) {
                                         steps.push_back([&t, folder]() { t.trash(folder); });
                                     }
                                     return steps;
                                 }},
                      SlowDelete{"FileByFileNearlyAll",
                                 [](MassRemovalScenario& t) {
                                     // 47 of the 50 files, ten a turn.
                                     std::vector<std::function<void()>> steps;
                                     for (int from = 0; from < 47; from += 10) {
                                         steps.push_back([&t, from]() {
                                             for (int i = from; i < std::min(from + 10, 47); ++i) {
                                                 t.harness().remove(SyncHarness::Side::Local,
                                                                    kFifty[size_t(i)].first);
                                             }
                                         });
                                     }
                                     return steps;
                                 }}),
    rowName<SlowDelete>);

// Every file deleted and held; the folders put back one at a time, each judged by a pass of its
// own: nothing is removed on the way, and the files keep their history on the service.
TEST_F(MassRemovalScenario, SlowPutBackRemovesNothing) {
    // The five folders go to the trash in one settled pass.
    sync.setLocalSettleMs(1000);
    syncFiles(kFifty);
    const auto before = history();
    for (const QString& folder : kFolders) {
        trash(folder);
    }
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    ASSERT_EQ(heldReports().size(), 1u);
    for (const QString& folder : kFolders) {
        putBack(folder);
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
        EXPECT_EQ(removesSent(), 0) << "after " << folder.toStdString();
    }
    expectConverged();
    EXPECT_EQ(removesSent(), 0);
    EXPECT_EQ(history(), before);
    EXPECT_EQ(heldReports().size(), 1u);

    // Nothing is held any more: a later ordinary delete goes unasked.
    sync.remove(Side::Local, "a/f0.txt");
    expectConverged();
    EXPECT_EQ(removesSent(), 1);
}

// Held when the client ended; half of the files put back before the next start: the rest stays
// held (and the user is told again), and "keep" brings it back without a remove.
TEST_F(MassRemovalScenario, HeldRemovesStayHeldAcrossARestart) {
    sync.setLocalSettleMs(1000);
    syncFiles(kFifty);
    const auto before = history();
    for (const QString& folder : kFolders) {
        trash(folder);
    }
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    ASSERT_EQ(heldReports().size(), 1u);
    sync.endAsAtExit();
    for (const char* folder : {"a", "b", "c"}) {
        putBack(folder);
    }
    reports.clear();
    startFollowingReports();
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    EXPECT_EQ(removesSent(), 0);
    const std::vector<Report> held = heldReports();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].removed, 20);
    EXPECT_EQ(held[0].recorded, 50);

    answer(false);
    expectConverged();
    EXPECT_EQ(removesSent(), 0);
    expectOnTheService(kFifty);
    for (const auto& f : kFifty) {
        EXPECT_EQ(sync.readLocal(f.first), f.second) << f.first.toStdString();
    }
    // The files put back kept their history; those brought back are the service's own.
    EXPECT_EQ(history(), before);
}

// Ten folders of five files each.
Files tenFolders() {
    Files out;
    for (int i = 0; i < 10; ++i) {
        out = out + filesIn(QStringLiteral("t%1/").arg(i), 5);
    }
    return out;
}

// A delete that lasts longer than the longest wait of a folder that does not go quiet: the passes
// forced meanwhile send none of its removes, and the pass of the quiet folder judges it as one.
TEST_F(MassRemovalScenario, ALongDeleteSendsNoRemoveBeforeTheFolderIsQuiet) {
    sync.setLocalSettleMs(2000);
    sync.setLocalMaxWaitMs(500);
    const Files files = tenFolders();
    syncFiles(files);
    const auto before = history();
    std::vector<std::function<void()>> steps;
    for (int i = 0; i < 10; ++i) {
        steps.push_back([this, i]() { trash(QStringLiteral("t%1").arg(i)); });
    }
    ASSERT_NO_FATAL_FAILURE(stepByTurns(steps));
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    EXPECT_EQ(removesSent(), 0);
    const std::vector<Report> held = heldReports();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].recorded, 50);
    EXPECT_EQ(held[0].removed, 50);
    EXPECT_EQ(history(), before);
}

// A few files deleted in a folder that keeps changing (a log written at every turn): the removes
// go once a forced pass finds no delete the one before it had not found, while the folder still
// changes, and nothing is held.
TEST_F(MassRemovalScenario, ADeleteInAFolderThatKeepsChangingGoesOnceItHasEnded) {
    sync.setLocalSettleMs(2000);
    sync.setLocalMaxWaitMs(500);
    syncFiles(kTwenty);
    const Files removed = filesIn("docs/", 3);
    for (const auto& f : removed) {
        sync.remove(Side::Local, f.first);
    }
    sync.create(Side::Local, "busy.log", "line 0\n");
    const auto goneFromTheService = [&]() {
        for (const auto& f : removed) {
            if (!sync.readServer(f.first).isNull()) {
                return false;
            }
        }
        return true;
    };
    int lines = 0;
    while (!goneFromTheService()) {
        ASSERT_LT(++lines, 2000) << "the removes did not go while the folder kept changing";
        const int turns = sync.turns();
        sync.append(Side::Local, "busy.log", QByteArray("line ") + QByteArray::number(lines) + "\n");
        ASSERT_TRUE(sync.waitForTurns(turns)) << sync.state().toStdString();
    }
    EXPECT_EQ(removesSent(), 3);
    expectConverged();
    EXPECT_TRUE(heldReports().empty());
}

struct Restart {
    const char* name;
    qint64 pauseMs;  // how long the client was stopped
    bool held;       // whether the second delete is held
};

void PrintTo(const Restart& r, std::ostream* os) {
    *os << r.name;
}

class RestartTest : public MassRemovalScenario, public ::testing::WithParamInterface<Restart> {};

// Half of the folders deleted and removed on the service, the client ended and started again,
// and four more folders deleted: within the minute the run of deletes goes on across the restart
// and the second delete is held; after it, the second delete is one of its own and goes.
TEST_P(RestartTest, TheRunOfDeletesGoesOnForAMinute) {
    const Restart& restart = GetParam();
    const Files files = tenFolders();
    syncFiles(files);
    for (int i = 0; i < 5; ++i) {
        trash(QStringLiteral("t%1").arg(i));
    }
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    ASSERT_TRUE(heldReports().empty());
    ASSERT_EQ(sync.cloud.spaceTree(SyncHarness::kUser).files.size(), 25u);
    sync.endAsAtExit();
    if (restart.pauseMs > 0) {
        sync.skipAhead(restart.pauseMs);
    }
    startFollowingReports();
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    const int removedBefore = removesSent();
    for (int i = 5; i < 9; ++i) {
        trash(QStringLiteral("t%1").arg(i));
    }
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    const std::vector<Report> held = heldReports();
    if (!restart.held) {
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(sync.cloud.spaceTree(SyncHarness::kUser).files.size(), 5u);
        return;
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].recorded, 50);
    EXPECT_EQ(held[0].removed, 45);
    EXPECT_EQ(removesSent(), removedBefore);
    EXPECT_EQ(sync.cloud.spaceTree(SyncHarness::kUser).files.size(), 25u);
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartTest,
                         ::testing::Values(Restart{"WithinTheMinute", 0, true},
                                           Restart{"AfterTheMinute", 2 * HeldRemovals::kRunGapMs, false}),
                         rowName<Restart>);

// Without a settle time each pass sees a part of the delete and its removes go: the run still
// counts them, so the part that reaches the floor is held with all of them.
TEST_F(MassRemovalScenario, ADeleteSpreadOverPassesIsJudgedWithItsEarlierRemoves) {
    syncFiles(kFifty);
    for (int from = 0; from < 47; from += 10) {
        for (int i = from; i < std::min(from + 10, 47); ++i) {
            sync.remove(Side::Local, kFifty[size_t(i)].first);
        }
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    }
    const std::vector<Report> held = heldReports();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].recorded, 50);
    EXPECT_EQ(held[0].removed, 47);
}

// A program that deletes the files it wrote, all day long: five logs written and deleted every
// 50 seconds in a space of ten files. Each delete goes, and the deletes never add up to one that
// would empty the space: a run of deletes lasts at most ten minutes.
TEST_F(MassRemovalScenario, AProgramDeletingItsOwnFilesAllDayDeletesNothingElse) {
    syncFiles(filesIn("docs/", 10));
    for (int round = 0; round < 20; ++round) {
        const Files logs = filesIn(QStringLiteral("logs/r%1-").arg(round), 5);
        for (const auto& f : logs) {
            sync.create(Side::Local, f.first, f.second);
        }
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
        expectOnTheService(logs);
        for (const auto& f : logs) {
            sync.remove(Side::Local, f.first);
        }
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
        ASSERT_TRUE(heldReports().empty()) << "held in round " << round;
        expectGoneFromTheService(logs);
        // Less than a minute between two deletes: one run, were it not for its bound.
        sync.skipAhead(50000);
    }
    expectOnTheService(filesIn("docs/", 10));
}

struct TakenAlong {
    const char* name;
    // Renames the synced folder "Import" (30 files) to "Trip", with new files in it.
    void (*rename)(MassRemovalScenario& t);
};

void PrintTo(const TakenAlong& r, std::ostream* os) {
    *os << r.name;
}

class TakenAlongTest : public MassRemovalScenario, public ::testing::WithParamInterface<TakenAlong> {};

// The files a renamed folder takes along go to their new place as moves; they are no deletes,
// so nothing is held and nothing is asked, and each file keeps its history.
TEST_P(TakenAlongTest, FilesMovedWithTheirFolderAreNotDeletions) {
    const Files photos = filesIn("Import/", 30);
    syncFiles(photos + filesIn("", 1));
    const auto before = history();
    GetParam().rename(*this);
    expectConverged();
    EXPECT_TRUE(heldReports().empty());
    const auto after = history();
    for (const auto& f : photos) {
        const QString moved = QString(f.first).replace("Import/", "Trip/");
        EXPECT_EQ(sync.readServer(moved), f.second) << moved.toStdString();
        const auto now = after.find(moved.toStdString());
        ASSERT_NE(now, after.end()) << moved.toStdString();
        EXPECT_EQ(now->second.first, before.at(f.first.toStdString()).first) << moved.toStdString();
    }
    EXPECT_FALSE(sync.existsLocal("Import/"));
}

INSTANTIATE_TEST_SUITE_P(
    Renames, TakenAlongTest,
    ::testing::Values(TakenAlong{"RenamedAndGivenAFile",
                                 [](MassRemovalScenario& t) {
                                     SyncHarness& s = t.harness();
                                     ASSERT_TRUE(QDir().rename(s.root + "Import", s.root + "Trip"));
                                     s.create(SyncHarness::Side::Local, "Trip/new.txt", "new");
                                 }},
                      // A photo import into the folder goes up when the folder is renamed: the
                      // photos synced before move, the others go up at their new place.
                      TakenAlong{"RenamedWhileNewFilesGoUp",
                                 [](MassRemovalScenario& t) {
                                     SyncHarness& s = t.harness();
                                     s.failServer(300, {{"delayMs", 300}, {"count", 3}});
                                     for (const auto& f : filesIn("Import/more", 20)) {
                                         s.create(SyncHarness::Side::Local, f.first, f.second);
                                     }
                                     ASSERT_TRUE(s.waitForRequests(300));
                                     ASSERT_TRUE(QDir().rename(s.root + "Import", s.root + "Trip"));
                                 }}),
    rowName<TakenAlong>);

}  // namespace
}  // namespace kdtest
