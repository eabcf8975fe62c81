#include "kdcodec/CodecVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "kdcodec/JournalCodec.h"
#include "kdcodec/PageCodec.h"
#include "kdcodec/WalCodec.h"

namespace kddb {

namespace {

constexpr int kPage = CodecVfs::kPageSize;

// How a file's bytes are kept on disk.
enum class Form {
    Pages,    // the database file: every page encrypted with the page codec
    Journal,  // the rollback journal: the page codec's journal form (JournalCodec)
    Wal,      // the write-ahead log: the page codec's log form (WalCodec)
    Stream,   // temporary files, and a journal left by an earlier build: the stream cipher
};

// One open file: our methods in front, the default VFS's file behind (in the same allocation).
struct CodecFile {
    sqlite3_file base;
    const PageCodec* codec;
    CodecScratch* scratch;  // one per file: a file is used by one connection at a time
    JournalCodec* journal;  // Form::Journal only
    WalCodec* wal;          // Form::Wal only
    Form form;
    sqlite3_file* real;
};

CodecFile* cf(sqlite3_file* f) {
    return reinterpret_cast<CodecFile*>(f);
}

int fileSize(CodecFile* f, sqlite3_int64* size) {
    return f->real->pMethods->xFileSize(f->real, size);
}

// Reads page |pageNo| (1-based) in plain text into |plain|; absent pages read as zeros with
// SQLITE_IOERR_SHORT_READ.
int readPage(CodecFile* f, uint32_t pageNo, unsigned char* plain) {
    unsigned char raw[kPage];
    const sqlite3_int64 off = sqlite3_int64(pageNo - 1) * kPage;
    int rc = f->real->pMethods->xRead(f->real, raw, kPage, off);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        if (fileSize(f, &size) != SQLITE_OK)
            return SQLITE_IOERR_READ;
        if (size <= off) {
            std::memset(plain, 0, kPage);
            return SQLITE_IOERR_SHORT_READ;
        }
        return SQLITE_CORRUPT;  // a page cut short: the file is damaged
    }
    if (rc != SQLITE_OK)
        return rc;
    return f->codec->decryptPage(*f->scratch, pageNo, raw, plain, kPage) ? SQLITE_OK : SQLITE_IOERR_READ;
}

int writePage(CodecFile* f, uint32_t pageNo, const unsigned char* plain) {
    unsigned char raw[kPage];
    if (!f->codec->encryptPage(*f->scratch, pageNo, plain, raw, kPage))
        return SQLITE_IOERR_WRITE;
    return f->real->pMethods->xWrite(f->real, raw, kPage, sqlite3_int64(pageNo - 1) * kPage);
}

// Calls |fn| (page number, offset in the page, byte count, bytes done before) for every page that
// the range [off, off + amt) touches; stops at the first result other than SQLITE_OK and
// SQLITE_IOERR_SHORT_READ and returns it, else the last short read or SQLITE_OK.
template <class Fn>
int forEachPage(sqlite3_int64 off, int amt, Fn&& fn) {
    int result = SQLITE_OK;
    for (sqlite3_int64 pos = off, end = off + amt; pos < end;) {
        const int inPage = int(pos % kPage);
        const int n = int(std::min<sqlite3_int64>(kPage - inPage, end - pos));
        const int rc = fn(uint32_t(pos / kPage) + 1, inPage, n, size_t(pos - off));
        if (rc == SQLITE_IOERR_SHORT_READ)
            result = rc;
        else if (rc != SQLITE_OK)
            return rc;
        pos += n;
    }
    return result;
}

// A log's frame header that waits for its image goes to disk before anything else is done with
// the file.
int flushWal(CodecFile* f) {
    return f->wal ? f->wal->flush() : SQLITE_OK;
}

int xClose(sqlite3_file* file) {
    CodecFile* f = cf(file);
    int rc = flushWal(f);
    if (f->real->pMethods) {
        const int closed = f->real->pMethods->xClose(f->real);
        rc = rc == SQLITE_OK ? closed : rc;
    }
    // Made by vOpen; SQLite owns the file's memory, so no RAII members here.
    delete f->journal;
    f->journal = nullptr;
    delete f->wal;
    f->wal = nullptr;
    delete f->scratch;
    f->scratch = nullptr;
    return rc;
}

int xRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
    CodecFile* f = cf(file);
    unsigned char* out = static_cast<unsigned char*>(buf);
    if (f->form == Form::Journal)
        return f->journal->read(buf, amt, off);
    if (f->form == Form::Wal)
        return f->wal->read(buf, amt, off);
    if (f->form == Form::Stream) {
        int rc = f->real->pMethods->xRead(f->real, buf, amt, off);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            return rc;
        sqlite3_int64 have = amt;
        if (rc == SQLITE_IOERR_SHORT_READ) {
            sqlite3_int64 size = 0;
            if (fileSize(f, &size) != SQLITE_OK)
                return SQLITE_IOERR_READ;
            have = std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(amt, size - off));
        }
        if (!f->codec->applyStream(*f->scratch, uint64_t(off), out, size_t(have)))
            return SQLITE_IOERR_READ;
        return rc;
    }
    unsigned char plain[kPage];
    return forEachPage(off, amt, [&](uint32_t pageNo, int inPage, int n, size_t done) {
        const int rc = readPage(f, pageNo, plain);
        if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ)
            std::memcpy(out + done, plain + inPage, size_t(n));
        return rc;
    });
}

int xWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
    CodecFile* f = cf(file);
    const unsigned char* in = static_cast<const unsigned char*>(buf);
    if (f->form == Form::Journal)
        return f->journal->write(buf, amt, off);
    if (f->form == Form::Wal)
        return f->wal->write(buf, amt, off);
    if (f->form == Form::Stream) {
        std::vector<unsigned char> tmp(in, in + amt);
        if (!f->codec->applyStream(*f->scratch, uint64_t(off), tmp.data(), tmp.size()))
            return SQLITE_IOERR_WRITE;
        return f->real->pMethods->xWrite(f->real, tmp.data(), amt, off);
    }
    unsigned char plain[kPage];
    return forEachPage(off, amt, [&](uint32_t pageNo, int inPage, int n, size_t done) {
        const unsigned char* page = in + done;
        if (n != kPage) {
            // Part of a page: read, patch and write it whole.
            const int rc = readPage(f, pageNo, plain);
            if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
                return rc;
            std::memcpy(plain + inPage, page, size_t(n));
            page = plain;
        }
        return writePage(f, pageNo, page);
    });
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    CodecFile* f = cf(file);
    if (const int rc = flushWal(f); rc != SQLITE_OK)
        return rc;
    if (f->journal)
        f->journal->forget();
    return f->real->pMethods->xTruncate(f->real, size);
}
int xSync(sqlite3_file* file, int flags) {
    if (const int rc = flushWal(cf(file)); rc != SQLITE_OK)
        return rc;
    return cf(file)->real->pMethods->xSync(cf(file)->real, flags);
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    if (const int rc = flushWal(cf(file)); rc != SQLITE_OK)
        return rc;
    return fileSize(cf(file), size);
}
int xLock(sqlite3_file* file, int lock) {
    return cf(file)->real->pMethods->xLock(cf(file)->real, lock);
}
int xUnlock(sqlite3_file* file, int lock) {
    return cf(file)->real->pMethods->xUnlock(cf(file)->real, lock);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
    return cf(file)->real->pMethods->xCheckReservedLock(cf(file)->real, out);
}
int xFileControl(sqlite3_file* file, int op, void* arg) {
    if (const int rc = flushWal(cf(file)); rc != SQLITE_OK)
        return rc;
    return cf(file)->real->pMethods->xFileControl(cf(file)->real, op, arg);
}
int xSectorSize(sqlite3_file* file) {
    return cf(file)->real->pMethods->xSectorSize(cf(file)->real);
}
int xDeviceCharacteristics(sqlite3_file* file) {
    return cf(file)->real->pMethods->xDeviceCharacteristics(cf(file)->real);
}
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return cf(file)->real->pMethods->xShmMap(cf(file)->real, region, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return cf(file)->real->pMethods->xShmLock(cf(file)->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
    cf(file)->real->pMethods->xShmBarrier(cf(file)->real);
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
    return cf(file)->real->pMethods->xShmUnmap(cf(file)->real, deleteFlag);
}

// Version 2: no memory-mapped access, so every page goes through xRead and xWrite.
const sqlite3_io_methods kMethods = {
    2,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    nullptr,
    nullptr,
};

}  // namespace

struct CodecVfs::Impl {
    explicit Impl(const QByteArray& passPhrase) : codec(passPhrase) {}
    sqlite3_vfs vfs{};
    sqlite3_vfs* root = nullptr;
    std::string name;
    PageCodec codec;
    bool registered = false;
};

namespace {

CodecVfs::Impl* impl(sqlite3_vfs* v);
sqlite3_vfs* root(sqlite3_vfs* v);

int vOpen(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    CodecFile* f = cf(file);
    std::memset(f, 0, sizeof(CodecFile));
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CodecFile));
    f->codec = &impl(v)->codec;
    f->form = (flags & SQLITE_OPEN_MAIN_DB)        ? Form::Pages
              : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? Form::Journal
              : (flags & SQLITE_OPEN_WAL)          ? Form::Wal
                                                   : Form::Stream;
    std::unique_ptr<CodecScratch> scratch(new CodecScratch());
    if (!scratch->ok())
        return SQLITE_NOMEM;
    const int rc = root(v)->xOpen(root(v), name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        f->base.pMethods = nullptr;
        return rc;
    }
    // A journal that an earlier build left behind is rolled back in the stream form it has.
    if (f->form == Form::Journal && JournalCodec::isStreamJournal(f->real, *f->codec, *scratch))
        f->form = Form::Stream;
    if (f->form == Form::Journal)
        f->journal = new JournalCodec(f->real, *f->codec, *scratch);  // freed by xClose
    if (f->form == Form::Wal)
        f->wal = new WalCodec(f->real, *f->codec, *scratch, kPage);  // freed by xClose
    f->scratch = scratch.release();                                  // freed by xClose
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
}
int vDelete(sqlite3_vfs* v, const char* name, int syncDir) {
    return root(v)->xDelete(root(v), name, syncDir);
}
int vAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return root(v)->xAccess(root(v), name, flags, out);
}
int vFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return root(v)->xFullPathname(root(v), name, n, out);
}
void* vDlOpen(sqlite3_vfs* v, const char* name) {
    return root(v)->xDlOpen(root(v), name);
}
void vDlError(sqlite3_vfs* v, int n, char* msg) {
    root(v)->xDlError(root(v), n, msg);
}
void (*vDlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
    return root(v)->xDlSym(root(v), h, sym);
}
void vDlClose(sqlite3_vfs* v, void* h) {
    root(v)->xDlClose(root(v), h);
}
int vRandomness(sqlite3_vfs* v, int n, char* out) {
    return root(v)->xRandomness(root(v), n, out);
}
int vSleep(sqlite3_vfs* v, int us) {
    return root(v)->xSleep(root(v), us);
}
int vCurrentTime(sqlite3_vfs* v, double* out) {
    return root(v)->xCurrentTime(root(v), out);
}
int vGetLastError(sqlite3_vfs* v, int n, char* out) {
    return root(v)->xGetLastError(root(v), n, out);
}
int vCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
    return root(v)->xCurrentTimeInt64(root(v), out);
}

CodecVfs::Impl* impl(sqlite3_vfs* v) {
    return static_cast<CodecVfs::Impl*>(v->pAppData);
}
sqlite3_vfs* root(sqlite3_vfs* v) {
    return impl(v)->root;
}

std::atomic<int> g_serial{0};

}  // namespace

CodecVfs::CodecVfs(const QByteArray& passPhrase) : m_impl(new Impl(passPhrase)) {
    Impl& d = *m_impl;
    d.root = sqlite3_vfs_find(nullptr);
    if (!d.root)
        return;
    d.name = "kdcodec-" + std::to_string(++g_serial);
    d.vfs.iVersion = 2;
    d.vfs.szOsFile = int(sizeof(CodecFile)) + d.root->szOsFile;
    d.vfs.mxPathname = d.root->mxPathname;
    d.vfs.zName = d.name.c_str();
    d.vfs.pAppData = &d;
    d.vfs.xOpen = vOpen;
    d.vfs.xDelete = vDelete;
    d.vfs.xAccess = vAccess;
    d.vfs.xFullPathname = vFullPathname;
    d.vfs.xDlOpen = vDlOpen;
    d.vfs.xDlError = vDlError;
    d.vfs.xDlSym = vDlSym;
    d.vfs.xDlClose = vDlClose;
    d.vfs.xRandomness = vRandomness;
    d.vfs.xSleep = vSleep;
    d.vfs.xCurrentTime = vCurrentTime;
    d.vfs.xGetLastError = vGetLastError;
    d.vfs.xCurrentTimeInt64 = vCurrentTimeInt64;
    d.registered = sqlite3_vfs_register(&d.vfs, 0) == SQLITE_OK;
}

CodecVfs::~CodecVfs() {
    if (m_impl->registered)
        sqlite3_vfs_unregister(&m_impl->vfs);
}

const char* CodecVfs::name() const {
    return m_impl->registered ? m_impl->name.c_str() : nullptr;
}

}  // namespace kddb
