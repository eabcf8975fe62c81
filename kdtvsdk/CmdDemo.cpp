/*
 * Builds and reads the requests of a screen-sharing show. Creating, closing and connecting send a
 * JSON object inside a form field under command 14000, while the invitation and state requests
 * send plain form fields with the access token to a path of their own. DemoSpeakHandler writes
 * demoId and demoCreated into the caller's record, and these two texts are what the close and
 * listen handlers need. In each handler pack must run before the body is fetched, and OnCallback
 * passes the result on as a signal.
 */
#include "kdtvsdk/CmdDemo.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <json/value.h>
#include <json/writer.h>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/CmdCommon.h"
#include "kdtvsdk/internal/CmdForm.h"
#include "kdutils/Conversions.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace {

constexpr int kReceiveBufferSize = 4096;

// Show status when the service's reply names none: the show is over.
constexpr qint64 kDemoStopped = 2;

// Goes through UTF-8 so that text outside ASCII reaches the JSON value unchanged.
Json::Value jsonText(const QString& text) {
    return Json::Value(text.toUtf8().toStdString());
}

// "demo=<JSON>&commandType4DemoOnly=14000": the JSON in the styled form the service reads (keys
// sorted, one member per line), percent-encoded like every form value.
QByteArray demoBody(const Json::Value& demo) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    const std::string text = writer.write(demo);
#pragma GCC diagnostic pop
    QByteArray body = cmdform::field("demo", QString::fromStdString(text));
    // The body repeats the command number that cmd() returns in the three handlers using this
    // function; keep both in step.
    cmdform::append(body, "commandType4DemoOnly", QStringLiteral("14000"));
    return body;
}

// The "resultCode" of a listen or close reply (0 when absent); parse failures are returned.
int readResultCode(const QByteArray& reply, int& resultCode) {
    QVariantMap map;
    const int r = parseJsonData(reply, map);
    if (r != KD_OK) {
        return r;
    }
    // Read into a local first, so a reply with an unusable value leaves the caller's earlier code
    // in place.
    int code = 0;
    if (!cmdjson::readInt32(map, "resultCode", code)) {
        return cmdjson::parseError();
    }
    resultCode = code;
    return KD_OK;
}

// The fields of the web request that may go on to the service: plain names other than the two
// the client sets itself, each value decoded once and encoded again.
QByteArray extraFormFields(const QString& extra) {
    // Static, so the pattern is built once. For "lang=en&streamId=9&a%20b=1" only "lang" goes on:
    // "streamId" is reserved, and "a%20b" contains a character outside the pattern.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    QByteArray out;
    for (const QString& piece : extra.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Splits at the first '=' only: "a=b=c" gives the name "a" and the value "b=c". A piece
        // without '=' becomes a name with an empty value.
        const int eq = piece.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? piece : piece.left(eq);
        const QString value = eq < 0 ? QString() : piece.mid(eq + 1);
        if (!plainName.match(name).hasMatch() ||
            name.compare(QLatin1String("accessToken"), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String("streamId"), Qt::CaseInsensitive) == 0) {
            continue;
        }
        // Without the decoding, a value that arrives as "%20" would have its percent sign encoded
        // again and reach the service as "%2520". A '+' is left as a plus, since
        // fromPercentEncoding does not turn it into a space.
        cmdform::append(out, name.toLatin1().constData(), QUrl::fromPercentEncoding(value.toUtf8()));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DemoSpeakHandler::DemoSpeakHandler(qint64 tuid, QString streamId, DemoInfo& out)
    : AsyncHandler(nullptr),
      m_streamId(std::move(streamId)),
      m_tuid(tuid),
      m_out(&out),
      m_recv(kReceiveBufferSize, '\0') {
    // Valid as long as m_recv keeps its storage; the other handlers below set up their receive
    // buffers in the same way.
    m_buffer = m_recv.data();
    m_buffMaxSize = kReceiveBufferSize;
}

DemoSpeakHandler::~DemoSpeakHandler() = default;

void DemoSpeakHandler::OnCallback(int result) {
    emit speakResponseSingnal(result);
}

int DemoSpeakHandler::pack() {
    Json::Value demo(Json::objectValue);
    demo["action"] = "createDemo";
    // Json::Value has several integer constructors and qint64 need not be the same type as
    // Json::Int64; the cast makes the choice unambiguous.
    demo["demoOwner"] = static_cast<Json::Int64>(m_tuid);
    demo["demoType"] = "desktop";
    // "desktopInfo" is a string, not a nested object. For the stream 42 its text is
    // {streamID:'42'}, with a bare key and single quotes, so it is not strict JSON itself.
    demo["desktopInfo"] = jsonText(QStringLiteral("{streamID:'%1'}").arg(m_streamId));
    m_post = demoBody(demo);
    m_postLength = m_post.size();
    return KD_OK;
}

int DemoSpeakHandler::unpack(const QByteArray& reply) {
    Json::Value root;
    if (!cmdjson::parseJsonObject(reply, root)) {
        kdLog::logText("VNC Device Start", kdLog::KD_ERROR, QString::fromUtf8("JSON包解析出错"));
        return KD_API_PARSE_ERROR;
    }
    // Starts from a copy of the caller's record, so the members this reply does not deal with,
    // such as demoName, survive. The record must still exist when the reply is read.
    DemoInfo read = *m_out;
    std::string gmtModified;
    std::string demoId;
    std::string demoCreated;
    if (cmdjson::jsHas(root, "demo")) {
        const Json::Value& demo = root["demo"];
        if (!demo.isObject() || !cmdjson::jsBytes(demo, "gmtModified", gmtModified) ||
            !cmdjson::jsBytes(demo, "demoId", demoId) ||
            !cmdjson::jsBytes(demo, "demoCreated", demoCreated)) {
            kdLog::logText("VNC Device Start", kdLog::KD_ERROR, QString::fromUtf8("JSON包解析出错"));
            return KD_API_PARSE_ERROR;
        }
    }
    // Also runs when the reply has no "demo": the three texts are then overwritten with empty ones
    // and KD_OK is returned, so an empty demoId is the sign that no show was created.
    read.gmtModified = QString::fromStdString(gmtModified);
    read.demoId = QString::fromStdString(demoId);
    read.demoCreated = QString::fromStdString(demoCreated);
    *m_out = read;
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------

DemoCloseHandler::DemoCloseHandler(qint64 tuid, QString demoId, QString demoCreated)
    : AsyncHandler(nullptr),
      m_demoCreated(std::move(demoCreated)),
      m_demoId(std::move(demoId)),
      m_tuid(tuid),
      m_recv(kReceiveBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kReceiveBufferSize;
}

DemoCloseHandler::~DemoCloseHandler() = default;

void DemoCloseHandler::OnCallback(int result) {
    emit closeResponseSingnal(result);
}

// The service gets the creation text together with the id, both as they were passed to the
// constructor.
int DemoCloseHandler::pack() {
    Json::Value demo(Json::objectValue);
    demo["action"] = "closeDemo";
    demo["demoCreated"] = jsonText(m_demoCreated);
    demo["demoId"] = jsonText(m_demoId);
    m_post = demoBody(demo);
    m_postLength = m_post.size();
    return KD_OK;
}

// KD_OK means only that the reply was readable; the service's own verdict is in getResultCode.
int DemoCloseHandler::unpack(const QByteArray& reply) {
    return readResultCode(reply, m_resultCode);
}

// ---------------------------------------------------------------------------------------------

DemoListenHandler::DemoListenHandler(QString demoId, QString demoCreated, qint64 tuid, QString listenId,
                                     bool occupy)
    : AsyncHandler(nullptr),
      m_listenId(std::move(listenId)),
      m_demoId(std::move(demoId)),
      m_demoCreated(std::move(demoCreated)),
      m_tuid(tuid),
      m_occupy(occupy),
      m_recv(kReceiveBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kReceiveBufferSize;
}

DemoListenHandler::~DemoListenHandler() = default;

void DemoListenHandler::OnCallback(int result) {
    emit requestReceived(result);
}

int DemoListenHandler::pack() {
    Json::Value demo(Json::objectValue);
    // Taking over and plain connecting differ in this action alone; the other members are the
    // same.
    demo["action"] = m_occupy ? "occupyDemoSession" : "connectDemoListen";
    demo["demoCreated"] = jsonText(m_demoCreated);
    demo["demoId"] = jsonText(m_demoId);
    demo["listenId"] = jsonText(m_listenId);
    m_post = demoBody(demo);
    m_postLength = m_post.size();
    return KD_OK;
}

// A refusal is not an error here: a reply with "resultCode" 40003 returns KD_OK just as 60 does.
// Receivers of requestReceived therefore have to check getResultCode as well.
int DemoListenHandler::unpack(const QByteArray& reply) {
    return readResultCode(reply, m_resultCode);
}

// ---------------------------------------------------------------------------------------------

CInviteDemoAsyncHandler::CInviteDemoAsyncHandler(QString streamId, QString extraFields)
    : AsyncHandler(nullptr),
      m_streamId(std::move(streamId)),
      m_extraFields(std::move(extraFields)),
      m_recv(kReceiveBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kReceiveBufferSize;
    // This class overrides neither tuid nor cmd; the request is addressed by the path set here and
    // sent through asyncProcessNewApi.
    m_isNewApi = true;
    m_urlLocation = QStringLiteral("share/InviteDemo.do");
}

CInviteDemoAsyncHandler::~CInviteDemoAsyncHandler() = default;

void CInviteDemoAsyncHandler::OnCallback(int result) {
    emit inviteDemoComeBackSingnal(result);
}

int CInviteDemoAsyncHandler::pack() {
    // The token is fetched at packing time, not in the constructor, so packing again picks up the
    // token that is current then. The assignment also discards the previous body.
    m_post = cmdform::field("accessToken", TervioAPI::getToken());
    cmdform::append(m_post, "streamId", m_streamId);
    const QByteArray extra = extraFormFields(m_extraFields);
    // The separator is added only when a field passed the filter, so the body does not end in a
    // stray '&'.
    if (!extra.isEmpty()) {
        m_post += '&' + extra;
    }
    m_postLength = m_post.size();
    return KD_OK;
}

int CInviteDemoAsyncHandler::unpack(const QByteArray& reply) {
    QVariantMap map;
    const int r = cmdjson::parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    int errorCode = 0;
    if (!cmdjson::readInt32(map, "errorCode", errorCode)) {
        return cmdjson::parseError();
    }
    // Unlike "resultCode" above, the service's code becomes the result itself, so an expired login
    // surfaces as 20009.
    return errorCode;
}

// ---------------------------------------------------------------------------------------------

CGetDemoDetailAsyncHandler::CGetDemoDetailAsyncHandler(QString streamId)
    : AsyncHandler(nullptr), m_streamId(std::move(streamId)), m_recv(kReceiveBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kReceiveBufferSize;
    m_isNewApi = true;
    m_urlLocation = QStringLiteral("share/demoDetail.do");
}

CGetDemoDetailAsyncHandler::~CGetDemoDetailAsyncHandler() = default;

void CGetDemoDetailAsyncHandler::OnCallback(int result) {
    emit getDemoDetailComeBackSingnal(result);
}

int CGetDemoDetailAsyncHandler::pack() {
    m_post = cmdform::field("accessToken", TervioAPI::getToken());
    cmdform::append(m_post, "streamId", m_streamId);
    m_postLength = m_post.size();
    return KD_OK;
}

int CGetDemoDetailAsyncHandler::unpack(const QByteArray& reply) {
    QVariantMap map;
    const int r = cmdjson::parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    // A refused request (an expired login above all) is a failure, not a show that stopped.
    int errorCode = 0;
    int error = 0;
    qint64 status = kDemoStopped;
    // A present but unreadable "status" is a parse error, while an absent one keeps the default:
    // {"errorCode":0} gives 2, and adding "status":1 gives 1.
    if (!cmdjson::readInt32(map, "errorCode", errorCode) || !cmdjson::readInt32(map, "error", error) ||
        (cmdjson::has(map, "status") && !cmdjson::readInt64(map, "status", status))) {
        return cmdjson::parseError();
    }
    // Checked before "error", so "errorCode" is the one returned when both are set.
    if (errorCode != 0) {
        return errorCode;
    }
    if (error != 0) {
        return error;
    }
    // Stored only on success. After a failed request getDemoStatu still returns the previous
    // state, or 0 if there was none.
    m_status = status;
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------
// Operations of TervioAPI

int TervioAPI::startDemo(DemoSpeakHandler* handler) {
    return asyncProcess(handler, true);
}

int TervioAPI::startDemoListen(DemoListenHandler* handler) {
    return asyncProcess(handler, true);
}

int TervioAPI::closeDemo(DemoCloseHandler* handler) {
    return asyncProcess(handler, true);
}

int TervioAPI::inviteDemo(CInviteDemoAsyncHandler* handler) {
    // The two form-page requests take this route, matching the m_isNewApi flag their constructors
    // set; the three command 14000 requests go through asyncProcess.
    return asyncProcessNewApi(handler);
}

int TervioAPI::getDemoDetail(CGetDemoDetailAsyncHandler* handler) {
    return asyncProcessNewApi(handler);
}
