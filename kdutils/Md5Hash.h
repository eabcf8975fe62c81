#pragma once

// MD5 digests (RFC 1321) of byte ranges and files, handed out as 32 lower-case hex digits.

#include <cstdint>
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
