#pragma once

// The harness with the real upload tasks. Downloads are not built yet: a download task that a
// scenario brings about is recorded and refused (the scenario then fails on its own checks).

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <mutex>

#include "common/syncharness/SyncHarness.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskResult.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/up/UpTaskFactory.h"
#include "kdutils/ThreadHandoff.h"

namespace kdtest {

// A list for a test's message, its entries apart by " | " (a NUL shown as "\\0").
inline std::string lines(const QStringList& list) {
    QString text = list.join(" | ");
    text.replace(QChar(0), QStringLiteral("\\0"));
    return text.toStdString();
}

// The files below the sync folder |root| (its cache folder left out), relative, sorted.
inline QStringList syncFolderFiles(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = it.next().mid(root.size());
        if (!rel.startsWith(QStringLiteral(".tervio.cache/"))) {
            out << rel;
        }
    }
    out.sort();
    return out;
}

// Bytes of a test file; files of different seeds differ in every chunk.
inline QByteArray patterned(int size, int seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = char((i * 131 + seed * 7 + i / 4099) & 0xff);
    }
    return data;
}

// The seq of the last entry of devcloud's request log (0 when it is empty).
inline qint64 lastRequestSeq(DevCloud& cloud) {
    const QJsonArray log = cloud.requests();
    return log.isEmpty() ? 0 : log.last().toObject().value("seq").toVariant().toLongLong();
}

// The requests of |command| in devcloud's log after |since|.
inline int requestCount(DevCloud& cloud, int command, qint64 since) {
    int n = 0;
    for (const QJsonValue& v : cloud.requests(since)) {
        n += v.toObject().value("command").toInt() == command ? 1 : 0;
    }
    return n;
}

// The balloons the engine shows ("title: text"), from watch() on; call it after every start.
class ShownBalloons {
public:
    void watch(SyncHarness& sync) {
        // Connected in the sync thread, which emits: the connection is seen there as made.
        kdthread::runAndWait(sync.syncThread(), [this, &sync]() {
            QObject::connect(
                sync.syncThread(), &CKdSyncThread::messageBallonInvoke, &m_receiver,
                [this](const QString& text, const QString& title, const QString&) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_balloons << title + ": " + text;
                },
                Qt::DirectConnection);
        });
    }
    QStringList all() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_balloons;
    }

private:
    QObject m_receiver;
    std::mutex m_mutex;
    QStringList m_balloons;
};

class RefusedDownloads : public DownloadTaskFactory {
public:
    std::unique_ptr<ITask> create(const DownloadTaskDesc& desc) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_made << QString::fromStdWString(desc.getAddPartPath().empty() ? desc.getRemovePartPath()
                                                                            : desc.getAddPartPath());
        }
        return std::make_unique<Refused>(desc);
    }
    QStringList made() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_made;
    }

private:
    class Refused : public ITask {
    public:
        explicit Refused(const DownloadTaskDesc& desc) : ITask(desc.type, desc.groupId) {}
        int processTask() override { return KD_TASK_IGNORED; }
        void OnSucceed() override {}
        void OnFailed() override {}
    };
    mutable std::mutex m_mutex;
    QStringList m_made;
};

class ScenarioTest : public ::testing::Test {
protected:
    using Side = SyncHarness::Side;

    void SetUp() override { ASSERT_TRUE(sync.cloud.isRunning()); }
    // Runs to idle and checks that both sides and the records agree.
    void expectConverged() {
        ASSERT_TRUE(sync.runUntilIdle())
            << "errors: " << errorText().toStdString() << "; " << sync.state().toStdString() << "; "
            << sync.differences().join(" | ").toStdString() << "; "
            << QJsonDocument(sync.cloud.counters()).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(sync.differences(), QStringList());
        EXPECT_EQ(downloads.made(), QStringList());
    }
    QString errorText() const {
        QStringList out;
        for (int e : sync.errors()) {
            out << QString::number(e);
        }
        return out.join(',');
    }

    UpTaskFactory uploads;
    RefusedDownloads downloads;
    SyncHarness sync{uploads, downloads};
};

// The harness with the real tasks of both directions.
class TwoWayScenario : public ::testing::Test {
protected:
    using Side = SyncHarness::Side;

    void SetUp() override {
        ASSERT_TRUE(sync.cloud.isRunning());
        downtask::setSplitTaskFactory(&downloads);
    }
    void TearDown() override { downtask::setSplitTaskFactory(nullptr); }
    // Runs to idle and checks that both sides and the records agree.
    void expectConverged(int timeoutMs = 300000) {
        ASSERT_TRUE(sync.runUntilIdle(timeoutMs))
            << sync.state().toStdString() << "; " << sync.differences().join(" | ").toStdString();
        const QStringList differences = sync.differences();
        EXPECT_TRUE(differences.isEmpty()) << differences.join(" | ").toStdString();
    }

    UpTaskFactory uploads;
    DownTaskFactory downloads;
    SyncHarness sync{uploads, downloads};
};

// Both directions, with the balloons the engine shows followed from the start.
class BalloonScenario : public TwoWayScenario {
protected:
    void start() {
        sync.start();
        shown.watch(sync);
    }
    void runToIdle() {
        ASSERT_TRUE(sync.runUntilIdle())
            << sync.state().toStdString() << "; " << sync.differences().join(" | ").toStdString();
    }

    ShownBalloons shown;
};

}  // namespace kdtest
