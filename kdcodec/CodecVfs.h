#pragma once

// A SQLite VFS that keeps every page of the main database file encrypted on disk with the page
// codec (PageCodec), the rollback journal in the codec's journal form (JournalCodec: plain
// headers, encrypted page images), the write-ahead log in the codec's log form (WalCodec: plain
// headers, encrypted page images), and every other file it opens (temporary files) encrypted as a
// stream keyed by the offset. The log's shared-memory index passes through as it is: it holds page
// numbers, salts and checksums, no content. It wraps the default VFS; only the bytes change.

#include <QByteArray>

#include <memory>
#include <string>

#include "kdcodec/kdcodec_global.h"

struct sqlite3_vfs;

namespace kddb {

class PageCodec;

class KDCODEC_EXPORT CodecVfs {
public:
    // Registers a VFS of a name of its own, keyed with |passPhrase|.
    explicit CodecVfs(const QByteArray& passPhrase);
    // Unregisters it; every connection using it must be closed before.
    ~CodecVfs();
    CodecVfs(const CodecVfs&) = delete;
    CodecVfs& operator=(const CodecVfs&) = delete;

    // The name to pass to sqlite3_open_v2; null when the VFS could not be registered.
    const char* name() const;

    // Page size of the database files it writes.
    static constexpr int kPageSize = 1024;

    struct Impl;  // the registered VFS; reached from SQLite's callbacks

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kddb
