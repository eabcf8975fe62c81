#pragma once

// What every libcurl request of the API client has in common, whatever drives it (the chunk
// transport's multi handles, the blocking commands' easy handle): where it goes (the URL, Qt's
// application proxy, never the environment's proxy variables), whom it trusts (the system's
// authorities plus the configured extra CA, peer and host verified), low-delay connections, HTTP/1.1
// only, and requests that carry the caller's headers and none of libcurl's own.

#include <curl/curl.h>

#include <QByteArray>
#include <QUrl>

#include "kdtvsdk/HttpBase.h"

namespace kdcurl {

// Where a request goes and whom it trusts; the easy handle points into it, so it outlives the
// transfer.
struct Target {
    QByteArray url;
    // Neither http nor https (a relative address included): the request is not sent.
    bool unsupportedScheme = false;
    QByteArray proxy;  // "" for a direct connection
    QByteArray proxyUser;
    QByteArray proxyPassword;
    QByteArray extraCa;  // PEM, empty without any
};

// The target of |url| under the settings in force now.
Target targetOf(const QUrl& url);

// |headers| in list order (an empty value sent as an empty header), the form content type when
// |addFormType| and the headers name none, and none of libcurl's own headers ("Expect",
// "Accept", "Proxy-Connection"). Free with curl_slist_free_all.
curl_slist* headerListOf(const RawHeaderPairList& headers, bool addFormType);

// Sets the URL, proxy, verification and connection options of |target| on |easy|.
void setTarget(CURL* easy, const Target& target);

// A steady clock in milliseconds, for the time-outs that count how long a line stayed quiet.
int64_t steadyMs();

// Notes the bytes a transfer has moved so far (down and up, from libcurl's progress callback):
// when they changed, the transfer was active now.
void noteMoved(curl_off_t moved, curl_off_t& lastMoved, int64_t& lastActivityMs);

// Takes one header line of a reply, as libcurl hands it over: a status line starts the headers
// anew (after an interim response only the final one's count); a field is appended to |headers|.
void takeHeaderLine(RawHeaderPairList& headers, const char* data, size_t size);

}  // namespace kdcurl
