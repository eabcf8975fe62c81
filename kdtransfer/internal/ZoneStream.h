#pragma once

// Reads byte ranges of one file as one stream of bytes: the ranges follow each other directly,
// so a block of the stream may take its first bytes from one range and its last from the next.

#include <QtGlobal>

#include <vector>

#include "kdtransfer/ChunkGeometry.h"
#include "kdtransfer/kdtransfer_global.h"
#include "platform/base/FileHandle.h"

// One byte range of a file: [start, end).
struct fileZoneBoundary {
    qint64 start = 0;
    qint64 end = 0;
};

namespace kdchunk {

class KDTRANSFER_EXPORT ZoneStream {
public:
    // |bufferBytes| is how much is read at once (at least what one request asks for).
    explicit ZoneStream(kdfs::FileHandle& file, qint64 bufferBytes = 16 * kChunkSize);

    // Appends the file's bytes [start, end) to the stream; false for an empty or invalid range.
    bool addZone(qint64 start, qint64 end);
    const std::vector<fileZoneBoundary>& zones() const { return m_zones; }
    // Bytes in the stream.
    qint64 length() const { return m_length; }

    // The |length| bytes of the stream from |pos| on, contiguous in memory and valid until the
    // next call; null when they lie outside the stream or cannot be read in full.
    const char* at(qint64 pos, qint64 length);

private:
    bool fill(qint64 pos, char* out, qint64 length);

    kdfs::FileHandle& m_file;
    std::vector<fileZoneBoundary> m_zones;
    std::vector<qint64> m_zoneStarts;  // stream position of every zone's first byte
    qint64 m_length = 0;
    qint64 m_bufferBytes;
    std::vector<char> m_buffer;
    qint64 m_bufStart = 0;
    qint64 m_bufLength = 0;
};

}  // namespace kdchunk
