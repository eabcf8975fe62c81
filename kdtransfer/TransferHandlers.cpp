/*
 * Links a slot's chunk requests to the slot. Results reach it through finishSlotRequest, received
 * byte counts go to its digest, and progress leaves as a signal only once it exceeds one report
 * step. CTransferInfoHelper turns the progress given to it into ranges that start at the last
 * reported count.
 */
#include "kdtransfer/TransferHandlers.h"

#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/internal/ChunkDigest.h"

void finishSlotRequest(CChunkTask* slot, int result) {
    if (slot) {
        slot->requestFinished(result);
    }
}

// The clamp keeps the capacity between 0 and kReplyAreaSize; a negative value becomes 0.
MySendChunkHandler::MySendChunkHandler(CChunkTask* owner, char* buffer, int capacity)
    : SlotRequest(owner, buffer, qBound(0, capacity, kReplyAreaSize)) {}

MySendChunkHandler::~MySendChunkHandler() = default;

void MySendChunkHandler::onProgressNotify(qint64 done, qint64 total) {
    if (CTransferInfoHelper::canCompleteStep(done)) {
        emit progressNotifySignal(done, total);
    }
}

MyRecvChunkHandler::MyRecvChunkHandler(CChunkTask* owner, char* buffer, int capacity)
    : SlotRequest(owner, buffer, capacity), m_slot(owner) {}

MyRecvChunkHandler::~MyRecvChunkHandler() = default;

void MyRecvChunkHandler::onProgressNotify(qint64 done, qint64 total) {
    if (CTransferInfoHelper::canCompleteStep(done)) {
        emit progressNotifySignal(done, total);
    }
}

void MyRecvChunkHandler::onBodyWritten(qint64 received) {
    if (m_slot) {
        m_slot->digest().written(received);
    }
}

CTransferInfoHelper::CTransferInfoHelper() : QObject(nullptr) {}

CTransferInfoHelper::~CTransferInfoHelper() = default;

void CTransferInfoHelper::resetCounters() {
    m_reported = 0;
    m_current = 0;
}

void CTransferInfoHelper::transferProgressSlot(long long done, long long) {
    m_current = static_cast<int>(static_cast<quint32>(done));
    // The step must be exceeded, not just met: counting from 0, 102400 bytes report nothing, while
    // 102401 emit (0, 102401) and become the next start.
    if (m_current - m_reported > kReportStep) {
        emit updateTransferInfo(m_reported, m_current);
        m_reported = m_current;
    }
}
