#pragma once

// The request objects of one chunk upload (command 300) and one chunk download (command 1200).
// Both are meant to be derived: OnCallback stays pure. A handler is made once per chunk slot and
// armed again with setHandlerMember for every chunk; it never owns the chunk's bytes.

#include <QByteArray>
#include <QtGlobal>

#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/kdtvsdk_global.h"

// Upload of one chunk. The multipart body is assembled around the chunk in the caller's buffer:
// the head (boundary, JSON part, head of the media part) directly in front of the first chunk
// byte and the tail (67 bytes) directly behind the last one, so the chunk itself is never copied.
class KDTVSDK_EXPORT CSendChunkHandler : public AsyncHandler {
    Q_OBJECT
public:
    static constexpr int kReplyAreaSize = 4096;

    // |unused| is accepted for the callers that pass a buffer; the reply goes to the handler's
    // own reply area. The deriving class sets the reply capacity (at most kReplyAreaSize).
    explicit CSendChunkHandler(char* unused);
    ~CSendChunkHandler() override;

    // Arms the handler for one chunk of |chunkSize| bytes starting at |data|.
    void setHandlerMember(qint64 targetId, qint64 fileId, qint64 chunkId, int chunkSize, char* data);
    // Declares the caller's buffer that holds the chunk: pack refuses to write the head or the tail
    // outside [base, base + capacity). Without it (the default) no bound is checked.
    void setBufferBounds(char* base, qint64 capacity);
    // Forgets the request members; the body length keeps its value.
    void clear();
    // Writes the multipart head and tail around the chunk and sets the body start and length.
    // 0, or KD_API_PARSE_ERROR (nothing written, empty body) when the declared buffer leaves too
    // little room in front of or behind the chunk, or the chunk size is negative.
    int buildSendbuff(const QByteArray& json);

    // The room the multipart envelope needs in front of the chunk for this JSON text, and behind.
    static int headLength(const QByteArray& json);
    static int tailLength();

    qint64 tuid() override { return m_targetId; }
    int cmd() override { return 300; }
    // The reply body of an upload carries nothing the client needs.
    int unpack(const QByteArray&) override { return 0; }
    int getPostDataSize() override { return m_bodyLength; }
    // Builds the body; may run more than once for the same arming (a resend after a renewed
    // login): the head is always placed relative to the chunk, never to the previous body start.
    int pack() override;
    char* getPostData() override { return m_bodyStart; }

    qint64 fileId() const { return m_fileId; }
    qint64 chunkId() const { return m_chunkId; }
    int chunkSize() const { return m_chunkSize; }
    // The JSON text of the request part for the armed chunk.
    QByteArray requestJson() const;

private:
    qint64 m_targetId = 0;
    qint64 m_fileId = 0;
    qint64 m_chunkId = 0;
    int m_chunkSize = 0;
    char* m_bodyStart = nullptr;
    int m_bodyLength = 0;
    char* m_data = nullptr;  // first chunk byte, as armed
    char* m_boundsBase = nullptr;
    qint64 m_boundsCapacity = -1;  // -1: not declared
    char m_replyArea[kReplyAreaSize];
};

// Download of one chunk. The request is a small form body kept inside the handler; the reply
// body, the chunk, is read straight into the caller's receive buffer.
class KDTVSDK_EXPORT CRecvChunkHandler : public AsyncHandler {
    Q_OBJECT
public:
    static constexpr int kRequestAreaSize = 4096;

    // The owner of |recvBuff| sets the capacity (m_buffMaxSize) to the buffer's size.
    explicit CRecvChunkHandler(char* recvBuff);
    ~CRecvChunkHandler() override;

    void setHandlerMember(qint64 targetId, qint64 fileId, qint64 chunkId, int chunkSize);
    // Forgets the request members; the body length keeps its value.
    void clear();

    qint64 tuid() override { return m_targetId; }
    int cmd() override { return 1200; }
    // 0 when exactly the chunk's size arrived, else KD_API_CHUNK_SIZE_ERR.
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_bodyLength; }
    int pack() override;
    char* getPostData() override { return m_requestBody; }

    qint64 fileId() const { return m_fileId; }
    qint64 chunkId() const { return m_chunkId; }
    int chunkSize() const { return m_chunkSize; }

private:
    qint64 m_targetId = 0;
    qint64 m_fileId = 0;
    qint64 m_chunkId = 0;
    int m_chunkSize = 0;
    int m_bodyLength = 0;
    char m_requestBody[kRequestAreaSize];
};
