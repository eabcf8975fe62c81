#include "platform/base/SignalStack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <QThread>
#include <QVariant>
#include <algorithm>
#include <csignal>

namespace kdsys {

namespace {

// Room for the crash handler: its report text, the stack walk and the module look-ups.
constexpr size_t kStackSize = 128 * 1024;

// The alternate stack of one thread, with a guard page below it so that an overflow of the
// handler itself faults instead of writing over other memory.
class ThreadSignalStack {
public:
    ThreadSignalStack() = default;
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    ~ThreadSignalStack() {
        if (!m_mapping) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_mapping, m_mappingSize);
    }

    bool ensure() {
        if (m_mapping) {
            return true;
        }
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
            return true;
        }
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t size = std::max<size_t>(kStackSize, static_cast<size_t>(SIGSTKSZ));
        const size_t usable = (size + page - 1) / page * page;
        void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            return false;
        }
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(mapping) + page;
        ss.ss_size = usable;
        ss.ss_flags = 0;
        if (::mprotect(mapping, page, PROT_NONE) != 0 || ::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(mapping, usable + page);
            return false;
        }
        m_mapping = mapping;
        m_mappingSize = usable + page;
        return true;
    }

private:
    void* m_mapping = nullptr;
    size_t m_mappingSize = 0;
};

thread_local ThreadSignalStack t_signalStack;

}  // namespace

bool ensureSignalStack() {
    return t_signalStack.ensure();
}

void giveSignalStack(QThread& thread) {
    // Once per thread object, however often it is started again.
    static const char* const kGiven = "kdSignalStackGiven";
    if (thread.property(kGiven).toBool()) {
        return;
    }
    thread.setProperty(kGiven, true);
    // A functor without a context object runs in the emitting thread: the new thread, before its
    // run() starts.
    QObject::connect(&thread, &QThread::started, []() { ensureSignalStack(); });
}

}  // namespace kdsys
