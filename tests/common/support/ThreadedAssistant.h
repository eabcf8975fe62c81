#pragma once

// A transfer assistant living in a thread of its own, as in the sync engine, with its signals
// recorded in the test's thread. Preparations run in the test's thread while the assistant is idle.

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QString>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <vector>

#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/testing/TestTransferAssistant.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/ThreadHandoff.h"
#include "kdutils/kdErrorCode.h"

namespace kdtest {

class ThreadedAssistant {
public:
    ThreadedAssistant() {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        run([this]() {
            m_ta = new kdtransfer::testing::TestTransferAssistant;
            m_ta->setRetryBackoffMs(1);
        });
        QObject::connect(m_ta, &TransferAssistant::chunkSyncFinished, &m_context,
                         [this](long long, long long id) { chunksDone.push_back(id); });
        QObject::connect(m_ta, &TransferAssistant::fileSyncFinished, &m_context,
                         [this](long long, long long id) {
                             filesDone.push_back(id);
                             m_loop.quit();
                         });
        QObject::connect(m_ta, &TransferAssistant::transferChunkError, &m_context, [this](int code) {
            errors.push_back(code);
            m_loop.quit();
        });
    }
    ~ThreadedAssistant() {
        run([this]() {
            m_ta->releaseBuff();
            delete m_ta;
        });
        m_thread.quit();
        m_thread.wait();
    }
    ThreadedAssistant(const ThreadedAssistant&) = delete;
    ThreadedAssistant& operator=(const ThreadedAssistant&) = delete;

    // Runs |fn| in the assistant's thread and waits for it.
    void run(const std::function<void()>& fn) { kdthread::runAndWait(&m_anchor, fn); }

    TransferAssistant& ta() { return *m_ta; }

    // Starts the prepared progress list; the assistant's result code.
    int start(const FileMetaInfo& info, const QString& path, TransferTaskType type) {
        int result = 0;
        run([&]() { result = m_ta->initTaskAndStart(0, nullptr, info, path.toStdWString(), type); });
        return result;
    }
    // Starts |list|, optionally with the assistant paused first; the assistant's result code.
    int start(const QList<boost::shared_ptr<ChunkStatus>>& list, const FileMetaInfo& info,
              const QString& path, TransferTaskType type, bool pauseFirst = false) {
        int result = 0;
        run([&]() {
            if (pauseFirst) {
                m_ta->pause();
            }
            m_ta->getProgress() = list;
            result = m_ta->initTaskAndStart(0, nullptr, info, path.toStdWString(), type);
        });
        return result;
    }

    // Starts the prepared progress list and waits for its end; true when the file finished.
    bool transfer(const FileMetaInfo& info, const QString& path, TransferTaskType type) {
        return start(info, path, type) == KD_ASYNC_STARTED && waitEnd(180000) && filesDone.size() == 1 &&
               errors.empty();
    }

    // Waits up to |ms| for the file to finish or fail; true when it ended.
    bool waitEnd(int ms = 120000) {
        if (ended() > 0) {
            return true;
        }
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        limit.start(ms);
        m_loop.exec();
        return ended() > 0;
    }
    int ended() const { return static_cast<int>(filesDone.size() + errors.size()); }

    // Waits until all but one of the |count| chunks are confirmed, then stops the transfer; false
    // when they are not confirmed in time.
    bool stopBeforeTheLast(int count) {
        if (!QTest::qWaitFor([&]() { return chunksDone.size() == size_t(count - 1); }, 120000)) {
            return false;
        }
        run([this]() { m_ta->quit(-10); });
        waitEnd(180000);
        return true;
    }

    std::vector<long long> chunksDone;
    std::vector<long long> filesDone;
    std::vector<int> errors;

private:
    QEventLoop m_loop;
    QObject m_context;
    QObject m_anchor;
    QThread m_thread;
    kdtransfer::testing::TestTransferAssistant* m_ta = nullptr;
};

}  // namespace kdtest
