#pragma once

#include <QObject>
#include <boost/shared_ptr.hpp>

#include "kdtransfer/SocketHook.h"
#include "kdtransfer/kdtransfer_global.h"

// Limits the upload and download speed of the whole process.
//
// Installing a direction routes every TCP send (or receive) of the process through that
// direction's throttle (see SocketHook.h): a call moves at most a tenth of a second's worth of
// the maximum, and the calling thread is held back after it until the bytes it moved fit the
// maximum in bytes per second. Only the calling thread waits. The
// windows and measured speeds are process-wide and survive install and remove.
//
// Used by the application core (install after login, remove at log-off) and the preferences
// dialog, from the GUI thread: getInstance, wsaSendHook, wsaRecvHook, setMaxSendspeed(KB/s << 10),
// setMaxRecvspeed(KB/s << 10) to switch on or change; getInstance, recoverwsaSend,
// recoverwsaRecv to switch off.
class KDTRANSFER_EXPORT kdlimitspeed : public QObject {
    Q_OBJECT
public:
    explicit kdlimitspeed(QObject* parent = nullptr);
    ~kdlimitspeed() override;

    // Install the send / receive throttling; a second install changes nothing.
    void wsaSendHook();
    void wsaRecvHook();
    // Remove it; removing what is not installed does nothing.
    void recoverwsaSend();
    void recoverwsaRecv();

    // Maxima in bytes per second; 0 or below means no limit.
    void setMaxSendspeed(int bytesPerSecond);
    void setMaxRecvspeed(int bytesPerSecond);

    // Speed of the last throttled window, KB/s.
    static float getCurSendSpeed();
    static float getCurRecvSpeed();

    // Bytes counted by the send / receive throttle since the process started.
    static quint64 getThrottledSendBytes();
    static quint64 getThrottledRecvBytes();

    bool isSendHooked() const { return m_sendHook.isInstalled(); }
    bool isRecvHooked() const { return m_recvHook.isInstalled(); }

private:
    CApiHook m_sendHook;
    CApiHook m_recvHook;
};

// The process-wide holder of the one kdlimitspeed.
class KDTRANSFER_EXPORT kdlimitspeed_wrapper {
public:
    // Creates the limiter on the first call; it lives until the library is unloaded.
    static kdlimitspeed* getInstance();

private:
    static boost::shared_ptr<kdlimitspeed> m_spSpeedInstance;
};
