/*
 * Carries three form-page requests about the user's plug-ins: reading their list, reading one
 * encoded value and switching a plug-in. The handlers share one pattern: the constructor gives the
 * AsyncHandler base a receive buffer and the page's path, pack builds the form body with the
 * access token, unpack decodes the reply into the caller's object, and OnCallback passes the
 * result on as a signal. Each handler keeps only a pointer to that object, so the object must stay
 * alive until the reply has been unpacked. The post data and its size are valid only after pack.
 */
#include "kdtvsdk/CmdPlugins.h"

#include <algorithm>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/CmdCommon.h"
#include "kdtvsdk/internal/CmdForm.h"
#include "kdutils/CStringCodec.h"
#include "kdutils/kdErrorCode.h"

namespace {

// The form pages answer briefly; a longer reply is cut and fails to parse.
constexpr int kPageBufferSize = 4096;

const char* const kDiskDrive = "DISK_DRIVE";

// The common start of every plug-in reply: the JSON object and its "error" (0 to go on).
int readPageReply(const QByteArray& reply, QVariantMap& map) {
    const int r = cmdjson::parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    int error = 0;
    // A reply without "error" reads as 0 and so counts as a success.
    if (!cmdjson::readInt32(map, "error", error)) {
        return cmdjson::parseError();
    }
    // The service's number is returned unchanged, so the result that reaches the signal's receiver
    // can be a KD_ code or an error number of the service.
    return error;
}

// Reads the fields of a network-disk entry into |info|; an empty "features" text leaves the two
// feature fields as they are.
int readDiskDrive(const QVariantMap& entry, PlugInfo& info) {
    qint64 status = 0;
    QString features;
    // The fields are written one after another, so a failure can leave |info| half filled. Both
    // callers therefore pass a copy and take it over only on KD_OK.
    if (!cmdjson::readInt64(entry, "createTime", info.createTime) ||
        !cmdjson::readInt64(entry, "modifiedTime", info.modifiedTime) ||
        !cmdjson::readText(entry, "pluginName", info.pluginName) ||
        !cmdjson::readInt32(entry, "pluginType", info.pluginType) ||
        !cmdjson::readInt64(entry, "spaceId", info.spaceId) || !cmdjson::readInt64(entry, "status", status) ||
        !cmdjson::readText(entry, "features", features)) {
        return cmdjson::parseError();
    }
    info.status = static_cast<int>(status);
    // The user id is not part of the entry; it is taken from TervioAPI.
    info.userId = TervioAPI::getUserId();
    if (features.isEmpty()) {
        return KD_OK;
    }
    QVariantMap map;
    // "features" is a text that itself holds a JSON object, so it needs a second parse before
    // "diskName" and "maxQuota" can be read.
    const int r = cmdjson::parseReply(features.toUtf8(), map);
    if (r != KD_OK) {
        return r;
    }
    if (!cmdjson::readText(map, "diskName", info.features.diskName) ||
        !cmdjson::readInt64(map, "maxQuota", info.features.maxQuota)) {
        return cmdjson::parseError();
    }
    return KD_OK;
}

// The return value tells whether the name could be read, |match| whether it is the network disk.
// An entry without a name is readable and does not match.
bool isDiskDrive(const QVariantMap& entry, bool& match) {
    QString name;
    if (!cmdjson::readText(entry, "pluginName", name)) {
        return false;
    }
    match = name == QLatin1String(kDiskDrive);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CGetPluginInfoAsyncHandler::CGetPluginInfoAsyncHandler(PlugInfo& out)
    : AsyncHandler(nullptr), m_out(&out), m_recv(kPageBufferSize, '\0') {
    // The base keeps a raw pointer into m_recv. The array must not be resized or reassigned while
    // the handler is in use, or the pointer would dangle; the same holds for the two handlers
    // below.
    m_buffer = m_recv.data();
    m_buffMaxSize = kPageBufferSize;
    m_isNewApi = true;
    m_urlLocation = QStringLiteral("api/user/info");
}

CGetPluginInfoAsyncHandler::~CGetPluginInfoAsyncHandler() = default;

void CGetPluginInfoAsyncHandler::OnCallback(int result) {
    emit getPluginComeBackSingnal(result);
}

int CGetPluginInfoAsyncHandler::pack() {
    // The body is a member because getPostData hands out a pointer into it; it has to stay
    // unchanged for as long as that pointer is used.
    m_post = cmdform::field("accessToken", TervioAPI::getToken());
    m_postLength = m_post.size();
    return KD_OK;
}

int CGetPluginInfoAsyncHandler::unpack(const QByteArray& reply) {
    QVariantMap map;
    int r = readPageReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    QVariantList plugins;
    if (!cmdjson::readList(map, "plugin", plugins)) {
        return cmdjson::parseError();
    }
    // Work goes on in a copy of the caller's record, so fields that the reply does not set, such
    // as the feature fields when "features" is empty, keep their earlier values.
    PlugInfo read = *m_out;
    r = KD_OK;
    // The lambda can return only true or false, so it leaves the precise code in r. Returning
    // false reports a failed entry; entries of other plug-ins are passed over.
    const bool ok = cmdjson::forEachObject(plugins, [&](const QVariantMap& entry) {
        bool match = false;
        if (!isDiskDrive(entry, match)) {
            r = cmdjson::parseError();
            return false;
        }
        if (match) {
            r = readDiskDrive(entry, read);
        }
        return r == KD_OK;
    });
    if (!ok) {
        // If r is still KD_OK, the failure did not come from the lambda, and it is reported as a
        // parse error.
        return r != KD_OK ? r : cmdjson::parseError();
    }
    *m_out = read;
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------

CGetSinglePluginfoAsyncHandler::CGetSinglePluginfoAsyncHandler(QString& value)
    : AsyncHandler(nullptr), m_value(&value), m_recv(kPageBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kPageBufferSize;
    m_isNewApi = true;
    m_urlLocation = QStringLiteral("api/user/getPluginInfo");
}

CGetSinglePluginfoAsyncHandler::~CGetSinglePluginfoAsyncHandler() {
    // The buffer held the reply with the protected value.
    m_recv.fill('\0');
}

void CGetSinglePluginfoAsyncHandler::OnCallback(int result) {
    emit getSinglePluginfoComeBackSingnal(result);
}

int CGetSinglePluginfoAsyncHandler::pack() {
    m_post = cmdform::field("accessToken", TervioAPI::getToken());
    cmdform::append(m_post, "dataType", QStringLiteral("2"));
    m_postLength = m_post.size();
    return KD_OK;
}

int CGetSinglePluginfoAsyncHandler::unpack(const QByteArray& reply) {
    QVariantMap map;
    const int r = readPageReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    // readText would turn a missing value into an empty text and report success, so its presence
    // is checked first.
    if (!cmdjson::has(map, "value")) {
        return cmdjson::parseError();
    }
    // Decoded in a local, so the caller's text changes only on success. A small example: "=IUQ"
    // reversed is "QUI=", which is Base64 for the bytes "AB"; these then go through fromCString.
    QString value;
    if (!cmdjson::readText(map, "value", value)) {
        return cmdjson::parseError();
    }
    // The service sends the Base64 text written backwards; characters outside the alphabet
    // (the padding included) are skipped.
    std::reverse(value.begin(), value.end());
    *m_value = fromCString(QByteArray::fromBase64(value.toLatin1()));
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------

CAlterPluginAsyncHandler::CAlterPluginAsyncHandler(bool open, int pluginType, QString feature, PlugInfo& out)
    : AsyncHandler(nullptr),
      m_open(open),
      m_pluginType(pluginType),
      m_feature(std::move(feature)),
      m_out(&out),
      m_recv(kPageBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kPageBufferSize;
    m_isNewApi = true;
    m_urlLocation = QStringLiteral("api/user/plugin");
}

CAlterPluginAsyncHandler::~CAlterPluginAsyncHandler() = default;

void CAlterPluginAsyncHandler::OnCallback(int result) {
    emit alterPluginComeBackSingnal(result);
}

int CAlterPluginAsyncHandler::pack() {
    m_post = cmdform::field("accessToken", TervioAPI::getToken());
    // The page gets the switch as the text "1" for on and "0" for off.
    cmdform::append(m_post, "open", m_open ? QStringLiteral("1") : QStringLiteral("0"));
    cmdform::append(m_post, "pluginType", QString::number(m_pluginType));
    cmdform::append(m_post, "feature", m_feature);
    m_postLength = m_post.size();
    return KD_OK;
}

int CAlterPluginAsyncHandler::unpack(const QByteArray& reply) {
    QVariantMap map;
    int r = readPageReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    bool match = false;
    // Here the top level of the reply is itself the plug-in entry; there is no "plugin" list
    // around it as in the reply of "api/user/info".
    if (!isDiskDrive(map, match)) {
        return cmdjson::parseError();
    }
    // A reply for another plug-in is a success too, but the caller's record stays as it was.
    if (!match) {
        return KD_OK;
    }
    // A copy again: if readDiskDrive fails halfway, the caller's record is not touched.
    PlugInfo read = *m_out;
    r = readDiskDrive(map, read);
    if (r == KD_OK) {
        *m_out = read;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Operations of TervioAPI

int TervioAPI::getPlugin_NewAPI(CGetPluginInfoAsyncHandler* handler) {
    // The returned code is that of asyncProcessNewApi; the result given to OnCallback arrives
    // separately, through getPluginComeBackSingnal.
    return asyncProcessNewApi(handler);
}

int TervioAPI::getSinalPluginfo_NewAPI(CGetSinglePluginfoAsyncHandler* handler) {
    return asyncProcessNewApi(handler);
}

// getPlugin returns the same record that was passed to the constructor, so it shows the new state
// only after unpack has succeeded for a network-disk entry.
int TervioAPI::alterPlugin_NewAPI(CAlterPluginAsyncHandler* handler) {
    return asyncProcessNewApi(handler);
}
