/*
 * Forwards the limiter's calls to kdsockethook, which keeps sending and receiving apart.
 * Installing and removing go through this object's two hooks, while maxima, speeds and byte counts
 * go straight to kdsockethook by direction, so setting a maximum neither needs nor installs a
 * hook.
 */
#include "kdtransfer/kdlimitspeed.h"

#include <atomic>
#include <mutex>

#include "kdtransfer/SpeedThrottle.h"
#include "platform/log/kdLog.h"

namespace {

void warnWhenNotInterposed() {
    // The exchange lets one caller through per process, whichever direction or thread comes first.
    // The flag stays unset while the functions are interposed.
    static std::atomic<bool> warned{false};
    if (kdsockethook::isInterposed() || warned.exchange(true))
        return;
    kdLog::log("kdtransfer", kdLog::KD_ERROR, "%s%s%-40s", "", "",
               "speed limit has no effect: socket functions are not interposed");
}

}  // namespace

kdlimitspeed::kdlimitspeed(QObject* parent)
    : QObject(parent), m_sendHook(kdsockethook::Send), m_recvHook(kdsockethook::Receive) {}

kdlimitspeed::~kdlimitspeed() {
    recoverwsaSend();
    recoverwsaRecv();
}

void kdlimitspeed::wsaSendHook() {
    if (m_sendHook.installHook())
        warnWhenNotInterposed();
}

void kdlimitspeed::wsaRecvHook() {
    if (m_recvHook.installHook())
        warnWhenNotInterposed();
}

void kdlimitspeed::recoverwsaSend() {
    m_sendHook.removeHook();
}

void kdlimitspeed::recoverwsaRecv() {
    m_recvHook.removeHook();
}

void kdlimitspeed::setMaxSendspeed(int bytesPerSecond) {
    kdsockethook::setMaxSpeed(kdsockethook::Send, bytesPerSecond);
}

void kdlimitspeed::setMaxRecvspeed(int bytesPerSecond) {
    kdsockethook::setMaxSpeed(kdsockethook::Receive, bytesPerSecond);
}

float kdlimitspeed::getCurSendSpeed() {
    return kdsockethook::throttle(kdsockethook::Send).speedKBps();
}

float kdlimitspeed::getCurRecvSpeed() {
    return kdsockethook::throttle(kdsockethook::Receive).speedKBps();
}

quint64 kdlimitspeed::getThrottledSendBytes() {
    return kdsockethook::throttle(kdsockethook::Send).totalBytes();
}

quint64 kdlimitspeed::getThrottledRecvBytes() {
    return kdsockethook::throttle(kdsockethook::Receive).totalBytes();
}

boost::shared_ptr<kdlimitspeed> kdlimitspeed_wrapper::m_spSpeedInstance;

kdlimitspeed* kdlimitspeed_wrapper::getInstance() {
    static std::mutex m_mutex;
    // Without the lock, two threads making the first call could each create a limiter. It covers
    // creation only; the returned pointer stays owned by m_spSpeedInstance, so callers must not
    // delete it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_spSpeedInstance)
        m_spSpeedInstance.reset(new kdlimitspeed());
    return m_spSpeedInstance.get();
}
