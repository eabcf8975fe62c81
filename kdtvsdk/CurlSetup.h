#pragma once

// What every libcurl request of the API client has in common, whatever drives it (the chunk
// transport's multi handles, the blocking commands' easy handle): where it goes (the URL, Qt's
// application proxy, never the environment's proxy variables), whom it trusts (the system's
// authorities plus the configured extra CA, peer and host verified), low-delay connections, HTTP/1.1
// only, and requests that carry the caller's headers and none of libcurl's own.
//
// A handle is set up once (setFixed) and kept from one request to the next; every request sets
// again everything that belongs to it (setTarget, its header list, body, callbacks and time-outs),
// so that nothing of the last request stays but the handle's buffers and its connection.

#include <curl/curl.h>

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkProxyQuery>
#include <QString>
#include <QUrl>
#include <mutex>
#include <string>
#include <vector>

#include "kdtvsdk/HttpBase.h"

namespace kdcurl {

// Where a request goes and whom it trusts; the easy handle points into it, so it outlives the
// transfer.
struct Target {
    QByteArray url;
    // Neither http nor https (a relative address included): the request is not sent.
    bool unsupportedScheme = false;
    QByteArray proxy;  // "" for a direct connection
    // Percent-encoded, as libcurl takes them (it decodes them before use).
    QByteArray proxyUser;
    QByteArray proxyPassword;
    QByteArray extraCa;  // PEM, empty without any
};

// The targets of the requests of one requester, kept from one request to the next: the address is
// encoded again only when it changed, and the proxy's texts made again only when Qt's answer for
// the address changed (Qt is asked for every request: the user may change the proxy at any
// moment), the extra authorities only when the settings changed. Thread-safe.
class TargetCache {
public:
    // The target of |url| under the settings and the proxy in force now.
    Target of(const QString& url);

private:
    std::mutex m_mutex;
    QString m_url;
    QNetworkProxyQuery m_query;
    QNetworkProxy m_proxy;
    bool m_valid = false;
    int m_caGeneration = -1;
    Target m_target;
};

// The request header lines of one request, made without an allocation per line: the texts lie in
// one buffer and the list's nodes in another, both kept (and reused) until the next build. The
// list stays valid while this object lives and is not built again.
class HeaderLines {
public:
    // |headers| in list order (an empty value sent as an empty header), the form content type when
    // |addFormType| and the headers name none, and none of libcurl's own headers ("Expect",
    // "Accept", "Proxy-Connection").
    void build(const RawHeaderPairList& headers, bool addFormType);
    // The headers as a Qt request built from |headers| carries them (how Qt's network manager sent
    // the blocking commands): a later header of a name (compared without case) replaces an earlier
    // one, in the later one's place, and a null value only removes the name; for a POST the form
    // content type when the caller's headers name none, for a GET no content type at all. Then, as
    // above, none of libcurl's own headers.
    void buildAsQtRequest(const RawHeaderPairList& headers, bool post);
    curl_slist* list() { return m_nodes.empty() ? nullptr : m_nodes.data(); }

private:
    void begin();
    void add(const QByteArray& name, const QByteArray& value);
    void addText(const char* text);
    void finish();

    std::string m_text;
    std::vector<curl_slist> m_nodes;
};

// Sets what every request of a handle has in common (protocols, HTTP/1.1, low delay, verification
// of peer and host against the system's authorities); once, on a new handle.
void setFixed(CURL* easy);

// Sets the URL, proxy and extra authorities of |target| on |easy| (set up with setFixed); replaces
// everything an earlier target set.
void setTarget(CURL* easy, const Target& target);

// Clears what |easy| holds of the request it ran (its header list, body and the callbacks' data),
// which points into that request's memory; the handle keeps its fixed options for the next one.
void forgetRequest(CURL* easy);

// A steady clock in milliseconds, for the time-outs that count how long a line stayed quiet.
int64_t steadyMs();

// Notes the bytes a transfer has moved so far (down and up, from libcurl's progress callback):
// when they changed, the transfer was active now.
void noteMoved(curl_off_t moved, curl_off_t& lastMoved, int64_t& lastActivityMs);

// Takes one header line of a reply, as libcurl hands it over: a status line starts the headers
// anew (after an interim response only the final one's count); a field is appended to |headers|.
void takeHeaderLine(RawHeaderPairList& headers, const char* data, size_t size);

}  // namespace kdcurl
