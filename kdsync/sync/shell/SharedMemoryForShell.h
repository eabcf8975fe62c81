#pragma once

// The block that tells the file-manager extension who is logged in, where the sync root is, and
// (through two counters) when its cached item states and its team-folder list went stale.
// 552 bytes, little-endian:
//   0    rootDir      528 bytes: 261 UTF-16 units written (text, then NULs), last 6 bytes 0
//   528  userID       int64
//   536  actionStamp  int64, raised whenever sync states in the database may have changed
//   544  groupStamp   int64, raised whenever the team spaces or a team folder's name changed
// The block lives in POSIX shared memory under a per-user name, mode 0600.

#include <QtGlobal>
#include <atomic>
#include <cstddef>
#include <string>

#include "kdsync/kdsync_global.h"
#include "platform/base/SharedMemory.h"

// Layout of the block.
struct ShellSMPartition {
    char16_t rootDir[264];
    qint64 userID;
    qint64 actionStamp;
    qint64 groupStamp;
};
static_assert(sizeof(ShellSMPartition) == 552, "the shell block is 552 bytes");
static_assert(offsetof(ShellSMPartition, userID) == 528, "userID at 528");
static_assert(offsetof(ShellSMPartition, actionStamp) == 536, "actionStamp at 536");
static_assert(offsetof(ShellSMPartition, groupStamp) == 544, "groupStamp at 544");

// The name of the shell block.
struct ShellSMTag {
    static constexpr const char* baseName() { return "TervioShellSharedMemoryObject"; }
};

// One named block of the layout |Partition|, its name fixed by |Tag|, made per user.
template <class Partition, class Tag>
class SharedMemManager {
public:
    SharedMemManager() : m_name(kdshm::userObjectName(Tag::baseName())) {}

    bool create() { return m_region.create(m_name, sizeof(Partition)); }
    bool openReadOnly() { return m_region.openReadOnly(m_name, sizeof(Partition)); }
    void close() { m_region.close(true); }
    bool isOpen() const { return m_region.isOpen(); }
    bool write(size_t offset, const void* data, size_t length) {
        return m_region.write(offset, data, length);
    }
    bool read(size_t offset, void* data, size_t length) const { return m_region.read(offset, data, length); }

    const std::string& name() const { return m_name; }
    // Another name (tests; only while closed).
    void setName(const std::string& name) { m_name = name; }

private:
    std::string m_name;
    kdshm::SharedMemoryRegion m_region;
};

class KDSYNC_EXPORT SharedMemoryForShell {
public:
    // Root field: 261 units are written; the field holds 264.
    static constexpr unsigned kRootUnits = 261;

    // Creates (or, when this user's block exists, opens) the block and writes both stamps as 0.
    // A block already held stays.
    static bool create();
    static void close();
    static bool isOpen();
    // Writes |length| + 1 units of |root| at offset 0 (the text, then NULs; a longer text is cut
    // without a NUL). False when |length| + 1 > 261 or nothing can be written.
    static bool setRootDir(const std::wstring& root, unsigned length);
    static bool setUserID(const qint64& userId);
    static bool setActionStamp(const qint64& stamp);
    static bool setGroupStamp(const qint64& stamp);
    // Raise the stamp by one (atomically) and write it.
    static bool updateActionStamp();
    static bool updateGroupStamp();

    static qint64 currentActionStamp() { return m_curActionStamp.load(); }
    static qint64 currentGroupStamp() { return m_curGroupStamp.load(); }

    // The block's name; another one for tests (only while closed).
    static std::string objectName();
    static void setObjectName(const std::string& name);

private:
    static bool writeInt64(size_t offset, qint64 value);
    static bool writeInt64Locked(size_t offset, qint64 value);

    static SharedMemManager<ShellSMPartition, ShellSMTag> m_impl;
    static std::atomic<qint64> m_curActionStamp;
    static std::atomic<qint64> m_curGroupStamp;
};
