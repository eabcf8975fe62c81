/*
 * Cuts content into linked chunk records and runs one transfer assistant under a local event loop.
 * A test fills the assistant's progress list, starts a transfer and calls waitEnd(), which spins
 * the loop until a file-finished or error signal quits it or the time limit passes. The connected
 * slots append what each signal carries to plain vectors, which the test reads afterwards. The
 * chunk API is held as a raw pointer, so the caller must keep it alive longer than the rig.
 */
#pragma once

// A transfer assistant wired to recording slots, and helpers that build files and progress lists.

#include <QEventLoop>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

#include "common/support/TempDir.h"
#include "common/support/TransferFiles.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/testing/TestTransferAssistant.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/Md5Hash.h"

namespace kdtest {

// Chunks of the given sizes cut from the start of |content|, ids from |firstId|, all to move.
inline QList<boost::shared_ptr<ChunkStatus>> chunkList(const QByteArray& content,
                                                       const std::vector<int>& sizes, qint64 firstId = 1000) {
    QList<boost::shared_ptr<ChunkStatus>> list;
    qint64 offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
        c->id = firstId + static_cast<qint64>(i);
        c->offset = offset;
        c->size = sizes[i];
        // Neighbours are linked by id, with -1 at both ends: sizes {3000, 3000, 10} give ids 1000
        // to 1002, offsets 0, 3000, 6000 and next values 1001, 1002, -1.
        c->pre = i == 0 ? -1 : c->id - 1;
        c->next = i + 1 == sizes.size() ? -1 : c->id + 1;
        // The digest reads sizes[i] bytes straight from |content| without a bounds check, so the
        // sizes must not add up to more than its length.
        c->md5 = QByteArray::fromStdString(Md5Hash::getStringMd5(content.constData() + offset, sizes[i]));
        c->state = 1;
        list.append(c);
        offset += sizes[i];
    }
    return list;
}

// evenSizes(12, 3000, 1234) is eleven times 3000 and then 1234. With |last| given, |count| must be
// at least 1, because back() needs an element.
inline std::vector<int> evenSizes(int count, int size, int last = -1) {
    std::vector<int> sizes(static_cast<size_t>(count), size);
    if (last > 0) {
        sizes.back() = last;
    }
    return sizes;
}

// The assistant with its signals recorded.
struct TransferRig {
    // |assistant| replaces the plain assistant (a subclass of a test).
    explicit TransferRig(IChunkApi* api = nullptr,
                         std::unique_ptr<kdtransfer::testing::TestTransferAssistant> assistant = nullptr)
        : ta(assistant ? std::move(assistant)
                       : std::make_unique<kdtransfer::testing::TestTransferAssistant>()) {
        // |loop| is declared before |ta|, so it outlives the assistant's last signal.
        if (api) {
            ta->setChunkApi(api);
        }
        // One millisecond keeps tests with many retries short; a test that checks the delays sets
        // its own base afterwards.
        ta->setRetryBackoffMs(1);
        QObject::connect(ta.get(), &TransferAssistant::chunkSyncFinished,
                         [this](long long, long long id) { chunksDone.push_back(id); });
        QObject::connect(ta.get(), &TransferAssistant::fileSyncFinished,
                         [this](long long tuid, long long id) {
                             filesDone.push_back(id);
                             lastTuid = tuid;
                             // Sampled inside the slot, so it shows whether the assistant was
                             // already idle when it emitted the end signal, not some time later.
                             idleAtEnd = ta->isIdle();
                             loop.quit();
                         });
        QObject::connect(ta.get(), &TransferAssistant::transferChunkError, [this](int code) {
            errors.push_back(code);
            idleAtEnd = ta->isIdle();
            loop.quit();
        });
        QObject::connect(ta.get(), &TransferAssistant::realtimeTransferInfo,
                         [this](const QString& text) { texts.append(text); });
    }

    // Successes and errors are added up, so a transfer that reported its end twice would show as
    // 2.
    int ended() const { return static_cast<int>(filesDone.size() + errors.size()); }
    bool waitEnd(int ms = 60000) {
        // A transfer can end inside the start call. The slot's quit() then hits a loop that is not
        // running and has no effect, so exec() would wait for the whole limit.
        if (ended() > 0) {
            return true;
        }
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(ms);
        loop.exec();
        return ended() > 0;
    }

    QEventLoop loop;
    std::unique_ptr<kdtransfer::testing::TestTransferAssistant> ta;
    std::vector<long long> chunksDone;
    std::vector<long long> filesDone;
    std::vector<int> errors;
    QStringList texts;
    long long lastTuid = -1;
    bool idleAtEnd = false;
};

}  // namespace kdtest
