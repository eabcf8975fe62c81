// The command envelope of the old API: form and multipart bodies, request headers and the
// reading of the reply headers.
#include "kdtvsdk/internal/TervioEnvelope.h"

#include <limits>
#include <mutex>

#include "kdtvsdk/ServiceAddresses.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "platform/log/kdLog.h"

namespace {

// Frames commands and binary data for the old API and judges the headers of its replies. A command
// either becomes a form body or, with binary data, a multipart one, whose delimiters and
// Content-Type header share one fixed boundary. The header builders append the token, the command
// number and, for user requests, the user id and local version. On return, the reply's error
// header and its command number, looked up in a table of request and reply pairs, decide the
// result code. The framing strings are fixed at start-up; only the cached command address changes
// later, under its own lock.
const char* const kLogCategory = "kdtransfer";

// The boundary is 27 dashes and 32 further characters, 59 in all. Receivers compare it byte for
// byte, so the mixed letter case matters.
QByteArray makeBoundary() {
    return QByteArray(27, '-') + QByteArrayLiteral("901366515E0B474d822") +
           QByteArrayLiteral("B0DCB47775431");
}

QByteArray boundaryLine() {
    return QByteArrayLiteral("--") + makeBoundary();
}

// The number QByteArray::trimmed().toInt() reads from |text|: an optional sign and decimal digits
// within int's range around blanks; 0 for anything else. Read in place: called for every reply.
int headerNumber(const QByteArray& text) {
    const char* p = text.constData();
    const char* end = p + text.size();
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (p < end && blank(*p)) {
        ++p;
    }
    while (end > p && blank(end[-1])) {
        --end;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Blank text and a lone sign both end here and read as 0.
    if (p == end) {
        return 0;
    }
    qint64 value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        value = value * 10 + (*p - '0');
        // The limit lets 2147483648 through because "-2147483648" is a valid int; the range check
        // after the loop turns the positive one into 0. Checking at each digit also keeps a long
        // run of digits from overflowing the qint64.
        if (value > qint64(std::numeric_limits<int>::max()) + 1) {
            return 0;
        }
    }
    value = negative ? -value : value;
    return value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max() ? 0
                                                                                              : int(value);
}

void logError(const QString& text) {
    kdLog::logText(kLogCategory, kdLog::KD_ERROR, text);
}

}  // namespace

const QByteArray TervioEnvelope::boundary = makeBoundary();
const QByteArray TervioEnvelope::preChunkInfo =
    boundaryLine() + QByteArrayLiteral("\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n");
// The leading line break ends the content of the part before it; the blank line at the end
// separates the part's headers from the binary data that must follow directly.
const QByteArray TervioEnvelope::midChunkInfo =
    QByteArrayLiteral("\r\n") + boundaryLine() +
    QByteArrayLiteral(
        "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"data\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n");
// The two dashes after the boundary mark the end of the whole multipart body, so nothing may be
// added as a further part after it.
const QByteArray TervioEnvelope::appChunkInfo =
    QByteArrayLiteral("\r\n") + boundaryLine() + QByteArrayLiteral("--\r\n");
// The lengths must stay below the strings they measure: objects in one source file are initialised
// in the order of their definitions, and a size taken earlier would read an unconstructed array.
const unsigned int TervioEnvelope::preLength = static_cast<unsigned int>(TervioEnvelope::preChunkInfo.size());
const unsigned int TervioEnvelope::midLength = static_cast<unsigned int>(TervioEnvelope::midChunkInfo.size());
const unsigned int TervioEnvelope::appLength = static_cast<unsigned int>(TervioEnvelope::appChunkInfo.size());

// Builds the address on the first call and again once the settings generation differs from the
// cached one. The returned copy is made while the lock is still held, so a rebuild on another
// thread cannot disturb it.
QString TervioEnvelope::commandUrl() {
    static std::mutex mutex;
    static int generation = -1;
    static QString url;
    std::lock_guard<std::mutex> lock(mutex);
    // Read before the settings: a change in between makes the next call build the address again.
    const int current = tervioSdkSettingsGeneration();
    if (current != generation) {
        url = (tervioSdkSettings().https ? g_strApiBaseUrlHttps() : g_strApiBaseUrl()) +
              QStringLiteral("clouddrive");
        generation = current;
    }
    return url;
}

void TervioEnvelope::FulfillCommand(QByteArray& body) {
    // As QByteArray::toPercentEncoding writes it: the unreserved set (letters, digits, '-', '.',
    // '_', '~') as it is, every other byte as '%' and two upper-case hexadecimal digits. In one
    // buffer, sized once.
    static const char kHex[] = "0123456789ABCDEF";
    // Bytes are read as unsigned because the high four bits index kHex: 0xE4 must give "%E4",
    // while a negative char would index before the table.
    const auto* in = reinterpret_cast<const unsigned char*>(body.constData());
    const int size = body.size();
    // Worst case: two bytes for "c=", three for each input byte and two for the line break. "a b"
    // reserves 13 bytes and fills 9, "c=a%20b" plus the line break; the rest is cut off below. An
    // empty body still yields "c=" and the line break.
    QByteArray out(2 + 3 * size + 2, Qt::Uninitialized);
    char* p = out.data();
    *p++ = 'c';
    *p++ = '=';
    for (int i = 0; i < size; ++i) {
        const unsigned char c = in[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            *p++ = char(c);
        } else {
            *p++ = '%';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 0xf];
        }
    }
    *p++ = '\r';
    *p++ = '\n';
    out.truncate(int(p - out.constData()));
    body = std::move(out);
}

// Turns raw data into the media part alone, without a command part before it. The line break that
// opens midChunkInfo then stands ahead of the first boundary, where multipart permits a preamble.
void TervioEnvelope::wrapperInMultiPart(QByteArray& body) {
    body.prepend(TervioEnvelope::midChunkInfo);
    body.append(TervioEnvelope::appChunkInfo);
}

// Appends to the list without clearing it, so a reused list would carry the headers twice. The
// multipart flag must match the body, since the receiver finds the parts only through the boundary
// named here.
void TervioAPI::buildLoginHeadersWith(const QString& token, int command, RawHeaderPairList& headers,
                                      bool multipart) {
    headers.append(qMakePair(QByteArrayLiteral("accessToken"), token.toLatin1()));
    headers.append(qMakePair(QByteArrayLiteral("t"), QByteArray::number(command)));
    if (multipart) {
        headers.append(
            qMakePair(QByteArrayLiteral("Content-Type"),
                      QByteArrayLiteral("multipart/form-data; boundary=") + TervioEnvelope::boundary));
    }
}

void TervioAPI::BuildLoginHeaders(int command, RawHeaderPairList& headers, bool multipart) {
    buildLoginHeadersWith(getToken(), command, headers, multipart);
}

void TervioAPI::buildTervioHeadersWith(const QString& token, qint64 tuid, int command,
                                       RawHeaderPairList& headers, bool multipart) {
    long long localVersion = 0;
    // The receiver writes through a pointer to a local variable, so it has to run before emit
    // returns; a queued connection would write to a dead stack frame. With no receiver connected,
    // "ts" goes out as 0.
    emit getLocalVersion(tuid, &localVersion);
    headers.append(qMakePair(QByteArrayLiteral("tuid"), QByteArray::number(tuid)));
    headers.append(qMakePair(QByteArrayLiteral("accessToken"), token.toLatin1()));
    headers.append(qMakePair(QByteArrayLiteral("t"), QByteArray::number(command)));
    headers.append(qMakePair(QByteArrayLiteral("ts"), QByteArray::number(localVersion)));
    if (multipart) {
        headers.append(
            qMakePair(QByteArrayLiteral("Content-Type"),
                      QByteArrayLiteral("multipart/form-data; boundary=") + TervioEnvelope::boundary));
    }
}

void TervioAPI::BuildTervioHeaders(qint64 tuid, int command, RawHeaderPairList& headers, bool multipart) {
    buildTervioHeadersWith(getToken(), tuid, command, headers, multipart);
}

// Headers are judged in the order received, and the first failure wins. An "e" header always means
// failure, even with the value 0 or unreadable text, which give the unknown-error code. A matching
// "t" doesn't end the search, so a later "e" still counts. With neither header present the result
// is KD_OK.
int TervioEnvelope::ParseTervioSvrHeaders(qint64, const RawHeaderPairList& headers, int command) {
    for (const auto& header : headers) {
        if (header.first == "e") {
            const int e = headerNumber(header.second);  // not a number: 0
            struct Known {
                int e;
                int result;
                const char* name;
            };
            static const Known known[] = {
                {1, KD_API_SERVER_EXCEPTION, "KD_API_SERVER_EXCEPTION"},
                {-80, KD_API_OUT_OF_QUOTA, "KD_API_OUT_OF_QUOTA"},
                {-100, KD_API_CHECK_NEW_VERSION, "KD_API_CHECK_NEW_VERSION"},
                {-120, KD_API_CHUNK_SIZE_ERR, "KD_API_CHUNK_SIZE_ERR"},
                {-130, KD_API_QVS_FAILED, "KD_API_QVS_FAILED"},
                {-200, KD_API_LOGIN_REQUIRED, "KD_API_LOGIN_REQUIRED"},
                {-300, KD_API_REJECTED_NEED_UPDATE, "KD_API_REJECTED_NEED_UPDATE"},
                {-500, KD_API_ILLEGAL_GROUP_OPERATION, "KD_API_ILLEGAL_GROUP_OPERATION"},
                {-600, KD_API_USER_NOT_EXIST, "KD_API_USER_NOT_EXIST"},
            };
            for (const Known& k : known) {
                if (k.e == e) {
                    logError(QString::fromUtf8("解析服务端API头域时返回") + QLatin1String(k.name));
                    return k.result;
                }
            }
            logError(QString::fromUtf8("服务器端API头域返回") + QString::number(e));
            return KD_API_UNKNOWN_SERVER_ERROR;
        }
        if (header.first == "t") {
            const int t = headerNumber(header.second);
            // The lookup leaves this untouched for a command without a table row, so a reply to
            // such a command that carries an ordinary "t" is reported as a mismatch. For command
            // 10 the reply must say 20.
            int expected = -1;
            getRspCommmand(command, expected);
            if (t != expected) {
                logError(QString::fromUtf8("解析服务端API头域时返回KD_API_COMMAND_MISMATCH"));
                return KD_API_COMMAND_MISMATCH;
            }
        }
    }
    return KD_OK;
}

// Writes the response only when the command is found, so the caller must preset it. The pairs
// follow no single formula (1 gives 2, 710 gives 810, 28000 gives 29000), hence a new command
// needs its own row.
void TervioEnvelope::getRspCommmand(const int& command, int& response) {
    static const QMap<int, int> table = {
        {1, 2},       {3, 4},       {5, 6},       {10, 20},       {50, 60},       {100, 200},
        {300, 400},   {500, 600},   {700, 800},   {710, 810},     {1000, 1100},   {1200, 1300},
        {1600, 1700}, {1800, 1900}, {3000, 3100}, {3200, 3300},   {3400, 3500},   {4000, 4100},
        {8000, 8100}, {9200, 9300}, {9800, 9900}, {14000, 15000}, {28000, 29000},
    };
    const auto it = table.constFind(command);
    if (it != table.constEnd()) {
        response = it.value();
    }
}
