#pragma once

// The MD5 check of a downloaded chunk, taken while the chunk arrives: the transport reports every
// piece it has written into the slot's buffer (written), and once kStep bytes wait they are
// digested on a pool thread, so that when the request has ended only the last piece is left. The
// digests of all the chunks arriving at once are taken side by side by the same pool task
// (ChunkDigestLanes), several messages per core. The check itself (check) compares the digest of
// exactly the chunk's bytes in the buffer with the expected one, as a digest taken after the end
// would: when the bytes digested on the way are not exactly those (no pieces were reported, the
// reply began again, its length differs), the whole chunk is digested again from the buffer.
//
// Threads: begin, check and stop in the owner's thread; written in the transport's thread. Digest
// work runs on the lanes' pool; stop waits for it.

#include <QByteArray>
#include <QThreadPool>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "kdtransfer/internal/Md5Lanes.h"
#include "kdtransfer/kdtransfer_global.h"

class ChunkDigest;

// The pool tasks that digest the waiting pieces of several chunks side by side; its destruction
// waits for them to end.
class KDTRANSFER_EXPORT ChunkDigestLanes {
public:
    explicit ChunkDigestLanes(QThreadPool* pool);
    ~ChunkDigestLanes();
    ChunkDigestLanes(const ChunkDigestLanes&) = delete;
    ChunkDigestLanes& operator=(const ChunkDigestLanes&) = delete;

    QThreadPool* pool() const { return m_pool; }
    // Waits until no task runs: every digest handed over is finished or let go of, and its check's
    // result given. The pool's threads stay for the next chunks (QThreadPool::waitForDone would end
    // them, and the next chunk would start a thread again).
    void waitIdle();

private:
    friend class ChunkDigest;
    // One task: the digests that wait fill its lanes (a second task would split them); the short
    // rounds keep a check from waiting long.
    static constexpr int kMaxTasks = 1;
    // Blocks of a round at the most (128 KiB a lane), so that digests that begin waiting join soon.
    static constexpr size_t kRoundBlocks = 2048;

    // |digest| has work and is marked busy; a task takes it.
    void add(ChunkDigest* digest);
    void work();

    QThreadPool* m_pool;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::deque<ChunkDigest*> m_waiting;
    int m_tasks = 0;
};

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
    // result came or stop returned; its pieces are digested by |lanes|. Waits for earlier work.
    void begin(const char* buffer, ChunkDigestLanes* lanes);
    // The first |received| bytes of the body lie in the buffer; 0 (or fewer than before) when the
    // body begins again. Nothing between begin and stop, or after check.
    void written(qint64 received);
    // The request has ended with a chunk of |size| bytes at |buffer|: by |lanes|, compares the MD5
    // of those bytes with |expected| (hexadecimal digits, either case) and calls |done| with the
    // outcome (on a pool thread). Without a begin for this buffer the whole chunk is digested.
    void check(const char* buffer, ChunkDigestLanes* lanes, qint64 size, const QByteArray& expected,
               std::function<void(bool same)> done);
    // Ends the body: waits until no digest work of this object runs; a check whose result has not
    // been handed over is dropped.
    void stop();
    // Bytes of the current body digested so far (for tests and logs).
    qint64 digested();

private:
    friend class ChunkDigestLanes;

    // The work of a lanes task that holds this digest (m_busy): whole blocks ready to be digested,
    // at dataAt() into state().
    size_t readyBlocks();
    const unsigned char* dataAt() const;
    kdmd5::State* state() { return &m_state; }
    // |count| blocks were digested; a check is ended when its blocks are. False when the task lets
    // go of this digest (nothing more to do now; busy no longer).
    bool digestedBlocks(size_t count);
    void restart(const char* buffer, ChunkDigestLanes* lanes);
    void release(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    const char* m_buffer = nullptr;
    ChunkDigestLanes* m_lanes = nullptr;
    bool m_active = false;    // between begin and stop or the check's result
    bool m_busy = false;      // held by a lanes task (queued or running)
    bool m_checking = false;  // check was called
    qint64 m_received = 0;    // bytes reported as written
    qint64 m_digested = 0;    // bytes in m_state (whole blocks from the start of the buffer)
    qint64 m_size = 0;
    QByteArray m_expected;
    std::function<void(bool)> m_done;
    kdmd5::State m_state;
};
