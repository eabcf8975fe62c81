#include "kdtvsdk/CurlSetup.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <chrono>
#include <mutex>

#include "kdtvsdk/LowDelay.h"
#include "kdtvsdk/TervioSdkSettings.h"

namespace {

// What Qt's manager would use for |url|: the application proxy or the proxy factory's answer,
// never the environment's proxy variables. "" means a direct connection.
void proxyFor(const QUrl& url, QByteArray& proxy, QByteArray& user, QByteArray& password) {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    const QNetworkProxy p = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    const QByteArray hostPort = p.hostName().toUtf8() + ':' + QByteArray::number(p.port());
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
    user = p.user().toUtf8();
    password = p.password().toUtf8();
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

Target targetOf(const QUrl& url) {
    Target t;
    t.url = url.toEncoded();
    t.unsupportedScheme = url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https");
    proxyFor(url, t.proxy, t.proxyUser, t.proxyPassword);
    t.extraCa = extraCaPem();
    return t;
}

curl_slist* headerListOf(const RawHeaderPairList& headers, bool addFormType) {
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& header : headers) {
        const QByteArray line =
            header.second.isEmpty() ? header.first + ';' : header.first + ": " + header.second;
        list = curl_slist_append(list, line.constData());
        hasContentType = hasContentType || header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    }
    if (addFormType && !hasContentType) {
        list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
    }
    // The body goes out at once, without waiting for an interim answer.
    list = curl_slist_append(list, "Expect:");
    // The request carries the caller's headers only, none of libcurl's own: neither its
    // "Accept: */*" nor, through an HTTP proxy, its "Proxy-Connection: Keep-Alive". Host and
    // Content-Length frame the request.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Proxy-Connection:");
    return list;
}

void setTarget(CURL* e, const Target& t) {
    curl_easy_setopt(e, CURLOPT_URL, t.url.constData());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocketMade);
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.constData());
    if (!t.proxy.isEmpty() && !t.proxyUser.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, t.proxyUser.constData());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, t.proxyPassword.constData());
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's authorities from its hashed folder, looked up as needed (as Qt does) rather
    // than the whole bundle parsed for every connection; the extra ones as a blob. Connections
    // are only reused under the same blob, so a change of the extra CA never meets an old one.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    if (!t.extraCa.isEmpty()) {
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
    const QByteArray line = QByteArray(data, int(size)).trimmed();
    if (line.startsWith("HTTP/")) {
        headers.clear();
    } else if (const int colon = line.indexOf(':'); colon > 0) {
        headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    }
}

}  // namespace kdcurl
