#pragma once

// The capture-and-encode worker of screen sharing: grabs the primary screen ten times a second,
// draws the arrow pointer into it, encodes it as H.264 and publishes it to the live-stream server
// over RTSP (TCP interleaved). Its owner moves it into a thread of its own, sets the address and
// the running flag, and triggers start(); clearing the running flag ends the stream (trailer and
// TEARDOWN) from any thread.

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ScreenSource.h"

class kdMediaShowThread : public QObject {
    Q_OBJECT
public:
    // |sources| makes the screen source of each stream (on the worker's thread); the default
    // reads the X11 display.
    explicit kdMediaShowThread(ScreenSourceFactory sources = ScreenSourceFactory(),
                               QObject* parent = nullptr);
    ~kdMediaShowThread() override;

    // The address of the next stream (the live-stream push base followed by the stream id).
    void setUrl(const QString& address);
    void setRunning(bool running);
    bool isRunning() const { return m_running; }

    // The message of a stream that could not be opened or broke off.
    static QString failureText();
    // Codes of mediaShowReturnSignal: the stream could not be opened; the screen could no longer be read.
    static constexpr int kOpenFailed = 2;
    static constexpr int kGrabFailed = 3;

    // A worker that lives in |thread|, which is started here; the worker goes when the thread ends.
    static kdMediaShowThread* startInThread(QThread& thread, ScreenSourceFactory sources);
    // Ends the stream of |worker| and its |thread|, waiting at most 10 s (false when it did not end).
    static bool endThread(QThread& thread, kdMediaShowThread* worker);

public slots:
    // Runs one whole stream, from opening the connection to closing it, on the calling thread.
    void start();

signals:
    void mediaTransferStartedSignal();
    void mediaShowReturnSignal(int code, QString message);

private:
    // The open stream: its screen source and its encoder with the RTSP output (the FFmpeg
    // contexts, the frame counter and the picture buffer live in the encoder module).
    struct MediaStreamContext;

    bool openStream(MediaStreamContext& s);
    // Returns false when a grab failed.
    bool captureLoop(MediaStreamContext& s, int framesPerSecond);
    void closeStream(MediaStreamContext& s);
    // Waits until |deadline| or until the running flag is cleared; false when it was cleared.
    bool waitRunning(int64_t deadlineMs);

    ScreenSourceFactory m_sources;
    std::string m_address;  // guarded by m_mutex
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_opening{false};
    std::mutex m_mutex;
    std::condition_variable m_runningChanged;
};
