#include "kdtvsdk/CmdFeedback.h"

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/kdErrorCode.h"

namespace {

// The replies of both commands are small and not read.
constexpr int kReceiveBufferSize = 4096;

// The client version announced in the part "vs".
const char* const kClientVersion = "1.3.3";

QByteArray boundaryLine() {
    return QByteArrayLiteral("--") + TervioEnvelope::boundary;
}

// The head of a text part, after the line break that ends the part before it.
QByteArray textPartHead(const char* name) {
    return QByteArrayLiteral("\r\n") + boundaryLine() +
           QByteArrayLiteral("\r\nContent-Disposition: form-data; name=\"") + name +
           QByteArrayLiteral("\"\r\nContent-Type: text/plain\r\n\r\n");
}

// A file name that cannot end its quotes or its line: quotes and line breaks are left out.
QString safeFileName(const QString& name) {
    QString out = name;
    out.remove(QLatin1Char('"')).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    return out;
}

}  // namespace

CFeedBackHandler::CFeedBackHandler(qint64 tuid, QString& description, QString& feedbackType,
                                   QString& fileName, QByteArray& fileData)
    : AsyncHandler(nullptr),
      m_description(description),
      m_feedbackType(feedbackType),
      m_fileName(fileName),
      m_fileData(&fileData),
      m_tuid(tuid),
      m_recv(kReceiveBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kReceiveBufferSize;
}

CFeedBackHandler::~CFeedBackHandler() = default;

void CFeedBackHandler::OnCallback(int result) {
    emit feedBackComeSingnal(result);
}

int CFeedBackHandler::unpack(const QByteArray&) {
    return KD_OK;
}

int CFeedBackHandler::pack() {
    // The body is built apart from the receive buffer, so a resend after a refreshed login sends
    // it whole again; the file bytes are held from the first pack on.
    if (!m_fileTaken) {
        m_fileCopy = *m_fileData;
        m_fileData = nullptr;
        m_fileTaken = true;
    }
    const QByteArray texts[] = {m_fileName.toUtf8(), m_description.toUtf8(), m_feedbackType.toUtf8()};
    for (const QByteArray& part : texts) {
        if (part.contains(boundaryLine())) {
            m_post.clear();
            m_postLength = 0;
            return KD_API_PARSE_ERROR;
        }
    }
    if (m_fileCopy.contains(boundaryLine())) {
        m_post.clear();
        m_postLength = 0;
        return KD_API_PARSE_ERROR;
    }
    QByteArray body;
    body.reserve(m_fileCopy.size() + 1024 + texts[1].size());
    body += boundaryLine();
    body += QByteArrayLiteral("\r\nContent-Disposition: form-data; name=\"file\";filename=\"");
    body += safeFileName(m_fileName).toUtf8();
    body += QByteArrayLiteral("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    body += m_fileCopy;
    body += textPartHead("des") + texts[1];
    body += textPartHead("fbType") + texts[2];
    body += textPartHead("ct") + QByteArrayLiteral("0");
    body += textPartHead("vs") + QByteArray(kClientVersion);
    body += QByteArrayLiteral("\r\n") + boundaryLine() + QByteArrayLiteral("--\r\n");
    m_post = body;
    m_postLength = m_post.size();
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------

SaveBehaviorHandler::SaveBehaviorHandler(qint64 tuid, UserBehaviorType kind)
    : AsyncHandler(nullptr), m_tuid(tuid), m_kind(kind), m_recv(kReceiveBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kReceiveBufferSize;
}

SaveBehaviorHandler::~SaveBehaviorHandler() = default;

int SaveBehaviorHandler::unpack(const QByteArray&) {
    return KD_OK;
}

int SaveBehaviorHandler::pack() {
    switch (m_kind) {
        case UserBehaviorLogin:
        case UserBehaviorLogOff:
        case UserBehaviorQuit:
            m_post = QByteArrayLiteral("ct=0&co=") + QByteArray::number(static_cast<int>(m_kind));
            break;
        default:
            m_post.clear();
            break;
    }
    m_postLength = m_post.size();
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------
// Operations of TervioAPI

int TervioAPI::feedBackDumpFile(CFeedBackHandler* handler) {
    // Packed here, in the caller's thread, so that the caller's file bytes are taken over now.
    const int packed = handler->pack();
    if (packed != KD_OK) {
        return packed;
    }
    return asyncProcess(handler, false);
}

int TervioAPI::saveBehavior(SaveBehaviorHandler* handler) {
    return asyncProcess(handler, true);
}
