#pragma once

// Disk work of a transfer assistant: one local file at a time, whole-chunk reads and writes
// straight into and out of the chunk slots' buffers, done by one I/O thread that reports the end
// of each operation as a Qt signal.
//
// The requests form one FIFO queue served by the I/O thread with pread/pwrite, so every request
// (in particular a close) is handled after everything queued before it. Each completion carries
// the ticket that the request was made with (the assistant's transfer number), so that a
// completion of an earlier transfer can be recognised and dropped.

#include <QMetaType>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "kdtransfer/kdtransfer_global.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/base/FileHandle.h"

class CChunkTask;
Q_DECLARE_OPAQUE_POINTER(CChunkTask*)
Q_DECLARE_METATYPE(CChunkTask*)

class KDTRANSFER_EXPORT CIOAccessor : public QObject {
    Q_OBJECT
public:
    enum OpenMode { UploadSource = 0, DownloadTarget = 1 };

    CIOAccessor();
    // Leaves the completion loop if it still runs; the owner joins the thread first.
    ~CIOAccessor() override;
    CIOAccessor(const CIOAccessor&) = delete;
    CIOAccessor& operator=(const CIOAccessor&) = delete;

    // Opens the file of a transfer (closing the previous one). Mode 0: the upload source, read
    // only, must exist. Mode 1: the download target, write only, created when missing and cut or
    // extended to |size| before any chunk is written. False when the file cannot be opened or
    // its length cannot be set (the file is then closed), or for another mode.
    bool openFile(const QString& path, int mode, qint64 size);
    // Closes the file after everything queued before has been handled, and waits for it.
    void closeFile();
    // Queues a close; the I/O thread closes the file and releases m_closeSem once.
    void requestClose();
    // Waits for the close that requestClose queued (takes m_closeSem once); afterwards the caller
    // sees everything the I/O thread did before the close.
    void waitClosed();

    // Reads the slot's chunk into its buffer at offset 4096 / writes it from offset 0. The
    // completion is readFinishSignal/writeFinishSignal when exactly the chunk's size was moved,
    // asyncReadErrorSignal otherwise (an error, or a read that met the end of the file).
    bool readChunkAsync(CChunkTask& slot);
    bool writeChunkAsync(CChunkTask& slot);

    // The same with explicit values (|length| bytes at |offset| of the file).
    void submitRead(CChunkTask* slot, char* buffer, qint64 offset, qint64 length, quint64 ticket);
    void submitWrite(CChunkTask* slot, const char* buffer, qint64 offset, qint64 length, quint64 ticket);

    // Ends the completion loop after the requests queued before; later requests are dropped.
    void stopLoop();
    bool isLoopRunning() const;

public slots:
    // The completion loop of the I/O thread; returns when stopLoop() has been handled.
    void start();

signals:
    void readFinishSignal(CChunkTask* slot, quint64 ticket);
    void writeFinishSignal(CChunkTask* slot, quint64 ticket);
    void asyncReadErrorSignal(CChunkTask* slot, quint64 ticket);

private:
    enum Kind { Read = 1, Write = 2, Close = 3, Call = 4, Leave = 5 };
    struct Request {
        Kind kind = Leave;
        CChunkTask* slot = nullptr;
        char* buffer = nullptr;
        qint64 offset = 0;
        qint64 length = 0;
        quint64 ticket = 0;
        std::function<void()> call;
        kdthread::Completion* done = nullptr;
    };

    void post(Request request);
    // Runs |fn| behind everything queued and waits for it: in the I/O thread when it has requests
    // queued or in hand, else here under the queue's lock.
    void runInIoThread(const std::function<void()>& fn);
    void handle(Request& request);
    // Closes the file and releases m_closeSem (in the thread that handles the close).
    void closeAndRelease();

    kdfs::FileHandle m_file;
    QSemaphore m_closeSem;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Request> m_queue;
    bool m_running = false;  // the loop is between its start and its end
    bool m_stopped = false;  // a Leave was queued
    bool m_busy = false;     // the I/O thread handles a request it took from the queue
};
