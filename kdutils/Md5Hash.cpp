/*
 * Computes MD5 digests with OpenSSL's EVP interface over a block of memory, over a file, or piece
 * by piece. Each way takes its context from newMd5Context and ends in finish, which gives hex
 * text, or an empty string on failure. The file digest notes device, inode and mtime before
 * opening and compares them after each full window and at the end, so a change it notices gives a
 * code instead of a digest. The piecewise digest lives in one context per thread. Only the test
 * hook is shared between threads, under a mutex.
 */
#include "kdutils/Md5Hash.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "kdutils/kdErrorCode.h"
#include "kdutils/testing/Md5HashTesting.h"
#include "platform/base/FileHandle.h"

namespace {

// Lets CtxPtr free the context on each return path, the early error returns included.
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

std::string toHex(const unsigned char* digest, unsigned int length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(size_t(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // The high half-byte comes first, so 0x3f gives "3f".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    return out;
}

// Null when the allocation or the MD5 set-up fails, as it can where the library's policy refuses
// MD5. Callers need to test only the pointer.
CtxPtr newMd5Context() {
    CtxPtr ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        ctx.reset();
    return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx, digest, &length) != 1)
        return std::string();
    return toHex(digest, length);
}

// The incremental digest of the calling thread.
thread_local CtxPtr t_context;

std::mutex g_hookMutex;
Md5HashTesting::WindowHook g_hook;

// Hands out a copy, so the hook runs without the mutex held and may itself call setWindowHook.
Md5HashTesting::WindowHook currentHook() {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return g_hook;
}

// Identity and last-write time of the file, to notice that it changed or was replaced.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {0, 0};
};

FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    return s;
}

// True while the path still names the same, unchanged file.
bool unchanged(const QByteArray& path, const FileStamp& before) {
    struct stat st;
    // Asks the path, not the open descriptor: after a replacement by rename the descriptor would
    // still show the old file.
    if (::lstat(path.constData(), &st) != 0)
        return false;
    const FileStamp now = stampOf(st);
    return now.dev == before.dev && now.ino == before.ino && now.mtime.tv_sec == before.mtime.tv_sec &&
           now.mtime.tv_nsec == before.mtime.tv_nsec;
}

}  // namespace

std::string Md5Hash::getStringMd5(const char* data, int length) {
    CtxPtr ctx = newMd5Context();
    // Length 0 is valid even with null |data| and gives the digest of empty input.
    if (!ctx || length < 0 || (length > 0 && !data))
        return std::string();
    if (length > 0 && EVP_DigestUpdate(ctx.get(), data, size_t(length)) != 1)
        return std::string();
    return finish(ctx.get());
}

std::string Md5Hash::getStringMd5(const std::string& data) {
    CtxPtr ctx = newMd5Context();
    if (!ctx)
        return std::string();
    if (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
        return std::string();
    return finish(ctx.get());
}

int Md5Hash::getFileMd5(const std::wstring& path, std::string& md5) {
    md5.clear();
    const QString qpath = QString::fromStdWString(path);
    const QByteArray native = QFile::encodeName(qpath);
    if (native.isEmpty() || native.contains('\0'))  // no such name can exist
        return KD_CANCLE;

    // A symbolic link is not a file to hash: its target may lie anywhere.
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        // ENOTDIR means that a file stands where the path needs a folder, so the file counts as
        // missing. Other causes, such as a denied search, count as an access error.
        return (errno == ENOENT || errno == ENOTDIR) ? KD_CANCLE : KD_FILEACCESSERR;
    }
    if (!S_ISREG(st.st_mode))
        return KD_FILEACCESSERR;  // a folder, device or pipe has no content to hash
    const FileStamp stamp = stampOf(st);

    CtxPtr ctx = newMd5Context();
    if (!ctx)
        return KD_FILEACCESSERR;
    // Without content there is nothing to read, so the file is not opened and missing read
    // permission does not matter.
    if (st.st_size == 0) {
        md5 = finish(ctx.get());
        return md5.empty() ? KD_FILEACCESSERR : 0;
    }

    kdfs::FileHandle file;
    // The entry may be swapped between lstat and this open. The flags therefore ask for no
    // waiting, as on a pipe, and no link following; the device and inode comparison below catches
    // a swap for another file.
    if (!file.open(qpath, kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                   kdfs::OpenSequential | kdfs::OpenNonBlocking | kdfs::OpenNoFollow)) {
        return file.openError() == kdfs::OpenError::NotFound ? KD_CANCLE : KD_FILEACCESSERR;
    }
    struct stat opened;
    if (::fstat(file.fd(), &opened) != 0)
        return KD_FILEACCESSERR;
    if (opened.st_dev != stamp.dev || opened.st_ino != stamp.ino)
        return KD_TASK_NOT_IMPLEMENTED;

    // Fixed for the whole loop: bytes appended later are not read, and it is the mtime comparison
    // that notices them.
    const int64_t size = int64_t(opened.st_size);
    const Md5HashTesting::WindowHook hook = currentHook();
    std::vector<char> buffer(static_cast<size_t>(kBlockSize));
    int64_t offset = 0;
    int64_t window = 0;
    while (offset < size) {
        // The last block may be shorter: 2500000 bytes are read as 1048576, 1048576 and 402848.
        const int64_t want = std::min<int64_t>(kBlockSize, size - offset);
        const kdfs::IoResult r = file.readAt(buffer.data(), size_t(want), offset);
        if (r.error)
            return KD_FILEACCESSERR;
        if (r.bytes < want)
            return KD_TASK_NOT_IMPLEMENTED;  // cut short by another program
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(r.bytes)) != 1)
            return KD_FILEACCESSERR;
        offset += r.bytes;
        // A window is exactly 64 blocks, so full blocks land on its boundary. A file of 150000000
        // bytes is checked after 67108864 and 134217728 bytes and once more at the end.
        if (offset % kWindowSize == 0) {
            // Runs before the check, so a change the hook makes to the file can be noticed in the
            // same window.
            if (hook)
                hook(window);
            ++window;
            if (!unchanged(native, stamp))
                return KD_TASK_NOT_IMPLEMENTED;
        }
    }
    file.close();
    // Covers the bytes after the last full window, and is the only check after reading for a file
    // smaller than one window.
    if (!unchanged(native, stamp))
        return KD_TASK_NOT_IMPLEMENTED;
    md5 = finish(ctx.get());
    return md5.empty() ? KD_FILEACCESSERR : 0;
}

// Drops a digest still in progress on this thread, with all that was fed to it.
void Md5Hash::getFileMd5Ini() {
    t_context = newMd5Context();
}

// Starts a digest itself when none is in progress. Null or empty blocks add nothing.
void Md5Hash::updateMd5(const char* data, int length) {
    if (!t_context)
        t_context = newMd5Context();
    if (t_context && data && length > 0)
        EVP_DigestUpdate(t_context.get(), data, size_t(length));
}

std::string Md5Hash::getFileMd5() {
    if (!t_context)
        t_context = newMd5Context();
    const std::string digest = finish(t_context.get());
    // The next updateMd5 on this thread then starts a new digest instead of feeding the finished
    // context.
    t_context.reset();
    return digest;
}

// A getFileMd5 already in its read loop keeps the hook it copied; the new one applies to later
// calls.
void Md5HashTesting::setWindowHook(WindowHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}
