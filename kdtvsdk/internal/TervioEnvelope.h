#pragma once

// The command envelope of the old API: form and multipart bodies and the reading of the reply
// headers. Internal to kdtvsdk (exported for the library's own tests only).

#include <QByteArray>
#include <QString>

#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/kdtvsdk_global.h"

namespace TervioEnvelope {

// The address the old API's commands go to ("clouddrive" under the API base of the settings in
// force); made again only when the settings changed.
KDTVSDK_EXPORT QString commandUrl();
// "c=" and the percent-encoded command JSON, then CRLF.
KDTVSDK_EXPORT void FulfillCommand(QByteArray& body);
// The command JSON between the multipart texts below.
KDTVSDK_EXPORT void wrapperInMultiPart(QByteArray& body);
// 0, or the code of the reply's "e" header, or -75 when its "t" header is not the reply command of
// |command|.
KDTVSDK_EXPORT int ParseTervioSvrHeaders(qint64 tuid, const RawHeaderPairList& headers, int command);
// The reply command of |command|; |response| is left as it is for an unknown command.
KDTVSDK_EXPORT void getRspCommmand(const int& command, int& response);

// Multipart texts of the old API.
KDTVSDK_EXPORT extern const QByteArray boundary;
KDTVSDK_EXPORT extern const QByteArray preChunkInfo;
KDTVSDK_EXPORT extern const QByteArray midChunkInfo;
KDTVSDK_EXPORT extern const QByteArray appChunkInfo;
KDTVSDK_EXPORT extern const unsigned int preLength;
KDTVSDK_EXPORT extern const unsigned int midLength;
KDTVSDK_EXPORT extern const unsigned int appLength;
// Body size above which a blocking command goes as multipart.
constexpr int kMaxFormBodySize = 500000;

}  // namespace TervioEnvelope
