#pragma once

// MD5 digests (RFC 1321) of byte ranges and files, handed out as 32 lower-case hex digits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kdutils/kdutils_global.h"

class KDUTILS_EXPORT Md5Hash {
public:
    // Digest of exactly |length| bytes at |data|. Reentrant.
    static std::string getStringMd5(const char* data, int length);
    static std::string getStringMd5(const std::string& data);

    // Digest of the file at |path| into |md5| (emptied first, so empty on every failure).
    // 0 done; -3 the file cannot be opened or read, or is a symbolic link (never followed); -4 the
    // file or its folder does not exist;
    // -5 the file vanished, was replaced or changed while it was read. Reentrant.
    static int getFileMd5(const std::wstring& path, std::string& md5);

    // Incremental digest of the calling thread: start, feed blocks, finish. Each thread has its
    // own digest in progress, so digests on different threads do not disturb each other.
    static void getFileMd5Ini();
    static void updateMd5(const char* data, int length);
    static std::string getFileMd5();

    // Bytes read per call and bytes between two checks of the file.
    static constexpr int64_t kBlockSize = 1048576;
    static constexpr int64_t kWindowSize = 67108864;
};

// An incremental digest object: fed by any thread, one at a time (the caller orders the calls).
class KDUTILS_EXPORT Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    // Starts a new digest.
    void reset();
    void update(const char* data, size_t length);
    // The digest of everything fed since the last reset (empty on a failure); reset() before the
    // next use.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
