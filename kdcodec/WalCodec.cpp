#include "kdcodec/WalCodec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kdcodec/PageCodec.h"
#include "kdcodec/internal/BigEndian.h"

namespace kddb {

namespace {

uint32_t getLe32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Offsets in a frame header.
constexpr int kSumAt = 16;  // the two checksum words, after page number, size and the salts
constexpr int kSummedHeader = 8;

}  // namespace

WalCodec::WalCodec(sqlite3_file* real, const PageCodec& codec, CodecScratch& scratch, int pageSize)
    : m_real(real), m_codec(codec), m_scratch(scratch), m_pageSize(pageSize) {}

void WalCodec::checksum(bool bigEndian, const unsigned char* data, int n, uint32_t sum[2]) {
    uint32_t s1 = sum[0], s2 = sum[1];
    for (int i = 0; i + 8 <= n; i += 8) {
        const uint32_t a = bigEndian ? getBe32(data + i) : getLe32(data + i);
        const uint32_t b = bigEndian ? getBe32(data + i + 4) : getLe32(data + i + 4);
        s1 += a + s2;
        s2 += b + s1;
    }
    sum[0] = s1;
    sum[1] = s2;
}

int WalCodec::readRaw(void* buf, int amt, sqlite3_int64 off) {
    return m_real->pMethods->xRead(m_real, buf, amt, off);
}

int WalCodec::writeRaw(const void* buf, int amt, sqlite3_int64 off) {
    return m_real->pMethods->xWrite(m_real, buf, amt, off);
}

uint32_t WalCodec::pageNumberOf(sqlite3_int64 frame) {
    unsigned char p[4];
    return readRaw(p, 4, frameStart(frame)) == SQLITE_OK ? getBe32(p) : 0;
}

int WalCodec::writeImage(sqlite3_int64 frame, uint32_t pageNo, const unsigned char* in, int from, int n) {
    // Without its page number the image's key is unknown, and a plain image is never written.
    if (pageNo == 0)
        return SQLITE_IOERR_WRITE;
    const sqlite3_int64 at = frameStart(frame) + kFrameHeaderSize;
    std::vector<unsigned char> plain(static_cast<size_t>(m_pageSize)),
        encrypted(static_cast<size_t>(m_pageSize));
    if (from != 0 || n != m_pageSize) {
        // Part of an image (SQLite writes whole ones unless it syncs inside a frame): the rest
        // comes from the image on disk.
        const int rc = readRaw(encrypted.data(), m_pageSize, at);
        if (rc == SQLITE_OK) {
            if (!m_codec.decryptPage(m_scratch, pageNo, encrypted.data(), plain.data(), m_pageSize))
                return SQLITE_IOERR_WRITE;
        } else if (rc != SQLITE_IOERR_SHORT_READ) {
            return rc;
        }
    }
    std::memcpy(plain.data() + from, in, size_t(n));
    if (!m_codec.encryptPage(m_scratch, pageNo, plain.data(), encrypted.data(), m_pageSize))
        return SQLITE_IOERR_WRITE;
    return writeRaw(encrypted.data(), m_pageSize, at);
}

int WalCodec::resum(sqlite3_int64 frame) {
    const sqlite3_int64 start = frameStart(frame);
    std::vector<unsigned char> raw(static_cast<size_t>(frameSize()));
    int rc = readRaw(raw.data(), int(raw.size()), start);
    if (rc == SQLITE_IOERR_SHORT_READ)
        return SQLITE_OK;  // not whole on disk yet: the write that completes it sums it
    if (rc != SQLITE_OK)
        return rc;
    // The running checksum goes on from the log header's (first frame) or the previous frame's.
    unsigned char magic[4], before[8];
    rc = readRaw(magic, 4, 0);
    if (rc == SQLITE_OK)
        rc = readRaw(before, 8, frame == 1 ? kHeaderSize - 8 : frameStart(frame - 1) + kSumAt);
    if (rc == SQLITE_IOERR_SHORT_READ)
        return SQLITE_OK;
    if (rc != SQLITE_OK)
        return rc;
    const bool bigEndian = (magic[3] & 1) != 0;
    uint32_t sum[2] = {getBe32(before), getBe32(before + 4)};
    checksum(bigEndian, raw.data(), kSummedHeader, sum);
    checksum(bigEndian, raw.data() + kFrameHeaderSize, m_pageSize, sum);
    unsigned char out[8];
    putBe32(out, sum[0]);
    putBe32(out + 4, sum[1]);
    if (std::memcmp(out, raw.data() + kSumAt, 8) == 0)
        return SQLITE_OK;
    return writeRaw(out, 8, start + kSumAt);
}

int WalCodec::flush() {
    if (m_waitingFrame == 0)
        return SQLITE_OK;
    const sqlite3_int64 frame = m_waitingFrame;
    m_waitingFrame = 0;
    return writeRaw(m_waitingHeader, kFrameHeaderSize, frameStart(frame));
}

void WalCodec::learnLogHeader(const unsigned char* header) {
    std::memcpy(m_logMagic, header, 4);
    std::memcpy(m_logSalts, header + 16, 8);
    std::memcpy(m_logSum, header + 24, 8);
    m_logKnown = true;
}

bool WalCodec::logHeaderFor(const unsigned char* salts, int* rc) {
    *rc = SQLITE_OK;
    if (m_logKnown && std::memcmp(m_logSalts, salts, 8) == 0)
        return true;
    unsigned char header[kHeaderSize];
    const int r = readRaw(header, kHeaderSize, 0);
    if (r != SQLITE_OK) {
        if (r != SQLITE_IOERR_SHORT_READ)
            *rc = r;
        return false;
    }
    learnLogHeader(header);
    return std::memcmp(m_logSalts, salts, 8) == 0;
}

int WalCodec::read(void* buf, int amt, sqlite3_int64 off) {
    int rc = flush();
    if (rc != SQLITE_OK)
        return rc;
    const sqlite3_int64 frame = frameAt(off);
    // Only the image alone is a page's content; whole frames are read for their checksums, which
    // are over the encrypted images.
    const bool image = frame > 0 && amt == m_pageSize && off == frameStart(frame) + kFrameHeaderSize;
    if (image) {
        // Read with its frame header, which holds the page number that is the image's key.
        m_frame.resize(size_t(frameSize()));
        rc = readRaw(m_frame.data(), int(frameSize()), frameStart(frame));
        if (rc == SQLITE_OK) {
            const uint32_t pageNo = getBe32(m_frame.data());
            const unsigned char* stored = m_frame.data() + kFrameHeaderSize;
            if (pageNo == 0) {
                std::memcpy(buf, stored, size_t(amt));
                return SQLITE_OK;
            }
            return m_codec.decryptPage(m_scratch, pageNo, stored, static_cast<unsigned char*>(buf),
                                       m_pageSize)
                       ? SQLITE_OK
                       : SQLITE_IOERR_READ;
        }
        if (rc != SQLITE_IOERR_SHORT_READ)
            return rc;
        // The frame is not whole on disk: its image reads short below, as it is.
    }
    return readRaw(buf, amt, off);  // a short read stays as it is (zeros past the end)
}

int WalCodec::writeWholeImage(sqlite3_int64 frame, const unsigned char* in, bool* done) {
    *done = false;
    const sqlite3_int64 start = frameStart(frame);
    // What the checksum needs from the file: the log header's magic number, the running checksum
    // it goes on from (the log header's for the first frame, else the previous frame's) and the
    // first 8 bytes of this frame's header, which SQLite wrote before the image. For the first
    // frame all three are in the first 56 bytes of the log; else the previous frame's checksum,
    // its image and this frame's header are one span.
    unsigned char magic[4];
    std::vector<unsigned char> span;
    const unsigned char* before = nullptr;
    const unsigned char* header = nullptr;
    if (frame == 1) {
        span.resize(size_t(kHeaderSize + kFrameHeaderSize));
        const int rc = readRaw(span.data(), int(span.size()), 0);
        if (rc != SQLITE_OK)
            return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
        std::memcpy(magic, span.data(), 4);
        before = span.data() + kHeaderSize - 8;
        header = span.data() + kHeaderSize;
    } else {
        const sqlite3_int64 from = frameStart(frame - 1) + kSumAt;
        span.resize(size_t(start + kFrameHeaderSize - from));
        int rc = readRaw(span.data(), int(span.size()), from);
        if (rc == SQLITE_OK)
            rc = readRaw(magic, 4, 0);
        if (rc != SQLITE_OK)
            return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
        before = span.data();
        header = span.data() + (start - from);
    }
    const uint32_t pageNo = getBe32(header);
    if (pageNo == 0)
        return SQLITE_OK;
    // The checksum words and the encrypted image that follows them, written together.
    std::vector<unsigned char> out(size_t(8 + m_pageSize));
    if (!seal(pageNo, magic, before, header, in, out.data() + 8, out.data()))
        return SQLITE_IOERR_WRITE;
    *done = true;
    return writeRaw(out.data(), int(out.size()), start + kSumAt);
}

bool WalCodec::seal(uint32_t pageNo, const unsigned char* magic, const unsigned char* before,
                    const unsigned char* header, const unsigned char* in, unsigned char* encrypted,
                    unsigned char* sumOut) {
    if (!m_codec.encryptPage(m_scratch, pageNo, in, encrypted, m_pageSize))
        return false;
    uint32_t sum[2] = {getBe32(before), getBe32(before + 4)};
    const bool bigEndian = (magic[3] & 1) != 0;
    checksum(bigEndian, header, kSummedHeader, sum);
    checksum(bigEndian, encrypted, m_pageSize, sum);
    putBe32(sumOut, sum[0]);
    putBe32(sumOut + 4, sum[1]);
    return true;
}

int WalCodec::writeWaitingFrame(const unsigned char* in, bool* done) {
    *done = false;
    const unsigned char* header = m_waitingHeader;
    const uint32_t pageNo = getBe32(header);
    int rc = SQLITE_OK;
    if (pageNo == 0 || !logHeaderFor(header + 8, &rc))
        return rc;
    unsigned char before[8];
    if (m_waitingFrame == 1) {
        std::memcpy(before, m_logSum, 8);
    } else if (continuesLastFrame(in)) {
        std::memcpy(before, m_last.sum, 8);
    } else {
        rc = readRaw(before, 8, frameStart(m_waitingFrame - 1) + kSumAt);
        if (rc != SQLITE_OK)
            return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
    }
    m_frame.resize(size_t(frameSize()));
    unsigned char* out = m_frame.data();
    std::memcpy(out, header, kSumAt);
    if (!seal(pageNo, m_logMagic, before, header, in, out + kFrameHeaderSize, out + kSumAt))
        return SQLITE_IOERR_WRITE;
    *done = true;
    m_last.frame = 0;
    rc = writeRaw(out, int(frameSize()), frameStart(m_waitingFrame));
    if (rc == SQLITE_OK) {
        m_last.frame = m_waitingFrame;
        std::memcpy(m_last.salts, header + 8, 8);
        std::memcpy(m_last.sqliteSum, header + kSumAt, 8);
        std::memcpy(m_last.sum, out + kSumAt, 8);
    }
    return rc;
}

bool WalCodec::continuesLastFrame(const unsigned char* in) const {
    const unsigned char* header = m_waitingHeader;
    if (m_last.frame == 0 || m_last.frame != m_waitingFrame - 1 ||
        std::memcmp(m_last.salts, header + 8, 8) != 0)
        return false;
    // SQLite's sum in the header goes on from the sum it holds for the frame before: when that is
    // the one it wrote into this layer's last frame, the frame before is that frame.
    uint32_t sum[2] = {getBe32(m_last.sqliteSum), getBe32(m_last.sqliteSum + 4)};
    const bool bigEndian = (m_logMagic[3] & 1) != 0;
    checksum(bigEndian, header, kSummedHeader, sum);
    checksum(bigEndian, in, m_pageSize, sum);
    return sum[0] == getBe32(header + kSumAt) && sum[1] == getBe32(header + kSumAt + 4);
}

int WalCodec::write(const void* buf, int amt, sqlite3_int64 off) {
    const unsigned char* in = static_cast<const unsigned char*>(buf);
    const sqlite3_int64 end = off + amt;
    if (m_waitingFrame > 0 && amt == m_pageSize && off == frameStart(m_waitingFrame) + kFrameHeaderSize) {
        bool done = false;
        const int rc = writeWaitingFrame(in, &done);
        if (done || rc != SQLITE_OK) {
            m_waitingFrame = 0;
            return rc;
        }
    }
    if (const int flushed = flush(); flushed != SQLITE_OK)
        return flushed;
    if (amt == kFrameHeaderSize && off >= kHeaderSize && (off - kHeaderSize) % frameSize() == 0) {
        m_waitingFrame = frameAt(off);
        std::memcpy(m_waitingHeader, in, kFrameHeaderSize);
        return SQLITE_OK;
    }
    m_last.frame = 0;  // written the general way: the frame before is read from the file again
    if (off < kHeaderSize)
        m_logKnown = false;  // the log header: known again once it is written whole
    // The first and last frames whose images this write touches: only their checksums change. A
    // write of a frame's header alone (SQLite writes the header, then the image) leaves the frame
    // as SQLite wrote it until its image comes: a frame whose image is not yet on disk never
    // passes as whole.
    sqlite3_int64 firstImage = 0, lastImage = -1;
    for (sqlite3_int64 pos = off; pos < end;) {
        const sqlite3_int64 frame = frameAt(pos);
        const sqlite3_int64 start = frame == 0 ? 0 : frameStart(frame);
        const sqlite3_int64 headerEnd = frame == 0 ? kHeaderSize : start + kFrameHeaderSize;
        int rc = SQLITE_OK;
        sqlite3_int64 n = 0;
        if (pos < headerEnd) {
            // The log header and the frame headers are plain.
            n = std::min(end, headerEnd) - pos;
            rc = writeRaw(in + (pos - off), int(n), pos);
        } else {
            n = std::min(end, start + frameSize()) - pos;
            bool done = false;
            if (pos == headerEnd && n == m_pageSize && off >= headerEnd) {
                // A whole image after its header (SQLite's usual write): encrypted and summed in
                // memory, written with its checksum in one piece.
                rc = writeWholeImage(frame, in + (pos - off), &done);
            }
            if (rc == SQLITE_OK && !done) {
                // The page number from this very write when it carries the frame's header, else
                // from the header that SQLite wrote before.
                const uint32_t pageNo =
                    off <= start && end >= start + 4 ? getBe32(in + (start - off)) : pageNumberOf(frame);
                rc = writeImage(frame, pageNo, in + (pos - off), int(pos - headerEnd), int(n));
                if (firstImage == 0)
                    firstImage = frame;
                lastImage = frame;
            }
        }
        if (rc != SQLITE_OK)
            return rc;
        pos += n;
    }
    // Every frame whose image the write touched otherwise gets its checksum over the encrypted
    // image, in log order so that each one goes on from the one before.
    for (sqlite3_int64 frame = firstImage; firstImage > 0 && frame <= lastImage; ++frame) {
        const int rc = resum(frame);
        if (rc != SQLITE_OK)
            return rc;
    }
    if (off == 0 && amt >= kHeaderSize)
        learnLogHeader(in);
    return SQLITE_OK;
}

}  // namespace kddb
