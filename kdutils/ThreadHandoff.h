#pragma once

// Calls handed from one thread to another through Qt's event queues, in a form that
// ThreadSanitizer can follow.
//
// Qt is not built with ThreadSanitizer: the locks of its event queues and semaphores are invisible
// to it, so what one thread writes before posting a call and the receiving thread reads would look
// like a race. The calls below mark those edges themselves (nothing in other builds).

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kdthread {

// Everything this thread wrote before handOff(token) is seen by a thread after its takeOver(token).
inline void handOff(const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#else
    (void)token;
#endif
}

inline void takeOver(const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#else
    (void)token;
#endif
}

// std::condition_variable's waits are compiled into the C++ library, which is not built with
// ThreadSanitizer either: the mutex they take again on waking is invisible to it. These waits take
// over from every earlier unlock of the mutex after each wake, before |ready| reads the state.
template <typename Ready>
void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
        cv.wait(lock);
        takeOver(lock.mutex());
    }
}

// The same with a time limit; false when |ready| is still false at its end.
template <typename Rep, typename Period, typename Ready>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             const std::chrono::duration<Rep, Period>& limit, Ready ready) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        const std::cv_status status = cv.wait_until(lock, end);
        takeOver(lock.mutex());
        if (status == std::cv_status::timeout) {
            return ready();
        }
    }
    return true;
}

// A callable carried through Qt's queue. Qt builds the queued call object (and moves this into it)
// before it posts it, so every construction hands off at its own address as its last step, and the
// receiving side takes over at that address before it touches the callable.
template <typename Fn>
class Handed {
public:
    explicit Handed(Fn fn) : m_fn(std::move(fn)) { handOff(this); }
    Handed(Handed&& other) noexcept : m_fn(std::move(other.m_fn)) { handOff(this); }
    Handed(const Handed& other) : m_fn(other.m_fn) { handOff(this); }
    Handed& operator=(const Handed&) = delete;
    Handed& operator=(Handed&&) = delete;
    ~Handed() { takeOver(this); }

    void operator()() {
        takeOver(this);
        m_fn();
        // Qt may drop its last reference to the call, and so destroy this, in the posting thread.
        handOff(this);
    }

private:
    Fn m_fn;
};

// A one-time event that other threads wait for.
class Completion {
public:
    void finish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_changed.notify_all();
    }
    // The same, waking the waiters after the lock is released, so that a woken waiter does not
    // sleep again on the lock the finishing thread still holds. Only for a completion that outlives
    // this call whatever its waiters do (one owned through a shared pointer that the finishing
    // side holds as well): a waiter may return, and free what it owns, before the wake-up is made.
    void finishHeld() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        kdthread::wait(m_changed, lock, [this]() { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
};

// Queues |fn| into the thread of |context|; |fn| sees what the caller wrote before. Dropped unrun
// when |context| goes away first.
template <typename Fn>
bool post(QObject* context, Fn fn) {
    return QMetaObject::invokeMethod(context, Handed<Fn>(std::move(fn)), Qt::QueuedConnection);
}

// Runs |fn| in the thread of |context| and waits until it has run, or until the queued call was
// dropped unrun (its thread ended); directly when the caller is that thread. The thread of
// |context| must run an event loop.
template <typename Fn>
void runAndWait(QObject* context, Fn fn) {
    if (context->thread() == QThread::currentThread()) {
        fn();
        return;
    }
    auto done = std::make_shared<Completion>();
    {
        // Finishes when the last copy of the queued call is gone: after it ran, or dropped.
        std::shared_ptr<void> finisher(nullptr, [done](void*) { done->finishHeld(); });
        post(context, [&fn, finisher]() { fn(); });
    }
    done->wait();
}

}  // namespace kdthread
