#pragma once

// A scripted stand-in for the chunk requests of the API client, for tests of the transfer
// assistant's rules without a network. Results are delivered later from the event loop, like the
// API client does; with |hold| set they wait until released (or aborted).

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QVector>
#include <functional>

#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/ChunkHandlers.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/kdErrorCode.h"

namespace kdtest {

class FakeChunkApi : public QObject, public IChunkApi {
public:
    // Result of call number |attempt| (from 1) for chunk |chunkId|; 0 by default.
    std::function<int(qint64 chunkId, int attempt)> script;
    // Failure returned by sendChunk/recvChunk at once (no callback), per chunk and attempt.
    std::function<int(qint64 chunkId, int attempt)> refuse;
    // Downloads: whether attempt |attempt| of chunk |chunkId| delivers altered bytes.
    std::function<bool(qint64 chunkId, int attempt)> corrupt;
    bool hold = false;
    QMap<qint64, QByteArray> chunkData;  // download source by chunk id

    QMap<qint64, QByteArray> uploaded;  // last upload body's chunk bytes by chunk id
    QMap<qint64, int> attempts;
    QMap<qint64, int> accepted;  // successful results delivered by chunk id
    int outstanding = 0;
    int maxOutstanding = 0;
    int calls = 0;

    struct Held {
        AsyncHandler* handler;
        int code;
        qint64 chunkId;
    };
    QVector<Held> held;

    // Counts a request for chunk |id| (its number in |attempt|); the refusal code, else 0.
    int countRequest(qint64 id, int& attempt) {
        attempt = ++attempts[id];
        ++calls;
        return refuse ? refuse(id, attempt) : 0;
    }

    int sendChunk(CSendChunkHandler* h) override {
        const qint64 id = h->chunkId();
        int attempt = 0;
        if (const int r = countRequest(id, attempt)) {
            return r;
        }
        const int packed = h->pack();
        if (packed != 0) {
            return packed;
        }
        const QByteArray body(h->getPostData(), h->getPostDataSize());
        const int head = CSendChunkHandler::headLength(h->requestJson());
        uploaded[id] = body.mid(head, h->chunkSize());
        return start(h, script ? script(id, attempt) : 0, id);
    }

    int recvChunk(CRecvChunkHandler* h) override {
        const qint64 id = h->chunkId();
        int attempt = 0;
        if (const int r = countRequest(id, attempt)) {
            return r;
        }
        h->pack();
        int code = script ? script(id, attempt) : 0;
        if (code == 0) {
            QByteArray data = chunkData.value(id);
            if (corrupt && corrupt(id, attempt) && !data.isEmpty()) {
                data[0] = static_cast<char>(data[0] ^ 0x5a);
            }
            const int n = qMin(data.size(), h->getBuffMaxSize());
            memcpy(h->getRecvBuff(), data.constData(), static_cast<size_t>(n));
            *h->recvDataSize() = n;
            code = h->unpack(QByteArray());
        }
        return start(h, code, id);
    }

    void abortAsyncHandlers(QVector<QObject*>* handlers) override {
        for (int i = held.size() - 1; i >= 0; --i) {
            if (handlers->contains(held[i].handler)) {
                const Held h = held.takeAt(i);
                deliver(h.handler, KD_NETWORK_ABORTED, h.chunkId);
            }
        }
    }

    void releaseAll() {
        const QVector<Held> all = held;
        held.clear();
        for (const Held& h : all) {
            deliver(h.handler, h.code, h.chunkId);
        }
    }

private:
    int start(AsyncHandler* h, int code, qint64 id) {
        ++outstanding;
        maxOutstanding = qMax(maxOutstanding, outstanding);
        if (hold) {
            held.append(Held{h, code, id});
        } else {
            deliver(h, code, id);
        }
        return 0;
    }

    void deliver(AsyncHandler* h, int code, qint64 id) {
        QTimer::singleShot(0, this, [this, h, code, id]() {
            --outstanding;
            if (code == 0) {
                ++accepted[id];
            }
            h->OnCallback(code);
        });
    }
};

}  // namespace kdtest
