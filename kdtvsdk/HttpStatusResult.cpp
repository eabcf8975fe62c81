#include "kdtvsdk/HttpStatusResult.h"

#include "kdutils/kdErrorCode.h"

namespace kdhttp {

namespace {

struct StatusResult {
    int status;
    int result;
};

// The statuses whose reply is handed over; every other status is a failure of the transfer.
constexpr StatusResult kStatusResults[] = {
    {200, KD_OK},
    {400, KD_HTTP_BAD_REQUEST},
    {404, KD_HTTP_NOT_FOUND},
    {500, KD_HTTP_SERVER_ERROR},
};

}  // namespace

int resultOfStatus(int status) {
    for (const StatusResult& entry : kStatusResults) {
        if (entry.status == status) {
            return entry.result;
        }
    }
    return KD_NETWORK_ERR_OF_OTHER_REASON;
}

bool deliversBody(int result) {
    for (const StatusResult& entry : kStatusResults) {
        if (entry.result == result) {
            return true;
        }
    }
    return false;
}

bool bodyMatchesFraming(const QByteArray& contentEncoding, const QByteArray& contentLength,
                        const QByteArray& transferEncoding, int status, qint64 bodySize) {
    const QByteArray encoding = contentEncoding.trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        return true;
    }
    const QByteArray length = contentLength.trimmed();
    if (length.isEmpty()) {
        return transferEncoding.toLower().contains("chunked") ||
               ((status == 204 || status == 304) && bodySize == 0);
    }
    for (const char c : length) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    bool ok = false;
    const qint64 announced = length.toLongLong(&ok);
    return ok && bodySize == announced;
}

}  // namespace kdhttp
