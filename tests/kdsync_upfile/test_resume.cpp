// Uploads that a stop of the client or a database failure interrupted, taken up again.

#include <algorithm>
#include <set>

#include "UpFileEnv.h"
#include "kdtransfer/ChunkGeometry.h"
#include "kdtvsdk/TervioAPI.h"

using kdtest::patternBytes;
using kdtest::UpFileTest;

TEST_F(UpFileTest, UploadStoppedByTheClientResumesWithoutResendingConfirmedChunks) {
    struct Case {
        bool modify;
        int chunks;
        int confirmed;
    };
    for (const Case& c : {Case{false, 4, 2}, Case{true, 3, 1}}) {
        SCOPED_TRACE(c.modify ? "modify" : "add");
        const QString rel = c.modify ? "m.bin" : "a.bin";
        errors.clear();
        if (c.modify) {
            put(rel, patternBytes(5000, 10));
            ASSERT_TRUE(runTasks({addTask(rel)}));
        }
        const QByteArray data = patternBytes(c.chunks * kdchunk::kChunkSize - 7, 11);
        put(rel, data);
        // The service takes the first chunks, then holds every further one.
        env.cloud.addFault({{"command", 300}, {"hang", true}, {"after", c.confirmed}, {"count", -1}});
        std::vector<ITask*> tasks{c.modify ? static_cast<ITask*>(modifyTask(rel)) : addTask(rel)};
        processor->appendTasks(tasks, TaskProcessor::UploadMode);

        qint64 id = 0;
        qint64 version = 0;
        ASSERT_TRUE(QTest::qWaitFor(
            [&]() {
                const FileMetaInfo record = recorded(rel);
                id = record.id;
                return id > 0 && db->getTransferRecord(id, 0, &version) == 0 &&
                       confirmedChunks(id, version) == c.confirmed;
            },
            60000));
        std::vector<qint64> confirmedIds;
        confirmedChunks(id, version, &confirmedIds);
        // The client stops: the transfer is abandoned where it stands, the tasks are dropped.
        ASSERT_EQ(processor->syncQuit(KD_NETWORK_ABORTED), KD_ASYNC_STARTED);
        ASSERT_TRUE(QTest::qWaitFor([this]() { return errors.contains(KD_NETWORK_ABORTED); }, 60000));
        processor->restart();
        errors.clear();
        env.cloud.control("DELETE", "/_control/faults");

        const qint64 since = lastSeq();
        ASSERT_TRUE(runRestored(restoredTasks()));
        EXPECT_TRUE(errors.isEmpty()) << errors.size();
        // Every chunk not yet confirmed goes out (a slow reply may make one go twice), none of the
        // confirmed ones.
        const std::vector<qint64> resent = chunkIds(requests(300, since), id);
        EXPECT_EQ(int(std::set<qint64>(resent.begin(), resent.end()).size()), c.chunks - c.confirmed);
        for (qint64 chunk : confirmedIds) {
            EXPECT_EQ(std::count(resent.begin(), resent.end(), chunk), 0) << chunk;
        }
        EXPECT_TRUE(requests(100, since).isEmpty());
        EXPECT_TRUE(requests(500, since).isEmpty());
        EXPECT_EQ(serverMd5(rel), md5(data));
        const FileMetaInfo record = recorded(rel);
        EXPECT_EQ(record.status, 0);
        EXPECT_EQ(record.version, version);
        EXPECT_EQ(record.size, data.size());
    }
}

TEST_F(UpFileTest, UploadCutOffByEndingTheProcessorResumesOnTheNextStart) {
    const QByteArray data = patternBytes(4 * kdchunk::kChunkSize - 3, 17);
    // Requests are in flight when the processor goes away.
    startHeldUpload("s.bin", data, 2);
    qint64 id = 0;
    qint64 version = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            id = recorded("s.bin").id;
            return id > 0 && db->getTransferRecord(id, 0, &version) == 0 &&
                   confirmedChunks(id, version) == 2 && requests(300).size() > 2;
        },
        60000));
    std::vector<qint64> confirmedIds;
    confirmedChunks(id, version, &confirmedIds);

    // The client ends as at exit: the processor is destroyed with the held requests in flight.
    stopProcessor();
    startProcessor();
    env.cloud.control("DELETE", "/_control/faults");
    const qint64 since = lastSeq();
    ASSERT_TRUE(runRestored(restoredTasks()));
    EXPECT_TRUE(errors.isEmpty()) << errors.size();
    EXPECT_EQ(serverMd5("s.bin"), md5(data));
    const std::vector<qint64> resent = chunkIds(requests(300, since), id);
    EXPECT_EQ(std::set<qint64>(resent.begin(), resent.end()).size(), 2u);
    for (qint64 chunk : confirmedIds) {
        EXPECT_EQ(std::count(resent.begin(), resent.end(), chunk), 0) << chunk;
    }
    EXPECT_TRUE(requests(100, since).isEmpty());
    EXPECT_EQ(recorded("s.bin").status, 0);
}

// A restart drops the tasks while chunk requests are out; the results of those requests come back
// after the next transfer has begun and must not be taken for its own, whether the pass's end freed
// the chunk buffers or kept them for the next pass (the slots of those requests are still theirs).
TEST_F(UpFileTest, TransferAfterARestartThatCutRequestsShortEnds) {
    for (const bool keepBuffers : {false, true}) {
        SCOPED_TRACE(keepBuffers ? "buffers kept" : "buffers freed");
        errors.clear();
        const QString firstName =
            keepBuffers ? QStringLiteral("first-kept.bin") : QStringLiteral("first.bin");
        const QString secondName =
            keepBuffers ? QStringLiteral("second-kept.bin") : QStringLiteral("second.bin");
        const QByteArray first = patternBytes(4 * kdchunk::kChunkSize - 3, keepBuffers ? 28 : 18);
        const qint64 before = lastSeq();
        startHeldUpload(firstName, first, 2);
        ASSERT_TRUE(QTest::qWaitFor([&]() { return requests(300, before).size() > 2; }, 60000));

        processor->restart();
        // As the loop does on its next idle round.
        if (keepBuffers) {
            processor->setBufferIdleReleaseMs(600000);
            processor->releaseTransferBuffersWhenIdle();
            ASSERT_TRUE(processor->transferAssistant().isBuffAllocated());
        } else {
            processor->releaseTransferBuffers();
        }
        env.cloud.control("DELETE", "/_control/faults");
        const QByteArray second = patternBytes(3 * kdchunk::kChunkSize + 11, keepBuffers ? 29 : 19);
        put(secondName, second);
        ASSERT_TRUE(runTasks({addTask(secondName)}));
        EXPECT_TRUE(errors.isEmpty()) << errors.size();
        EXPECT_EQ(serverMd5(secondName), md5(second));

        // The dropped upload is taken up again like after a start.
        ASSERT_TRUE(runRestored(restoredTasks()));
        EXPECT_TRUE(errors.isEmpty()) << errors.size();
        EXPECT_EQ(serverMd5(firstName), md5(first));
    }
}

// The end of a pass keeps the chunk buffers for the next pass; they are freed once no transfer
// started for the idle delay.
TEST_F(UpFileTest, ChunkBuffersOutlastAPassAndGoAfterTheIdleDelay) {
    const QByteArray one = patternBytes(2 * kdchunk::kChunkSize + 5, 31);
    put("one.bin", one);
    ASSERT_TRUE(runTasks({addTask("one.bin")}));
    const TransferAssistant& assistant = processor->transferAssistant();
    ASSERT_TRUE(assistant.isBuffAllocated());
    const char* buffer = assistant.slot(0).buffer();
    ASSERT_NE(nullptr, buffer);

    processor->setBufferIdleReleaseMs(600000);
    processor->releaseTransferBuffersWhenIdle();
    EXPECT_TRUE(assistant.isBuffAllocated());
    const QByteArray two = patternBytes(2 * kdchunk::kChunkSize + 7, 32);
    put("two.bin", two);
    ASSERT_TRUE(runTasks({addTask("two.bin")}));
    EXPECT_TRUE(errors.isEmpty()) << errors.size();
    EXPECT_EQ(serverMd5("two.bin"), md5(two));
    EXPECT_TRUE(assistant.isBuffAllocated());
    EXPECT_EQ(buffer, assistant.slot(0).buffer());

    processor->setBufferIdleReleaseMs(1);
    processor->releaseTransferBuffersWhenIdle();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !assistant.isBuffAllocated(); }, 20000));
}

TEST_F(UpFileTest, CommittedUploadWhoseRecordFailedIsCommittedAgainNeverResentOrDeleted) {
    struct Case {
        const char* file;
        int seed;
        std::atomic<int> kdtest::FlakyDb::*failure;
    };
    // The record's write fails, or the disk refuses the commit of the step that holds it.
    for (const Case& c : {Case{"c.bin", 12, &kdtest::FlakyDb::failSyncedReplace},
                          Case{"g.bin", 14, &kdtest::FlakyDb::failSyncedCommit}}) {
        const QString rel = QString::fromLatin1(c.file);
        SCOPED_TRACE(c.file);
        errors.clear();
        const QByteArray data = patternBytes(kdchunk::kChunkSize + 100, c.seed);
        put(rel, data);
        (*db.*c.failure) = 1;
        ASSERT_TRUE(runTasks({addTask(rel)}));
        EXPECT_EQ(errors, QList<int>{-64});
        EXPECT_EQ(serverMd5(rel), md5(data));  // the service has the new file
        // Nothing of the step reached the disk: the record still holds the transfer.
        EXPECT_EQ(recorded(rel).status, kddb::kNewUpload);

        // After a restart the resume takes it up: every chunk is known as sent.
        errors.clear();
        stopProcessor();
        const qint64 since = lastSeq();
        startProcessor();
        ASSERT_TRUE(runRestored(restoredTasks()));
        EXPECT_TRUE(errors.isEmpty());
        EXPECT_TRUE(requests(100, since).isEmpty());
        EXPECT_TRUE(requests(300, since).isEmpty());
        EXPECT_TRUE(requests(710, since).isEmpty());
        const QList<QJsonObject> commits = requests(700, since);
        ASSERT_EQ(commits.size(), 1);
        EXPECT_TRUE(firstFile(commits[0]).contains("updateVersion"));
        const FileMetaInfo record = recorded(rel);
        EXPECT_EQ(record.status, 0);
        EXPECT_EQ(record.id, idOf(serverFile(rel)));
        EXPECT_EQ(serverMd5(rel), md5(data));
    }
}

TEST_F(UpFileTest, RegistrationThatCannotBeRecordedIsDroppedOnTheService) {
    for (bool modify : {false, true}) {
        SCOPED_TRACE(modify ? "modify" : "add");
        const QString rel = modify ? "m.txt" : "a.txt";
        errors.clear();
        if (modify) {
            put(rel, "old");
            ASSERT_TRUE(runTasks({addTask(rel)}));
        }
        const FileMetaInfo before = modify ? recorded(rel) : FileMetaInfo();
        put(rel, "new content");
        db->failTransferSave = 1;
        const qint64 since = lastSeq();
        ASSERT_TRUE(runTasks({modify ? static_cast<ITask*>(modifyTask(rel)) : addTask(rel)}));
        EXPECT_EQ(errors, QList<int>{-64});
        EXPECT_TRUE(requests(300, since).isEmpty());
        ASSERT_EQ(requests(710, since).size(), 1);
        const FileMetaInfo record = recorded(rel);
        if (modify) {
            EXPECT_EQ(serverMd5(rel), md5("old"));
            EXPECT_EQ(serverFile(rel).value("pending").toVariant().toLongLong(), 0);
            EXPECT_EQ(record.version, before.version);
            EXPECT_EQ(record.md5, before.md5);
        } else {
            EXPECT_TRUE(serverFile(rel).isEmpty());
            EXPECT_LT(record.id, 0);  // still the pending record under its temporary id
        }
        stopProcessor();
        startProcessor();
    }
}

namespace {

qint64 usedKb() {
    QuotaInfoList quotas;
    EXPECT_EQ(TervioAPI::getInstance().syncGetQuotaInfo(kdtest::SyncEnv::kUser, quotas, false), 0);
    for (const auto& q : quotas) {
        if (q->id == kdtest::SyncEnv::kUser) {
            return q->currentQuota;
        }
    }
    return -1;
}

}  // namespace

TEST_F(UpFileTest, FileRefusedForLackOfSpaceWaitsUntilThereIsRoom) {
    const QByteArray data = patternBytes(8192, 13);
    put("q.bin", data);
    const qint64 used = usedKb();
    env.cloud.control("POST", "/_control/model/quota", {{"space", kUser}, {"maxQuota", used + 7}});
    ASSERT_TRUE(runTasks({addTask("q.bin")}));
    EXPECT_TRUE(errors.isEmpty());
    ASSERT_EQ(processor->todoTaskCount(), 1);
    EXPECT_TRUE(requests(300).isEmpty());

    // A retry pass while the space is still exactly the file's size: the task keeps waiting.
    env.cloud.control("POST", "/_control/model/quota", {{"space", kUser}, {"maxQuota", used + 8}});
    processor->endWaits();
    processor->enterTodoRetrying();
    ASSERT_TRUE(QTest::qWaitFor([this]() { return processor->isIdle(); }, 30000));
    EXPECT_EQ(processor->todoTaskCount(), 1);

    // With room the waiting task is given up, so that the next pass uploads the file afresh.
    env.cloud.control("POST", "/_control/model/quota", {{"space", kUser}, {"maxQuota", used + 9}});
    processor->endWaits();
    processor->enterTodoRetrying();
    ASSERT_TRUE(QTest::qWaitFor([this]() { return processor->isIdle() && !errors.isEmpty(); }, 30000));
    EXPECT_EQ(processor->todoTaskCount(), 0);
    EXPECT_FALSE(isRecorded("q.bin"));
    errors.clear();
    ASSERT_TRUE(runTasks({addTask("q.bin")}));
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(serverMd5("q.bin"), md5(data));
}

TEST_F(UpFileTest, WaitingTaskDecidesByFileStateReasonAndFreeSpace) {
    put("grown.bin", patternBytes(4096, 14));
    ASSERT_TRUE(runTasks({addTask("grown.bin")}));
    put("grown.bin", patternBytes(3 * 4096, 15));  // grows by 8 KB over its record
    put("new.bin", patternBytes(4096, 16));
    const qint64 used = usedKb();

    struct Case {
        const char* what;
        bool modify;
        int reason;
        UpFileTask::ProbeResult probe;
        qint64 freeKb;  // -1: quota left as it is
        bool unlisted;  // the quota reply lists only another space
        int expected;
        bool asksQuota;
    };
    const Case cases[] = {
        {"in use", false, KD_TODO_FILE_IN_USE, UpFileTask::FileInUse, -1, false, -3, false},
        {"usable again", false, KD_TODO_FILE_IN_USE, UpFileTask::FileUsable, -1, false, -4, false},
        {"missing", false, KD_TODO_LOW_QUOTA, UpFileTask::FileMissing, -1, false, -4, false},
        {"room for the file", false, KD_TODO_LOW_QUOTA, UpFileTask::FileUsable, 5, false, -4, true},
        {"exactly the file", false, KD_TODO_LOW_QUOTA, UpFileTask::FileUsable, 4, false, -78, true},
        {"space not listed", false, KD_TODO_LOW_QUOTA, UpFileTask::FileUsable, 5, true, -4, true},
        {"room for the growth", true, KD_TODO_LOW_QUOTA, UpFileTask::FileUsable, 9, false, -4, true},
        {"exactly the growth", true, KD_TODO_LOW_QUOTA, UpFileTask::FileUsable, 8, false, -78, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.freeKb >= 0) {
            env.cloud.control("POST", "/_control/model/quota",
                              {{"space", kUser}, {"maxQuota", used + c.freeKb}});
        }
        if (c.unlisted) {
            env.cloud.control("POST", "/_control/commands",
                              {{"command", 1800},
                               {"body",
                                "{\"capacity\":[{\"type\":2,\"id\":4242,\"maxQuota\":100000000,"
                                "\"currentQuota\":0,\"recyleQuota\":0,\"maxGroupQuota\":0,"
                                "\"currentGroupQuota\":0,\"name\":\"t\"}]}"}});
        }
        UpFileTask::setFileProbe([&c](const QString&) { return c.probe; });
        FileMetaInfo info = c.modify ? recorded("grown.bin") : scanned("new.bin");
        if (c.modify) {
            info.size = scanned("grown.bin").size;
        }
        std::unique_ptr<UpFileTask> task;
        if (c.modify) {
            task = std::make_unique<UpModifyFileTask>(kUser, info);
        } else {
            task = std::make_unique<UpAddFileTask>(kUser, info);
        }
        task->setTodoReason(c.reason);
        const qint64 since = lastSeq();
        EXPECT_EQ(task->processTodoTask(), c.expected);
        EXPECT_EQ(requests(1800, since).size(), c.asksQuota ? 1 : 0);
        env.cloud.control("DELETE", "/_control/commands");
    }

    // A failing quota request answers its own code.
    UpFileTask::setFileProbe(nullptr);
    QuotaInfoList quotas;
    env.cloud.addFault({{"command", 1800}, {"e", "-500"}});
    const int refused = TervioAPI::getInstance().syncGetQuotaInfo(kUser, quotas, false);
    ASSERT_NE(refused, 0);
    env.cloud.addFault({{"command", 1800}, {"e", "-500"}});
    UpAddFileTask task(kUser, scanned("new.bin"));
    task.setTodoReason(KD_TODO_LOW_QUOTA);
    EXPECT_EQ(task.processTodoTask(), refused);
}

TEST_F(UpFileTest, ProbeTellsMissingInUseAndUsableFiles) {
    put("p.txt", "x");
    EXPECT_EQ(UpFileTask::probeFile(path("p.txt")), UpFileTask::FileUsable);
    EXPECT_EQ(UpFileTask::probeFile(path("gone.txt")), UpFileTask::FileMissing);
    EXPECT_EQ(UpFileTask::probeFile(path("p.txt/below")), UpFileTask::FileMissing);
    ASSERT_EQ(
        symlink(QFile::encodeName(path("p.txt")).constData(), QFile::encodeName(path("link")).constData()),
        0);
    EXPECT_EQ(UpFileTask::probeFile(path("link")), UpFileTask::FileMissing);  // never uploaded
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(QFile::encodeName(path("p.txt")).constData(), 0), 0);
        EXPECT_EQ(UpFileTask::probeFile(path("p.txt")), UpFileTask::FileInUse);
    }
}

TEST_F(UpFileTest, BriefNameIsCutAfterFortyUnits) {
    FileMetaInfo info;
    info.fileName = std::wstring(38, L'a');
    info.extension = L"txt";
    EXPECT_EQ(UpFileTask::briefNameOf(info), std::wstring(38, L'a') + L".t...");
    info.extension = L"t";
    EXPECT_EQ(UpFileTask::briefNameOf(info), std::wstring(38, L'a') + L".t");
    info.extension.clear();
    info.fileName = L"report";
    EXPECT_EQ(UpFileTask::briefNameOf(info), L"report");
}
