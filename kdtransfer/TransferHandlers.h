#pragma once

// The chunk requests of a transfer assistant's slot and the slot's progress helper.

#include <QObject>
#include <QtGlobal>

#include "kdtransfer/kdtransfer_global.h"
#include "kdtvsdk/ChunkHandlers.h"

class CChunkTask;

// Hands the result of a slot's request to the slot (nothing without one).
KDTRANSFER_EXPORT void finishSlotRequest(CChunkTask* slot, int result);

// What both requests of a slot share: the slot that gets the result and the capacity of the
// area that a reply is read into.
template <typename Request>
class SlotRequest : public Request {
public:
    SlotRequest(CChunkTask* owner, char* buffer, int capacity) : Request(buffer), m_owner(owner) {
        this->m_buffMaxSize = capacity;
    }

    void OnCallback(int result) override { finishSlotRequest(m_owner, result); }

private:
    CChunkTask* m_owner;
};

// Upload request of one slot: hands its result to the slot and passes progress on as a signal.
class KDTRANSFER_EXPORT MySendChunkHandler : public SlotRequest<CSendChunkHandler> {
    Q_OBJECT
public:
    // |capacity| bounds the reply that is read (at most the handler's own 4096-byte area).
    MySendChunkHandler(CChunkTask* owner, char* buffer, int capacity);
    ~MySendChunkHandler() override;

    void onProgressNotify(qint64 done, qint64 total) override;

signals:
    void progressNotifySignal(long long done, long long total);
};

// Download request of one slot; the chunk lands at the start of |buffer|.
class KDTRANSFER_EXPORT MyRecvChunkHandler : public SlotRequest<CRecvChunkHandler> {
    Q_OBJECT
public:
    MyRecvChunkHandler(CChunkTask* owner, char* buffer, int capacity);
    ~MyRecvChunkHandler() override;

    void onProgressNotify(qint64 done, qint64 total) override;
    // Hands the bytes written so far to the slot's digest.
    void onBodyWritten(qint64 received) override;

signals:
    void progressNotifySignal(long long done, long long total);

private:
    CChunkTask* m_slot;
};

// Thins a slot's request progress out to one report per 102400 bytes.
class KDTRANSFER_EXPORT CTransferInfoHelper : public QObject {
    Q_OBJECT
public:
    static constexpr int kReportStep = 102400;

    CTransferInfoHelper();
    ~CTransferInfoHelper() override;

    // True when a report of |done| bytes can make the helper report: it counts from 0, so a request
    // that has moved no more than one step cannot. The requests pass only such reports on (each
    // report goes to the helper's thread).
    static bool canCompleteStep(qint64 done) { return done > kReportStep; }

    // Back to 0 (a slot reset, or a new request of the slot after a retry).
    void resetCounters();
    int reported() const { return m_reported; }
    int current() const { return m_current; }

signals:
    void updateTransferInfo(int begin, int end);

public slots:
    void transferProgressSlot(long long done, long long total);

private:
    int m_reported = 0;
    int m_current = 0;
};
