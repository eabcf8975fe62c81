#include "kdtransfer/TransferHandlers.h"

#include "kdtransfer/TransferAssistant.h"

MySendChunkHandler::MySendChunkHandler(CChunkTask* owner, char* buffer, int capacity)
    : CSendChunkHandler(buffer), m_owner(owner) {
    m_buffMaxSize = qBound(0, capacity, kReplyAreaSize);
}

MySendChunkHandler::~MySendChunkHandler() = default;

void MySendChunkHandler::OnCallback(int result) {
    if (m_owner) {
        m_owner->requestFinished(result);
    }
}

void MySendChunkHandler::onProgressNotify(qint64 done, qint64 total) {
    emit progressNotifySignal(done, total);
}

MyRecvChunkHandler::MyRecvChunkHandler(CChunkTask* owner, char* buffer, int capacity)
    : CRecvChunkHandler(buffer), m_owner(owner) {
    m_buffMaxSize = capacity;
}

MyRecvChunkHandler::~MyRecvChunkHandler() = default;

void MyRecvChunkHandler::OnCallback(int result) {
    if (m_owner) {
        m_owner->requestFinished(result);
    }
}

void MyRecvChunkHandler::onProgressNotify(qint64 done, qint64 total) {
    emit progressNotifySignal(done, total);
}

CTransferInfoHelper::CTransferInfoHelper() : QObject(nullptr) {}

CTransferInfoHelper::~CTransferInfoHelper() = default;

void CTransferInfoHelper::resetCounters() {
    m_reported = 0;
    m_current = 0;
}

void CTransferInfoHelper::transferProgressSlot(long long done, long long) {
    m_current = static_cast<int>(static_cast<quint32>(done));
    if (m_current - m_reported > kReportStep) {
        emit updateTransferInfo(m_reported, m_current);
        m_reported = m_current;
    }
}
