/*
 * Builds the request bodies and reads the JSON replies for user information, space quotas and the
 * public library. An asynchronous handler owns its receive buffer and its request text: pack fills
 * the text that getPostData and getPostDataSize then hand out, so pack has to run before them. The
 * blocking handlers only fill a map and leave the sending to syncProcess. Both forms share
 * readUserInfo and readQuota, so a reply gives the same codes either way. Readers collect into a
 * local value and store it only once the whole reply has been read.
 */
#include "kdtvsdk/CmdAccount.h"

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/CmdJson.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/kdErrorCode.h"

namespace {

// The user-information reply is small.
constexpr int kUserInfoBufferSize = 4096;
// Room for the quota of several thousand team areas; a longer reply fails with -70.
constexpr int kQuotaBufferSize = 1024 * 1024;
// Used both as the allocated size and as the capacity announced in m_buffMaxSize; the two must
// stay equal, or a reply could be written past the buffer.
constexpr int kPublicLibraryBufferSize = 40960;

// "c=" + the percent-encoded JSON text + CR LF.
QByteArray formBody(const QVariantMap& request) {
    // FulfillCommand rewrites the JSON text in place, so body holds the finished form text
    // afterwards.
    QByteArray body = toJsonData(request);
    TervioEnvelope::FulfillCommand(body);
    return body;
}

// Reads the user-information reply into |info|; the record is written only when both JSON
// documents could be read.
int readUserInfo(const QByteArray& reply, UserInfo& info) {
    QVariantMap outer;
    int r = cmdjson::parseReply(reply, outer);
    if (r != KD_OK) {
        return r;
    }
    // "msg" is a string whose content is JSON again, so it is parsed a second time. From
    // {"msg":"{\"id\":7,\"errorCode\":0}"} the outer pass yields only the text, and the id 7
    // appears in the inner pass.
    QString msgText;
    if (!cmdjson::readText(outer, "msg", msgText)) {
        cmdjson::logParseError();
        return KD_API_PARSE_ERROR;
    }
    QVariantMap inner;
    r = cmdjson::parseReply(msgText.toUtf8(), inner);
    if (r != KD_OK) {
        return r;
    }
    UserInfo read;
    int errorCode = 0;
    // The inner document's "errorCode" wins; the outer one counts only when the inner has none. An
    // inner 0 beside an outer -8 therefore returns 0.
    if (!cmdjson::readText(inner, "features", read.features) || !cmdjson::readInt64(inner, "id", read.id) ||
        !cmdjson::readInt32(cmdjson::has(inner, "errorCode") ? inner : outer, "errorCode", errorCode)) {
        cmdjson::logParseError();
        return KD_API_PARSE_ERROR;
    }
    // The record is replaced even when errorCode is not 0, because both documents were readable.
    // Callers have to look at the returned code, not at whether the record changed.
    info = read;
    return errorCode;
}

// Appends one record per entry of "capacity"; nothing is appended when the reply is unreadable.
int readQuota(const QByteArray& reply, QuotaInfoList& out) {
    QVariantMap map;
    const int r = cmdjson::parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    QVariantList entries;
    if (!cmdjson::readList(map, "capacity", entries)) {
        cmdjson::logParseError();
        return KD_API_PARSE_ERROR;
    }
    // Collected apart from |out|: if the third entry is malformed, the two good ones before it are
    // dropped too and the caller's list stays as it was.
    QuotaInfoList read;
    for (const QVariant& v : entries) {
        QVariantMap e;
        boost::shared_ptr<CQuotaInfo> q(new CQuotaInfo);
        if (!cmdjson::toObject(v, e) || !cmdjson::readInt32(e, "type", q->type) ||
            !cmdjson::readInt64(e, "currentQuota", q->currentQuota) ||
            !cmdjson::readInt64(e, "maxQuota", q->maxQuota) ||
            !cmdjson::readInt64(e, "recyleQuota", q->recyleQuota) ||
            !cmdjson::readInt64(e, "maxGroupQuota", q->maxGroupQuota) ||
            !cmdjson::readInt64(e, "currentGroupQuota", q->currentGroupQuota) ||
            !cmdjson::readInt64(e, "id", q->id) || !cmdjson::readText(e, "name", q->name)) {
            cmdjson::logParseError();
            return KD_API_PARSE_ERROR;
        }
        read.append(q);
    }
    // Adds to what the list already holds. A list with 2 records and a reply with 3 entries ends
    // with 5, so a caller who wants only the new ones passes an empty list.
    out.append(read);
    return KD_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int CSyncUserInfoFromSvrHandler::pack(QMap<QString, QVariant>&) {
    return KD_OK;
}

int CSyncUserInfoFromSvrHandler::unpack(const QByteArray& reply) {
    return readUserInfo(reply, m_userInfo);
}

// ---------------------------------------------------------------------------------------------

CAsyncUserInfoFromSvrHandler::CAsyncUserInfoFromSvrHandler(qint64 tuid)
    : AsyncHandler(nullptr), m_tuid(tuid), m_recv(kUserInfoBufferSize, '\0') {
    // The base class is constructed before m_recv exists, hence the nullptr above and the
    // assignment here. m_buffer points into m_recv's storage, so m_recv must not be resized or
    // reassigned while the handler is in use.
    m_buffer = m_recv.data();
    m_buffMaxSize = kUserInfoBufferSize;
}

CAsyncUserInfoFromSvrHandler::~CAsyncUserInfoFromSvrHandler() = default;

void CAsyncUserInfoFromSvrHandler::OnCallback(int result) {
    emit userInfoComeSingnal(result);
}

int CAsyncUserInfoFromSvrHandler::unpack(const QByteArray& reply) {
    return readUserInfo(reply, m_userInfo);
}

// There are no parameters, so the body is the fixed four bytes 'c', '=', CR and LF, without a JSON
// text. The non-const data() call in getPostData gives m_post a writable copy of the literal.
int CAsyncUserInfoFromSvrHandler::pack() {
    m_post = QByteArrayLiteral("c=\r\n");
    m_postLength = m_post.size();
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------

CSyncGetQuotaInfoHander::CSyncGetQuotaInfoHander(qint64 tuid, QuotaInfoList& out, bool specify)
    : m_tuid(tuid), m_out(out), m_specify(specify) {}

int CSyncGetQuotaInfoHander::pack(QMap<QString, QVariant>& body) {
    body.insert(QStringLiteral("specify"), m_specify ? QStringLiteral("true") : QStringLiteral("false"));
    return KD_OK;
}

// Fills the caller's list through the reference taken in the constructor, so that list must
// outlive the handler.
int CSyncGetQuotaInfoHander::unpack(const QByteArray& reply) {
    return readQuota(reply, m_out);
}

// ---------------------------------------------------------------------------------------------

CAsyncGetQuotaInfoHander::CAsyncGetQuotaInfoHander(qint64 tuid, bool specify)
    : AsyncHandler(nullptr), m_tuid(tuid), m_specify(specify), m_recv(kQuotaBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kQuotaBufferSize;
}

CAsyncGetQuotaInfoHander::~CAsyncGetQuotaInfoHander() = default;

// Appends to the handler's own list; a handler that is sent twice holds the records of both
// replies.
int CAsyncGetQuotaInfoHander::unpack(const QByteArray& reply) {
    return readQuota(reply, m_quotaInfos);
}

// Same field as the blocking request, but the whole form text is built here. m_post is replaced,
// not extended, so packing again is harmless.
int CAsyncGetQuotaInfoHander::pack() {
    QVariantMap request;
    request.insert(QStringLiteral("specify"), m_specify ? QStringLiteral("true") : QStringLiteral("false"));
    m_post = formBody(request);
    m_postLength = m_post.size();
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------

GetPublicLibraryEntryHandler::GetPublicLibraryEntryHandler(qint64 tuid)
    : AsyncHandler(nullptr), m_tuid(tuid), m_recv(kPublicLibraryBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kPublicLibraryBufferSize;
}

GetPublicLibraryEntryHandler::~GetPublicLibraryEntryHandler() = default;

void GetPublicLibraryEntryHandler::OnCallback(int result) {
    emit getPublicLibraryEntryFinishedSignal(result);
}

int GetPublicLibraryEntryHandler::unpack(const QByteArray& reply) {
    QVariantMap map;
    const int r = cmdjson::parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    QVariantList dirs;
    if (!cmdjson::readList(map, "dirs", dirs)) {
        cmdjson::logParseError();
        return KD_API_PARSE_ERROR;
    }
    std::vector<TVPublicLibraryEntry> read;
    for (const QVariant& v : dirs) {
        QVariantMap e;
        TVPublicLibraryEntry entry;
        if (!cmdjson::toObject(v, e) || !cmdjson::readWide(e, "name", entry.name) ||
            !cmdjson::readInt64(e, "index", entry.index) || !cmdjson::readInt64(e, "id", entry.id)) {
            cmdjson::logParseError();
            return KD_API_PARSE_ERROR;
        }
        read.push_back(entry);
    }
    // Reached only when every entry was readable, so a failed reply adds no entries. Earlier
    // entries are kept in front of the new ones.
    m_entries.insert(m_entries.end(), read.begin(), read.end());
    return KD_OK;
}

int GetPublicLibraryEntryHandler::pack() {
    m_post = QByteArrayLiteral("c=\r\n");
    m_postLength = m_post.size();
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------
// Operations of TervioAPI

int TervioAPI::syncGetQuotaInfo(qint64 tuid, QuotaInfoList& out, bool specify) {
    // The handler can live on the stack because the request is blocking; the records are already
    // in |out| when syncProcess returns.
    CSyncGetQuotaInfoHander record(tuid, out, specify);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::asyncGetQuotaInfo(CAsyncGetQuotaInfoHander* handler) {
    return asyncProcess(handler, true);
}

int TervioAPI::getUserInfoFromSvr(CAsyncUserInfoFromSvrHandler* handler) {
    return asyncProcess(handler, true);
}

int TervioAPI::getAllPublicLibrary(GetPublicLibraryEntryHandler* handler) {
    return asyncProcess(handler, true);
}
