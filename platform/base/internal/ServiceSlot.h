#pragma once

// The process-wide instance of a platform service: the one a test (or the program) installed, or
// else a default of type Default made on first use. An installed object stays owned by its
// installer and must outlive its use; installing null restores the default.

#include <atomic>

namespace kdplatform {

template <typename Interface, typename Default>
class ServiceSlot {
public:
    Interface* get() {
        Interface* installed = m_installed.load();
        if (installed)
            return installed;
        static Default fallback;
        return &fallback;
    }
    void set(Interface* service) { m_installed.store(service); }

private:
    std::atomic<Interface*> m_installed{nullptr};
};

}  // namespace kdplatform
