#include "kdtvsdk/HttpStatusResult.h"

#include <limits>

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

namespace {

bool isBlank(char c) {
    // What QByteArray::trimmed takes away.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// |text| without the blanks around it, as a span.
void trimmed(const QByteArray& text, const char*& begin, const char*& end) {
    begin = text.constData();
    end = begin + text.size();
    while (begin < end && isBlank(*begin)) {
        ++begin;
    }
    while (end > begin && isBlank(end[-1])) {
        --end;
    }
}

}  // namespace

bool bodyMatchesFraming(const QByteArray& contentEncoding, const QByteArray& contentLength,
                        const QByteArray& transferEncoding, int status, qint64 bodySize) {
    // Read in place: called for every reply.
    const char* begin = nullptr;
    const char* end = nullptr;
    trimmed(contentEncoding, begin, end);
    if (begin != end && !(end - begin == 8 && qstrnicmp(begin, "identity", 8) == 0)) {
        return true;
    }
    trimmed(contentLength, begin, end);
    if (begin == end) {
        return transferEncoding.toLower().contains("chunked") ||
               ((status == 204 || status == 304) && bodySize == 0);
    }
    // Plain digits that fit a signed 64-bit number.
    qint64 announced = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const int digit = *p - '0';
        if (announced > (std::numeric_limits<qint64>::max() - digit) / 10) {
            return false;
        }
        announced = announced * 10 + digit;
    }
    return bodySize == announced;
}

}  // namespace kdhttp
