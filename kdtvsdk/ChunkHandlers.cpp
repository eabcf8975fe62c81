/*
 * Builds the request bodies for sending and receiving one chunk, and checks the size of a received
 * one. For sending, the envelope is written around the chunk data in the caller's own buffer, so
 * the data is not copied; setHandlerMember, and setBufferBounds where bounds are to be checked,
 * must come before pack. For receiving, the request is built in the handler's own area, apart from
 * the receive buffer.
 */
#include "kdtvsdk/ChunkHandlers.h"

#include <QVariantList>
#include <QVariantMap>
#include <cstring>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/Conversions.h"
#include "kdutils/kdErrorCode.h"

namespace {

// {"command":N,"files":[{"chunks":[{chunk}],"id":fileId}]}
QByteArray chunkCommandJson(int command, qint64 fileId, const QVariantMap& chunk) {
    QVariantMap file;
    file.insert(QStringLiteral("id"), fileId);
    file.insert(QStringLiteral("chunks"), QVariantList{chunk});
    QVariantMap request;
    request.insert(QStringLiteral("command"), command);
    request.insert(QStringLiteral("files"), QVariantList{file});
    return toJsonData(request);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CSendChunkHandler

CSendChunkHandler::CSendChunkHandler(char*) : AsyncHandler(nullptr) {
    std::memset(m_replyArea, 0, sizeof(m_replyArea));
    // The constructor's argument is ignored: the reply goes to the handler's own area, never over
    // the chunk data.
    m_buffer = m_replyArea;
}

CSendChunkHandler::~CSendChunkHandler() = default;

void CSendChunkHandler::setHandlerMember(qint64 targetId, qint64 fileId, qint64 chunkId, int chunkSize,
                                         char* data) {
    m_targetId = targetId;
    m_fileId = fileId;
    m_chunkId = chunkId;
    m_chunkSize = chunkSize;
    m_data = data;
    m_bodyStart = data;
}

void CSendChunkHandler::setBufferBounds(char* base, qint64 capacity) {
    m_boundsBase = base;
    // With -1, buildSendbuff skips its bounds check, and the caller must guarantee headLength
    // bytes before the data and tailLength bytes after it.
    m_boundsCapacity = base ? capacity : -1;
}

void CSendChunkHandler::clear() {
    m_targetId = 0;
    m_fileId = 0;
    m_chunkId = 0;
    m_chunkSize = 0;
    m_bodyStart = nullptr;
    m_data = nullptr;
}

int CSendChunkHandler::headLength(const QByteArray& json) {
    return static_cast<int>(TervioEnvelope::preLength + TervioEnvelope::midLength) + json.size();
}

int CSendChunkHandler::tailLength() {
    return static_cast<int>(TervioEnvelope::appLength);
}

QByteArray CSendChunkHandler::requestJson() const {
    QVariantMap chunk;
    chunk.insert(QStringLiteral("id"), m_chunkId);
    chunk.insert(QStringLiteral("size"), m_chunkSize);
    return chunkCommandJson(300, m_fileId, chunk);
}

int CSendChunkHandler::pack() {
    return buildSendbuff(requestJson());
}

int CSendChunkHandler::buildSendbuff(const QByteArray& json) {
    char* const p = m_data;
    const qint64 head = headLength(json);
    const qint64 tail = tailLength();
    bool fits = p != nullptr && m_chunkSize >= 0;
    if (fits && m_boundsCapacity >= 0) {
        // Room on each side of the data: with capacity 1000, data at offset 200 and a chunk of
        // 700, before is 200 and after is 100, so the head may take 200 bytes and the tail 100.
        const qint64 before = p - m_boundsBase;
        const qint64 after = m_boundsCapacity - before - m_chunkSize;
        fits = before >= head && after >= tail;
    }
    if (!fits) {
        m_bodyStart = nullptr;
        m_bodyLength = 0;
        return KD_API_PARSE_ERROR;
    }
    // The head is placed so that its last byte lies directly before the chunk data; whatever the
    // buffer held there, and in the tail's place, is overwritten. Counting from m_data, not
    // m_bodyStart, lets pack run again with the same result.
    char* start = p - head;
    char* out = start;
    std::memcpy(out, TervioEnvelope::preChunkInfo.constData(), TervioEnvelope::preLength);
    out += TervioEnvelope::preLength;
    std::memcpy(out, json.constData(), static_cast<size_t>(json.size()));
    out += json.size();
    std::memcpy(out, TervioEnvelope::midChunkInfo.constData(), TervioEnvelope::midLength);
    std::memcpy(p + m_chunkSize, TervioEnvelope::appChunkInfo.constData(), TervioEnvelope::appLength);
    m_bodyStart = start;
    m_bodyLength = static_cast<int>(head + m_chunkSize + tail);
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------
// CRecvChunkHandler

CRecvChunkHandler::CRecvChunkHandler(char* recvBuff) : AsyncHandler(recvBuff) {
    std::memset(m_requestBody, 0, sizeof(m_requestBody));
}

CRecvChunkHandler::~CRecvChunkHandler() = default;

void CRecvChunkHandler::setHandlerMember(qint64 targetId, qint64 fileId, qint64 chunkId, int chunkSize) {
    m_targetId = targetId;
    m_fileId = fileId;
    m_chunkId = chunkId;
    m_chunkSize = chunkSize;
}

void CRecvChunkHandler::clear() {
    m_targetId = 0;
    m_fileId = 0;
    m_chunkId = 0;
    m_chunkSize = 0;
}

int CRecvChunkHandler::unpack(const QByteArray&) {
    // The chunk's bytes are not taken from the argument; only the received count is compared, and
    // a shorter or longer reply fails alike.
    return m_recvSize == m_chunkSize ? KD_OK : KD_API_CHUNK_SIZE_ERR;
}

int CRecvChunkHandler::pack() {
    QVariantMap chunk;
    chunk.insert(QStringLiteral("id"), m_chunkId);
    QByteArray body = chunkCommandJson(1200, m_fileId, chunk);
    TervioEnvelope::FulfillCommand(body);
    // A few hundred bytes for any ids; never more than the inline area.
    const int length = qMin(body.size(), kRequestAreaSize);
    // The body is copied into a member because the local array is gone once pack returns.
    std::memcpy(m_requestBody, body.constData(), static_cast<size_t>(length));
    m_bodyLength = length;
    return KD_OK;
}
