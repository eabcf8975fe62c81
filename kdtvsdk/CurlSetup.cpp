#include "kdtvsdk/CurlSetup.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <chrono>
#include <cstring>
#include <mutex>

#include "kdtvsdk/LowDelay.h"
#include "kdtvsdk/TervioSdkSettings.h"

namespace {

// The texts libcurl takes for |p|; "" means a direct connection. libcurl URL-decodes the proxy's
// user name and password (CURLOPT_PROXYUSERPWD, and CURLOPT_PROXYUSERNAME/PASSWORD alike), while
// Qt sends them as they stand: both are percent-encoded here, so that a '%' (or ':', '@', ...) in
// them reaches the proxy as the user typed it, the same bytes as on Qt's own requests.
void proxyFor(const QNetworkProxy& p, QByteArray& proxy, QByteArray& user, QByteArray& password) {
    const QByteArray hostPort = p.hostName().toUtf8() + ':' + QByteArray::number(p.port());
    user.clear();
    password.clear();
    switch (p.type()) {
        case QNetworkProxy::HttpProxy:
            proxy = "http://" + hostPort;
            break;
        case QNetworkProxy::Socks5Proxy:
            proxy = "socks5h://" + hostPort;
            break;
        default:
            // No proxy, or a caching proxy, which Qt does not use for a POST.
            proxy = "";
            return;
    }
    user = QUrl::toPercentEncoding(p.user());
    password = QUrl::toPercentEncoding(p.password());
}

// The extra trusted authorities of the settings as one PEM blob (empty without any); made once per
// change of the settings.
QByteArray extraCaPem() {
    static std::mutex mutex;
    static int generation = -1;
    static QByteArray pem;
    std::lock_guard<std::mutex> lock(mutex);
    const int current = tervioSdkSettingsGeneration();
    if (current != generation) {
        generation = current;
        pem.clear();
        for (const QSslCertificate& c : tervioSdkExtraCaCertificates()) {
            pem += c.toPem();
        }
    }
    return pem;
}

// Every connection is a low-delay one, set where libcurl makes the socket.
int onSocketMade(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        kdlowdelay::setOn(fd);
    }
    return CURL_SOCKOPT_OK;
}

}  // namespace

namespace kdcurl {

namespace {

bool isBlank(char c) {
    // What QByteArray::trimmed takes away.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trim(const char*& begin, const char*& end) {
    while (begin < end && isBlank(*begin)) {
        ++begin;
    }
    while (end > begin && isBlank(end[-1])) {
        --end;
    }
}

bool isContentType(const QByteArray& name) {
    return name.compare("Content-Type", Qt::CaseInsensitive) == 0;
}

bool sameProxy(const QNetworkProxy& a, const QNetworkProxy& b) {
    return a.type() == b.type() && a.port() == b.port() && a.hostName() == b.hostName() &&
           a.user() == b.user() && a.password() == b.password();
}

}  // namespace

Target TargetCache::of(const QString& url) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_valid || url != m_url) {
        const QUrl parsed(url);
        m_url = url;
        m_query = QNetworkProxyQuery(parsed);
        m_target.url = parsed.toEncoded();
        m_target.unsupportedScheme =
            parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https");
        m_valid = false;
    }
    // What Qt's manager would use: the application proxy or the proxy factory's answer, never the
    // environment's proxy variables. Asked every time: it may have changed since the last request.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(m_query);
    const QNetworkProxy proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    if (!m_valid || !sameProxy(proxy, m_proxy)) {
        proxyFor(proxy, m_target.proxy, m_target.proxyUser, m_target.proxyPassword);
        m_proxy = proxy;
    }
    const int generation = tervioSdkSettingsGeneration();
    if (!m_valid || generation != m_caGeneration) {
        m_caGeneration = generation;
        m_target.extraCa = extraCaPem();
    }
    m_valid = true;
    return m_target;
}

void HeaderLines::begin() {
    m_text.clear();
    m_nodes.clear();
}

void HeaderLines::add(const QByteArray& name, const QByteArray& value) {
    // The offset of the line, made a pointer once the text is whole (it may move while it grows).
    m_nodes.push_back(curl_slist{reinterpret_cast<char*>(m_text.size()), nullptr});
    m_text.append(name.constData(), size_t(name.size()));
    if (value.isEmpty()) {
        // libcurl's form of a header sent with an empty value.
        m_text.push_back(';');
    } else {
        m_text.append(": ", 2);
        m_text.append(value.constData(), size_t(value.size()));
    }
    m_text.push_back('\0');
}

void HeaderLines::addText(const char* text) {
    m_nodes.push_back(curl_slist{reinterpret_cast<char*>(m_text.size()), nullptr});
    m_text.append(text);
    m_text.push_back('\0');
}

void HeaderLines::finish() {
    // The body goes out at once, without waiting for an interim answer.
    addText("Expect:");
    // The request carries the caller's headers only, none of libcurl's own: neither its
    // "Accept: */*" nor, through an HTTP proxy, its "Proxy-Connection: Keep-Alive". Host and
    // Content-Length frame the request.
    addText("Accept:");
    addText("Proxy-Connection:");
    char* const text = &m_text[0];
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        m_nodes[i].data = text + reinterpret_cast<size_t>(m_nodes[i].data);
        m_nodes[i].next = i + 1 < m_nodes.size() ? &m_nodes[i + 1] : nullptr;
    }
}

void HeaderLines::build(const RawHeaderPairList& headers, bool addFormType) {
    begin();
    bool hasContentType = false;
    for (const auto& header : headers) {
        add(header.first, header.second);
        hasContentType = hasContentType || isContentType(header.first);
    }
    if (addFormType && !hasContentType) {
        addText("Content-Type: application/x-www-form-urlencoded");
    }
    finish();
}

void HeaderLines::buildAsQtRequest(const RawHeaderPairList& headers, bool post) {
    begin();
    bool hasContentType = false;
    const int count = headers.size();
    for (int i = 0; i < count; ++i) {
        const QByteArray& name = headers.at(i).first;
        const bool contentType = isContentType(name);
        hasContentType = hasContentType || contentType;
        bool replacedLater = false;
        for (int j = i + 1; j < count && !replacedLater; ++j) {
            replacedLater = headers.at(j).first.compare(name, Qt::CaseInsensitive) == 0;
        }
        if (replacedLater || headers.at(i).second.isNull() || (contentType && !post)) {
            continue;
        }
        add(name, headers.at(i).second);
    }
    if (post && !hasContentType) {
        addText("Content-Type: application/x-www-form-urlencoded");
    }
    finish();
}

void setFixed(CURL* e) {
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocketMade);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's authorities from its hashed folder, looked up as needed (as Qt does) rather
    // than the whole bundle parsed for every connection; the extra ones as a blob (setTarget).
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
}

void forgetRequest(CURL* e) {
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
}

void setTarget(CURL* e, const Target& t) {
    curl_easy_setopt(e, CURLOPT_URL, t.url.constData());
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.constData());
    // Percent-encoded (proxyFor): libcurl decodes them again.
    const bool credentials = !t.proxy.isEmpty() && !t.proxyUser.isEmpty();
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, credentials ? t.proxyUser.constData() : nullptr);
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, credentials ? t.proxyPassword.constData() : nullptr);
    // Connections are only reused under the same blob, so a change of the extra CA never meets an
    // old one.
    if (t.extraCa.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, nullptr);
    } else {
        curl_blob blob{const_cast<char*>(t.extraCa.constData()), size_t(t.extraCa.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
}

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void noteMoved(curl_off_t moved, curl_off_t& lastMoved, int64_t& lastActivityMs) {
    if (moved != lastMoved) {
        lastMoved = moved;
        lastActivityMs = steadyMs();
    }
}

void takeHeaderLine(RawHeaderPairList& headers, const char* data, size_t size) {
    const char* begin = data;
    const char* end = data + size;
    trim(begin, end);
    if (end - begin >= 5 && std::memcmp(begin, "HTTP/", 5) == 0) {
        headers.clear();
        return;
    }
    const char* colon = static_cast<const char*>(std::memchr(begin, ':', size_t(end - begin)));
    if (!colon || colon == begin) {
        return;
    }
    const char* nameEnd = colon;
    const char* valueBegin = colon + 1;
    trim(begin, nameEnd);
    trim(valueBegin, end);
    headers.append(
        qMakePair(QByteArray(begin, int(nameEnd - begin)), QByteArray(valueBegin, int(end - valueBegin))));
}

}  // namespace kdcurl
