#pragma once

// Chunk geometry and the two digests of a chunk: the weak checksum (over the bytes taken as signed
// values) and the MD5 as 32 lower-case hex digits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devcloud {

// Length of every chunk of a file but the last.
constexpr int64_t kChunkSize = 2097143;
// MD5 text of empty input (the digest of an empty file).
extern const char* const kEmptyMd5;

// Weak checksum of a block of n bytes s0 ... s(n-1), each taken as a signed value:
// a = sum of s(i), b = sum of (n - i) * s(i), both modulo 65536; the value is b << 16 | a.
uint32_t weakChecksum(const void* data, size_t size);

// One rolling step of a window of kChunkSize bytes: |out| leaves the window, |in| enters it. |sum| is
// the checksum of the window before the step; the result is that of the window after it.
uint32_t weakChecksumRoll(uint32_t sum, char out, char in);

std::string md5Hex(const void* data, size_t size);

// MD5 over several pieces (one OpenSSL context per object).
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    void update(const void* data, size_t size);
    std::string hex();  // ends the digest

private:
    void* m_ctx = nullptr;
};

bool isMd5Hex(const std::string& text);  // 32 lower-case hex digits

struct ChunkDigest {
    int64_t offset = 0;
    int64_t size = 0;
    uint32_t checkSum = 0;
    std::string md5;
};

// The chunk table of |size| bytes: chunks of kChunkSize cut from the start, the last one shorter.
std::vector<ChunkDigest> chunkTable(const void* data, size_t size);

}  // namespace devcloud
