/*
 * Presents chosen byte ranges of a file as one continuous stream. Zones are appended first, each
 * remembering its stream start; at then serves a position from a buffer that fill loads, crossing
 * zone borders as needed.
 */
#include "kdtransfer/internal/ZoneStream.h"

#include <algorithm>
#include <cstring>

namespace kdchunk {

ZoneStream::ZoneStream(kdfs::FileHandle& file, qint64 bufferBytes)
    : m_file(file), m_bufferBytes(std::max<qint64>(bufferBytes, 1)) {}

// Zones [100, 150) and [300, 400) get stream starts 0 and 50 and a total length of 150, so stream
// position 60 is file offset 310.
bool ZoneStream::addZone(qint64 start, qint64 end) {
    if (start < 0 || end <= start)
        return false;
    m_zones.push_back({start, end});
    m_zoneStarts.push_back(m_length);
    m_length += end - start;
    return true;
}

bool ZoneStream::fill(qint64 pos, char* out, qint64 length) {
    // The zone that holds |pos|: the last one that starts at or before it.
    size_t z = size_t(std::upper_bound(m_zoneStarts.begin(), m_zoneStarts.end(), pos) - m_zoneStarts.begin());
    // Happens when there are no zones or pos lies before the first.
    if (z == 0)
        return false;
    --z;
    while (length > 0) {
        if (z >= m_zones.size())
            return false;
        const fileZoneBoundary& zone = m_zones[z];
        const qint64 inZone = pos - m_zoneStarts[z];
        const qint64 n = std::min(length, zone.end - zone.start - inZone);
        const kdfs::IoResult r = m_file.readAt(out, size_t(n), zone.start + inZone);
        if (r.bytes != n)
            return false;
        out += n;
        pos += n;
        length -= n;
        // The next round begins exactly at the next zone's start, so inZone is 0 from then on.
        ++z;
    }
    return true;
}

// The returned pointer lies inside m_buffer, so a later call may overwrite or move the bytes. Null
// means a range outside the stream or a failed read.
const char* ZoneStream::at(qint64 pos, qint64 length) {
    if (pos < 0 || length < 0 || pos + length > m_length)
        return nullptr;
    if (pos >= m_bufStart && pos + length <= m_bufStart + m_bufLength)
        return m_buffer.data() + (pos - m_bufStart);
    const qint64 load = std::min(std::max(length, m_bufferBytes), m_length - pos);
    if (m_buffer.size() < size_t(load))
        m_buffer.resize(size_t(load));
    // Bytes already in the buffer are moved to its front instead of being read again.
    qint64 kept = 0;
    if (m_bufLength > 0 && pos >= m_bufStart && pos < m_bufStart + m_bufLength) {
        kept = std::min(m_bufStart + m_bufLength - pos, load);
        std::memmove(m_buffer.data(), m_buffer.data() + (pos - m_bufStart), size_t(kept));
    }
    if (!fill(pos + kept, m_buffer.data() + kept, load - kept)) {
        // The move and a partial read may have changed the buffer, so its old range no longer
        // holds.
        m_bufLength = 0;
        return nullptr;
    }
    m_bufStart = pos;
    m_bufLength = load;
    return m_buffer.data();
}

}  // namespace kdchunk
