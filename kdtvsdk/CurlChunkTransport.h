#pragma once

// The chunk requests (upload, command 300; download, command 1200) over libcurl.
//
// Qt's network manager moves a chunk through several buffers and a thread hop per piece; libcurl
// sends the body straight from the slot buffer and writes the reply straight into it. Two threads
// each run a multi handle, a new request going to the one with fewer requests, with one easy
// handle per request in flight (one per chunk slot), each kept for a later request of its thread
// once its own has ended (reset, so that nothing of the last request stays). The
// contract is HttpBase::asyncPost's: the same trusted authorities (the system's plus the
// configured extra CA), peer and host verification, Qt's application proxy (never the
// environment's proxy variables), the transfer time-out as "no bytes moved for N ms", and the same
// result codes (0, -42 own abort, -43 any other failure, -45 unsupported scheme, -70 reply longer
// than the buffer, -110/-111/-112 for HTTP 400/404/500 with the body delivered). The outcome
// arrives through |callback|->OnCallback(result, context), in the transport thread that ran it; each
// piece of a reply body written into the buffer is reported before through
// |callback|->onBodyWritten (0 when a request starts), so that the requester can work on the bytes
// already there while the rest arrives.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>
#include <memory>

#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/kdtvsdk_global.h"

class KDTVSDK_EXPORT CurlChunkTransport {
public:
    static CurlChunkTransport& instance();

    // Starts an asynchronous POST of |bodySize| bytes at |body| (not copied: they, and everything
    // the pointers designate, must stay valid until the callback). 0 once queued; -43 without a
    // callback after shutdown().
    int post(const QString& url, const RawHeaderPairList& headers, const char* body, qint64 bodySize,
             RawHeaderPairList* replyHeaders, char* buffer, int bufferSize, int* receivedSize,
             HttpCallback* callback, QObject* context, bool progress, bool upload);
    // Aborts the request of (callback, context) in flight; it is called back with -42 before this
    // returns. From a callback (in a transport thread) it waits for the other thread: callbacks of
    // the two threads must not abort at the same time.
    void abort(HttpCallback* callback, QObject* context);
    void abort(HttpCallback* callback, const QVector<QObject*>& contexts);

    // Aborts everything in flight (each is called back with -42) and stops the thread. Later
    // requests fail with -43. Safe to call more than once.
    void shutdown();
    // The instance when one was made, else nullptr.
    static CurlChunkTransport* existing();
    // shutdown() of the instance when one was made.
    static void shutdownInstance();

    ~CurlChunkTransport();
    CurlChunkTransport(const CurlChunkTransport&) = delete;
    CurlChunkTransport& operator=(const CurlChunkTransport&) = delete;

private:
    CurlChunkTransport();
    struct Private;
    std::unique_ptr<Private> d;
};
