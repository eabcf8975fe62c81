/*
 * Turns off Nagle's algorithm on TCP sockets, either directly for a given descriptor or by
 * rerouting the socket calls of Qt's network library. The rerouting runs once per process: a walk
 * over the loaded objects finds the library, its import slots are overwritten, and a shared search
 * record carries the outcome back to the caller. From then on each socket call made through those
 * slots lands in the replacement function, which makes the socket and sets the option before Qt
 * sees it.
 */
#include "kdtvsdk/LowDelay.h"

#include <elf.h>
#include <link.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/log/kdLog.h"

namespace kdlowdelay {

namespace {

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_AARCH64_GLOB_DAT;
#endif

// The part of a library's name that marks Qt's network library.
constexpr char kQtNetwork[] = "libQt5Network.so";

// What Qt's network library calls in place of the C library's socket.
int lowDelaySocket(int domain, int type, int protocol) {
    // This call goes through the import of the object holding this code, not through the patched
    // slots, so it does not come back here.
    const int fd = ::socket(domain, type, protocol);
    // The low four bits hold the socket type; flags such as SOCK_CLOEXEC lie above them.
    // SOCK_STREAM | SOCK_CLOEXEC is 0x80001, and masked it is 1, SOCK_STREAM again.
    if (fd >= 0 && (domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM &&
        (protocol == 0 || protocol == IPPROTO_TCP)) {
        // Setting the option or logging its refusal may change errno; the caller must find it as
        // socket left it.
        const int savedErrno = errno;
        setOn(fd);
        errno = savedErrno;
    }
    return fd;
}

#if defined(__x86_64__) || defined(__aarch64__)

// Carries the outcome out of the C callback. |failure| points at string literals, so nobody frees
// it; it can be set while |slotsSet| is above 0, as slots already changed stay changed.
struct Search {
    bool libraryFound = false;
    int slotsSet = 0;
    const char* failure = nullptr;
};

// Points every import slot of `socket` in the object |info| at lowDelaySocket.
void patchObject(const dl_phdr_info* info, Search& search) {
    const ElfW(Addr) base = info->dlpi_addr;
    const ElfW(Dyn)* dynamic = nullptr;
    ElfW(Addr) relroStart = 0;
    ElfW(Addr) relroEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
        } else if (ph.p_type == PT_GNU_RELRO) {
            relroStart = base + ph.p_vaddr;
            relroEnd = relroStart + ph.p_memsz;
        }
    }
    if (!dynamic) {
        search.failure = "Qt's network library has no dynamic section";
        return;
    }
    // The loader has made these addresses absolute; an offset still below the base is not.
    auto absolute = [base](ElfW(Addr) p) { return p < base ? p + base : p; };
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    // Index 0 is the table of the PLT, index 1 the general one; a `socket` import may sit in
    // either. Sizes are in bytes.
    const ElfW(Rela) * relocations[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    bool pltIsRela = true;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB:
                symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(d->d_un.d_ptr));
                break;
            case DT_STRTAB:
                names = reinterpret_cast<const char*>(absolute(d->d_un.d_ptr));
                break;
            case DT_JMPREL:
                relocations[0] = reinterpret_cast<const ElfW(Rela)*>(absolute(d->d_un.d_ptr));
                break;
            case DT_PLTRELSZ:
                sizes[0] = d->d_un.d_val;
                break;
            case DT_PLTREL:
                pltIsRela = d->d_un.d_val == DT_RELA;
                break;
            case DT_RELA:
                relocations[1] = reinterpret_cast<const ElfW(Rela)*>(absolute(d->d_un.d_ptr));
                break;
            case DT_RELASZ:
                sizes[1] = d->d_un.d_val;
                break;
            default:
                break;
        }
    }
    // The loop below steps in Rela entries; a PLT table of the shorter Rel entries would be
    // misread.
    if (!symbols || !names || !pltIsRela) {
        search.failure = "the import table of Qt's network library is not readable";
        return;
    }
    // The loader makes the pages of the RELRO segment read-only, down to its last whole page.
    const ElfW(Addr) page = ElfW(Addr)(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, a segment from 0x3d80 to 0x4e00 gives the range 0x3000 to 0x4000: a
    // slot at 0x3f10 must be unlocked first, one at 0x4f10 is writable already. Without a RELRO
    // segment both ends are 0 and no slot counts as locked.
    const ElfW(Addr) lockedStart = relroStart & ~(page - 1);
    const ElfW(Addr) lockedEnd = relroEnd & ~(page - 1);
    for (int t = 0; t < 2; ++t) {
        if (!relocations[t]) {
            continue;
        }
        const size_t count = sizes[t] / sizeof(ElfW(Rela));
        for (size_t i = 0; i < count; ++i) {
            const ElfW(Rela)& r = relocations[t][i];
            const unsigned type = ELF64_R_TYPE(r.r_info);
            if (type != kJumpSlot && type != kGlobDat) {
                continue;
            }
            // The whole name must match, so `socketpair` is passed over.
            if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, "socket") != 0) {
                continue;
            }
            auto* slot = reinterpret_cast<void**>(base + r.r_offset);
            const ElfW(Addr) slotPage = ElfW(Addr)(slot) & ~(page - 1);
            const bool locked = slotPage >= lockedStart && slotPage < lockedEnd;
            if (locked && ::mprotect(reinterpret_cast<void*>(slotPage), page, PROT_READ | PROT_WRITE) != 0) {
                search.failure = "the import table of Qt's network library cannot be written";
                return;
            }
            // Another thread may be calling through this slot; an atomic store lets it see the old
            // or the new address, never a mixture.
            __atomic_store_n(slot, reinterpret_cast<void*>(&lowDelaySocket), __ATOMIC_SEQ_CST);
            if (locked) {
                ::mprotect(reinterpret_cast<void*>(slotPage), page, PROT_READ);
            }
            if (__atomic_load_n(slot, __ATOMIC_SEQ_CST) != reinterpret_cast<void*>(&lowDelaySocket)) {
                search.failure = "the import table of Qt's network library did not take the change";
                return;
            }
            ++search.slotsSet;
        }
    }
}

// Returning 0 moves the walk on to the next object, 1 ends it. The comparison covers just the
// prefix, without its terminating zero, so "libQt5Network.so.5" matches too.
int visitObject(dl_phdr_info* info, size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    const char* name = info->dlpi_name;
    const char* slash = name ? std::strrchr(name, '/') : nullptr;
    const char* file = slash ? slash + 1 : name;
    if (!file || std::strncmp(file, kQtNetwork, sizeof(kQtNetwork) - 1) != 0) {
        return 0;
    }
    search.libraryFound = true;
    patchObject(info, search);
    return 1;
}

// Returns nullptr on success, otherwise the reason. A failure outranks the slot count, so a table
// changed only in part is reported as failed.
const char* patchQtNetwork() {
    Search search;
    ::dl_iterate_phdr(visitObject, &search);
    if (!search.libraryFound) {
        return "Qt's network library is not loaded";
    }
    if (search.failure) {
        return search.failure;
    }
    return search.slotsSet > 0 ? nullptr : "Qt's network library does not import socket";
}

#else

// Without known relocation types nothing is patched; setOn still works here.
const char* patchQtNetwork() {
    return "not made on this processor";
}

#endif

}  // namespace

bool setOn(int fd) {
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0) {
        return true;
    }
    static std::atomic<bool> logged{false};
    // The exchange returns false to one thread only, so concurrent refusals give one log line.
    if (!logged.exchange(true)) {
        kdLog::log("kdtvsdk", kdLog::KD_ERROR, "%s%s%-40s%s", "", "",
                   "a connection keeps Nagle's algorithm: TCP_NODELAY refused: ", std::strerror(errno));
    }
    return false;
}

bool enableForQtNetwork(QString* why) {
    static std::once_flag once;
    static const char* failure = nullptr;
    // Concurrent callers wait here until the first has finished, so |failure| is settled when they
    // read it. The first outcome is kept for the process: Qt's network library must be loaded by
    // then, as later calls do not look again.
    std::call_once(once, []() {
        failure = patchQtNetwork();
        if (failure) {
            kdLog::log("kdtvsdk", kdLog::KD_ERROR, "%s%s%-40s%s", "", "",
                       "connections of Qt's network stack keep Nagle's algorithm: ", failure);
        }
    });
    if (why) {
        *why = failure ? QString::fromLatin1(failure) : QString();
    }
    return !failure;
}

}  // namespace kdlowdelay
