/*
 * Writes the root path, the user id and two change counters into a memory block shared with the
 * file-manager extension. The setters convert to little-endian and write at the field's offset,
 * with one mutex guarding the handle. The counters live in this process and the block receives
 * copies of them. ShellNotify raises the action stamp while holding its own lock, so code under
 * this mutex must not call back into it.
 */
#include "kdsync/sync/shell/SharedMemoryForShell.h"

#include <QString>
#include <QtEndian>
#include <mutex>
#include <vector>

namespace {
// Guards the manager's handle against a close racing a write.
std::mutex g_blockMutex;
}  // namespace

SharedMemManager<ShellSMPartition, ShellSMTag> SharedMemoryForShell::m_impl;
std::atomic<qint64> SharedMemoryForShell::m_curActionStamp{0};
std::atomic<qint64> SharedMemoryForShell::m_curGroupStamp{0};

bool SharedMemoryForShell::create() {
    {
        std::lock_guard<std::mutex> lock(g_blockMutex);
        if (!m_impl.create()) {
            return false;
        }
    }
    // The inner block has released the mutex by now; the two setters take it again and would
    // deadlock otherwise.
    m_curActionStamp.store(0);
    m_curGroupStamp.store(0);
    setActionStamp(0);
    setGroupStamp(0);
    return true;
}

void SharedMemoryForShell::close() {
    std::lock_guard<std::mutex> lock(g_blockMutex);
    m_impl.close();
}

bool SharedMemoryForShell::isOpen() {
    std::lock_guard<std::mutex> lock(g_blockMutex);
    return m_impl.isOpen();
}

bool SharedMemoryForShell::setRootDir(const std::wstring& root, unsigned length) {
    // The final NUL counts too, so 260 is the longest length accepted; it writes 261 units, or 522
    // bytes.
    if (length + 1 > kRootUnits) {
        return false;
    }
    const QString text = QString::fromStdWString(root);
    std::vector<char16_t> units(length + 1, u'\0');
    // Units past the text stay NUL. With length 3 the text /ab is followed by one NUL, while /abc
    // fills all four units and has none.
    for (unsigned i = 0; i < units.size() && i < static_cast<unsigned>(text.size()); ++i) {
        units[i] = qToLittleEndian(static_cast<char16_t>(text.at(static_cast<int>(i)).unicode()));
    }
    std::lock_guard<std::mutex> lock(g_blockMutex);
    return m_impl.write(offsetof(ShellSMPartition, rootDir), units.data(), units.size() * sizeof(char16_t));
}

bool SharedMemoryForShell::writeInt64(size_t offset, qint64 value) {
    std::lock_guard<std::mutex> lock(g_blockMutex);
    return writeInt64Locked(offset, value);
}

// For callers that already hold the mutex; writeInt64 is the same write with the lock taken.
bool SharedMemoryForShell::writeInt64Locked(size_t offset, qint64 value) {
    const qint64 little = qToLittleEndian(value);
    return m_impl.write(offset, &little, sizeof little);
}

bool SharedMemoryForShell::setUserID(const qint64& userId) {
    return writeInt64(offsetof(ShellSMPartition, userID), userId);
}

bool SharedMemoryForShell::setActionStamp(const qint64& stamp) {
    // Changes the block but not the counter, so the next updateActionStamp writes the counter's
    // value plus one, whatever was set here.
    return writeInt64(offsetof(ShellSMPartition, actionStamp), stamp);
}

bool SharedMemoryForShell::setGroupStamp(const qint64& stamp) {
    return writeInt64(offsetof(ShellSMPartition, groupStamp), stamp);
}

// The raise and its write happen under one lock, so that the block never goes back to a lower
// value when two threads raise at once.
bool SharedMemoryForShell::updateActionStamp() {
    std::lock_guard<std::mutex> lock(g_blockMutex);
    // fetch_add returns the value before the raise, hence the added one: a counter at 4 writes 5.
    // The counter rises even when the write fails.
    return writeInt64Locked(offsetof(ShellSMPartition, actionStamp), m_curActionStamp.fetch_add(1) + 1);
}

bool SharedMemoryForShell::updateGroupStamp() {
    std::lock_guard<std::mutex> lock(g_blockMutex);
    return writeInt64Locked(offsetof(ShellSMPartition, groupStamp), m_curGroupStamp.fetch_add(1) + 1);
}

std::string SharedMemoryForShell::objectName() {
    std::lock_guard<std::mutex> lock(g_blockMutex);
    return m_impl.name();
}

void SharedMemoryForShell::setObjectName(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_blockMutex);
    // While the block is open the call is ignored without a sign to the caller.
    if (!m_impl.isOpen()) {
        m_impl.setName(name);
    }
}
