#pragma once

// The MD5 check of a downloaded chunk, taken while the chunk arrives: the transport reports every
// piece it has written into the slot's buffer (written), and pieces of kStep bytes and more are
// digested on a pool thread at once, so that when the request has ended only the last piece is
// left. The check itself (check) compares the digest of exactly the chunk's bytes in the buffer
// with the expected one, as a digest taken after the end would: when the bytes digested on the
// way are not exactly those (no pieces were reported, the reply began again, its length differs),
// the whole chunk is digested again from the buffer.
//
// Threads: begin, check and stop in the owner's thread; written in the transport's thread. Digest
// work runs on the pool given to begin, one task at a time per object; stop waits for it.

#include <QByteArray>
#include <QThreadPool>
#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "kdtransfer/kdtransfer_global.h"
#include "kdutils/Md5Hash.h"

class KDTRANSFER_EXPORT ChunkDigest {
public:
    // Bytes waiting before a pool task digests them.
    static constexpr qint64 kStep = 256 * 1024;

    ChunkDigest();
    // Waits for digest work still running (stop).
    ~ChunkDigest();
    ChunkDigest(const ChunkDigest&) = delete;
    ChunkDigest& operator=(const ChunkDigest&) = delete;

    // A reply body will be written from the start of |buffer|, which stays valid until the check's
    // result came or stop returned; its pieces are digested on |pool|. Waits for earlier work.
    void begin(const char* buffer, QThreadPool* pool);
    // The first |received| bytes of the body lie in the buffer; 0 (or fewer than before) when the
    // body begins again. Nothing between begin and stop, or after check.
    void written(qint64 received);
    // The request has ended with a chunk of |size| bytes at |buffer|: on |pool|, compares the MD5
    // of those bytes with |expected| (hexadecimal digits, either case) and calls |done| with the
    // outcome (on the pool thread). Without a begin for this buffer the whole chunk is digested.
    void check(const char* buffer, QThreadPool* pool, qint64 size, const QByteArray& expected,
               std::function<void(bool same)> done);
    // Ends the body: waits until no digest work of this object runs; a check whose result has not
    // been handed over is dropped.
    void stop();
    // Bytes of the current body digested so far (for tests and logs).
    qint64 digested();

private:
    // The pool task: digests what has arrived and, once checked, hands the result over.
    void work();
    void startWork(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    const char* m_buffer = nullptr;
    QThreadPool* m_pool = nullptr;
    bool m_active = false;    // between begin and stop or the check's result
    bool m_busy = false;      // a pool task is queued or running
    bool m_checking = false;  // check was called
    qint64 m_received = 0;    // bytes reported as written
    qint64 m_digested = 0;    // bytes fed to m_md5 (always from the start of the buffer)
    qint64 m_size = 0;
    QByteArray m_expected;
    std::function<void(bool)> m_done;
    Md5Digest m_md5;
};
