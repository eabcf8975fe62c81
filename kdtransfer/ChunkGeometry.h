#pragma once

// Chunk geometry and the weak chunk checksum: chunks are cut from the start of a file with a fixed
// length, read through windows of whole chunks.

#include <QtGlobal>

#include <vector>

#include "kdtransfer/kdtransfer_global.h"
#include "platform/base/FileHandle.h"

namespace kdchunk {

// Chunks are cut from the start of a file with this length; the last one holds the rest.
constexpr qint64 kChunkSize = 2097143;
// Files are read through windows of 32 chunks.
constexpr qint64 kWindowSize = 32 * kChunkSize;  // 67108576
// Files above 10 chunks may be transferred incrementally.
constexpr qint64 kIncrementalThreshold = 10 * kChunkSize;  // 20971430
// MD5 text of no bytes, the digest of an empty file.
constexpr const char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

// Number of chunks of a file of |size| bytes.
inline qint64 chunkCount(qint64 size) {
    return size <= 0 ? 0 : (size + kChunkSize - 1) / kChunkSize;
}

// Block sums of the weak checksum over |length| bytes, each byte taken as signed:
// a = sum of s_i, b = sum of (n - i) * s_i, both modulo 65536.
KDTRANSFER_EXPORT void weakSums(const char* data, qint64 length, quint32& a, quint32& b);
// One rolling step of a window of kChunkSize bytes: |out| leaves, |in| enters (both signed).
KDTRANSFER_EXPORT void weakRoll(quint32& a, quint32& b, char out, char in);
// The 32-bit weak checksum b << 16 | a of a block.
inline quint32 weakValue(quint32 a, quint32 b) {
    return ((b & 0xFFFFu) << 16) | (a & 0xFFFFu);
}
KDTRANSFER_EXPORT quint32 weakCheckSum(const char* data, qint64 length);

// Reads |length| bytes at |offset| of |file| into |buffer| (grown as needed, never shrunk) and
// returns the first byte; null when the file cannot deliver all of them (read error or a file
// that became shorter). Takes the place of a read-only view of the window.
KDTRANSFER_EXPORT const char* mapWindow(kdfs::FileHandle& file, std::vector<char>& buffer, qint64 offset,
                                        qint64 length);

}  // namespace kdchunk
