/*
 * Translates between the plain journal SQLite sees and the encrypted form on disk. Reads and
 * writes are cut into spans by locate, which derives the layout from the headers on disk and
 * remembers the parts already closed. Image and checksum spans share one cached record, whose
 * delta converts a checksum in either direction. Within a record the page number has to reach the
 * file before the image, and the image before its checksum: the key comes from the stored number
 * and the delta from the image.
 */
#include "kdcodec/JournalCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kdcodec/PageCodec.h"
#include "kdcodec/internal/BigEndian.h"

namespace kddb {

namespace {

// The first eight bytes of every journal header that SQLite has synced.
const unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr sqlite3_int64 kEndless = std::numeric_limits<sqlite3_int64>::max();
// Page number (4), nRec (4), nonce (4), original size (4), sector size (4), page size (4) after
// the magic.
constexpr int kHeaderFields = 28;

bool powerOfTwoIn(uint32_t v, uint32_t low, uint32_t high) {
    return v >= low && v <= high && (v & (v - 1)) == 0;
}

}  // namespace

JournalCodec::JournalCodec(sqlite3_file* real, const PageCodec& codec, CodecScratch& scratch)
    : m_real(real), m_codec(codec), m_scratch(scratch) {}

// A journal too short for eight bytes, or one whose magic is already readable, is not in stream
// form. Otherwise the eight bytes are decrypted in place at stream offset 0 and compared again.
bool JournalCodec::isStreamJournal(sqlite3_file* real, const PageCodec& codec, CodecScratch& scratch) {
    unsigned char head[8];
    if (real->pMethods->xRead(real, head, 8, 0) != SQLITE_OK || std::memcmp(head, kJournalMagic, 8) == 0)
        return false;
    return codec.applyStream(scratch, 0, head, 8) && std::memcmp(head, kJournalMagic, 8) == 0;
}

uint32_t JournalCodec::checksumSamples(const unsigned char* image, uint32_t pageSize) {
    uint32_t sum = 0;
    // For a 1024-byte page this adds the bytes at 824, 624, 424, 224 and 24. The sum may wrap, as
    // the callers here use differences modulo 2^32.
    for (int i = int(pageSize) - 200; i > 0; i -= 200)
        sum += image[i];
    return sum;
}

int JournalCodec::readRaw(void* buf, int amt, sqlite3_int64 off) {
    return m_real->pMethods->xRead(m_real, buf, amt, off);
}

int JournalCodec::writeRaw(const void* buf, int amt, sqlite3_int64 off) {
    return m_real->pMethods->xWrite(m_real, buf, amt, off);
}

// Zeroing the page size is what makes geometry read the first header again. The closed parts and
// the cached record go too, since their offsets belong to the old layout.
void JournalCodec::forget() {
    m_pageSize = 0;
    m_sectorSize = 0;
    m_closed.clear();
    m_nextHeader = 0;
    m_record.start = -1;
}

bool JournalCodec::geometry() {
    if (m_pageSize != 0)
        return true;
    unsigned char h[kHeaderFields];
    // Failure leaves the page size at 0, so the next call tries again. Until the first header is
    // on disk, locate therefore reports plain bytes, which lets that header be written unchanged.
    if (readRaw(h, kHeaderFields, 0) != SQLITE_OK)
        return false;
    const uint32_t sector = getBe32(h + 20);
    const uint32_t page = getBe32(h + 24);
    // The bounds SQLite itself accepts in a journal header.
    if (!powerOfTwoIn(page, 512, 65536) || !powerOfTwoIn(sector, 32, 65536))
        return false;
    m_pageSize = page;
    m_sectorSize = sector;
    m_closed.clear();
    m_nextHeader = 0;
    m_record.start = -1;
    return true;
}

// Integer division finds the start of the record that holds the offset. With 512-byte sectors and
// 1024-byte pages a record takes 1032 bytes, so offset 2000 falls in the record at 512 + 1032 =
// 1544, 456 bytes in, and its image span ends at 2572.
JournalCodec::Span JournalCodec::inRecords(sqlite3_int64 recordsStart, sqlite3_int64 off,
                                           sqlite3_int64 limit) const {
    const sqlite3_int64 record = recordsStart + (off - recordsStart) / recordSize() * recordSize();
    const sqlite3_int64 at = off - record;
    if (at < 4)
        return {Kind::PageNumber, record, std::min(record + 4, limit)};
    if (at < 4 + sqlite3_int64(m_pageSize))
        return {Kind::Image, record, std::min(record + 4 + m_pageSize, limit)};
    return {Kind::Checksum, record, std::min(record + recordSize(), limit)};
}

JournalCodec::Span JournalCodec::locate(sqlite3_int64 off) {
    if (!geometry())
        return {Kind::Plain, -1, kEndless};
    const sqlite3_int64 sector = m_sectorSize;
    if (off < m_nextHeader) {
        // Inside the parts read before.
        auto it = std::upper_bound(m_closed.begin(), m_closed.end(), off,
                                   [](sqlite3_int64 o, const Closed& c) { return o < c.header; });
        // The first closed part starts at 0, and m_nextHeader rises above 0 only once that part is
        // recorded, so there is an entry to step back to.
        --it;
        const sqlite3_int64 recordsStart = it->header + sector;
        if (off < recordsStart)
            return {Kind::Plain, -1, recordsStart};
        if (off < it->recordsEnd)
            return inRecords(recordsStart, off, it->recordsEnd);
        return {Kind::Plain, -1, std::next(it) != m_closed.end() ? std::next(it)->header : m_nextHeader};
    }
    for (sqlite3_int64 header = m_nextHeader;;) {
        const sqlite3_int64 recordsStart = header + sector;
        if (off < recordsStart)
            return {Kind::Plain, -1, recordsStart};
        unsigned char h[12];
        if (readRaw(h, 12, header) != SQLITE_OK)
            return {Kind::Plain, -1, kEndless};
        static const unsigned char kZero[8] = {0};
        const bool synced = std::memcmp(h, kJournalMagic, 8) == 0;
        const uint32_t count = getBe32(h + 8);
        // An open part is not added to m_closed: its magic and count may be filled in later, so
        // its header is read afresh by each call that gets this far.
        if (std::memcmp(h, kZero, 8) == 0 || (synced && count == 0xffffffffu))
            return inRecords(recordsStart, off, kEndless);
        if (!synced)
            return {Kind::Plain, -1, kEndless};
        const sqlite3_int64 recordsEnd = recordsStart + sqlite3_int64(count) * recordSize();
        // Rounds up to a sector boundary and leaves an exact multiple alone: three 1032-byte
        // records after a 512-byte header end at 3608, so the next header is at 4096.
        const sqlite3_int64 next = ((recordsEnd - 1) / sector + 1) * sector;
        m_closed.push_back({header, recordsEnd});
        m_nextHeader = next;
        if (off < recordsEnd)
            return inRecords(recordsStart, off, recordsEnd);
        if (off < next)
            return {Kind::Plain, -1, next};
        header = next;
    }
}

int JournalCodec::loadRecord(sqlite3_int64 start) {
    if (m_record.start == start)
        return SQLITE_OK;
    // Stays invalid until everything has succeeded, so an error midway cannot leave a half-loaded
    // record that a later call takes for a hit.
    m_record.start = -1;
    std::vector<unsigned char> raw(4 + m_pageSize);
    const int rc = readRaw(raw.data(), int(raw.size()), start);
    if (rc != SQLITE_OK)
        return rc;
    m_record.plain.resize(m_pageSize);
    m_record.pageNo = getBe32(raw.data());
    if (!m_codec.decryptPage(m_scratch, m_record.pageNo, raw.data() + 4, m_record.plain.data(),
                             int(m_pageSize)))
        return SQLITE_IOERR_READ;
    m_record.delta =
        checksumSamples(raw.data() + 4, m_pageSize) - checksumSamples(m_record.plain.data(), m_pageSize);
    m_record.start = start;
    return SQLITE_OK;
}

int JournalCodec::readImage(const Span& s, unsigned char* out, sqlite3_int64 from, int n) {
    const int rc = loadRecord(s.record);
    if (rc == SQLITE_IOERR_SHORT_READ)
        return SQLITE_OK;  // a record cut short stays as it is; SQLite's checksum refuses it
    if (rc != SQLITE_OK)
        return rc;
    std::memcpy(out, m_record.plain.data() + (from - s.record - 4), size_t(n));
    return SQLITE_OK;
}

int JournalCodec::readChecksum(const Span& s, unsigned char* out, sqlite3_int64 from, int n) {
    int rc = loadRecord(s.record);
    if (rc == SQLITE_IOERR_SHORT_READ)
        return SQLITE_OK;
    if (rc != SQLITE_OK)
        return rc;
    const sqlite3_int64 at = s.record + 4 + m_pageSize;
    unsigned char v[4];
    rc = readRaw(v, 4, at);
    if (rc == SQLITE_IOERR_SHORT_READ)
        return SQLITE_OK;
    if (rc != SQLITE_OK)
        return rc;
    // The nonce is part of both checksums and cancels out, so it need not be known. With nonce 50
    // and sample sums of 900 encrypted and 600 plain, delta is 300 and 950 on disk becomes 650.
    putBe32(v, getBe32(v) - m_record.delta);
    std::memcpy(out, v + (from - at), size_t(n));
    return SQLITE_OK;
}

int JournalCodec::writeImage(const Span& s, const unsigned char* in, sqlite3_int64 from, int n) {
    const sqlite3_int64 at = s.record + 4;
    std::vector<unsigned char> plain(m_pageSize);
    if (from == at && n == int(m_pageSize)) {
        std::memcpy(plain.data(), in, m_pageSize);
    } else {
        // Part of an image (SQLite writes whole ones): the rest comes from the image on disk.
        if (loadRecord(s.record) != SQLITE_OK)
            return SQLITE_IOERR_WRITE;
        plain = m_record.plain;
        std::memcpy(plain.data() + (from - at), in, size_t(n));
    }
    // The page number goes first; without it the image's key is unknown, and a plain image is
    // never written.
    unsigned char pageNo[4];
    if (readRaw(pageNo, 4, s.record) != SQLITE_OK)
        return SQLITE_IOERR_WRITE;
    std::vector<unsigned char> encrypted(m_pageSize);
    m_record.start = -1;
    if (!m_codec.encryptPage(m_scratch, getBe32(pageNo), plain.data(), encrypted.data(), int(m_pageSize)))
        return SQLITE_IOERR_WRITE;
    const int rc = writeRaw(encrypted.data(), int(m_pageSize), at);
    if (rc != SQLITE_OK)
        return rc;
    // Keeps the record just written in memory, so the checksum that follows gets its delta without
    // reading and decrypting the image again.
    m_record.pageNo = getBe32(pageNo);
    m_record.delta =
        checksumSamples(encrypted.data(), m_pageSize) - checksumSamples(plain.data(), m_pageSize);
    m_record.plain.swap(plain);
    m_record.start = s.record;
    return SQLITE_OK;
}

int JournalCodec::writeChecksum(const Span& s, const unsigned char* in, sqlite3_int64 from, int n) {
    const int rc = loadRecord(s.record);
    if (rc == SQLITE_IOERR_SHORT_READ)
        return writeRaw(in, n, from);  // no image to go with it
    if (rc != SQLITE_OK)
        return rc;
    const sqlite3_int64 at = s.record + 4 + m_pageSize;
    unsigned char v[4] = {0};
    // A partial write is merged into the existing checksum in its plain form before delta is
    // added; a checksum not yet complete on disk counts as zero.
    if (n != 4) {
        const int r = readChecksum(s, v, at, 4);
        if (r != SQLITE_OK)
            return r;
    }
    std::memcpy(v + (from - at), in, size_t(n));
    putBe32(v, getBe32(v) + m_record.delta);
    return writeRaw(v, 4, at);
}

int JournalCodec::read(void* buf, int amt, sqlite3_int64 off) {
    // Fetches the whole range raw; the loop then overwrites just the image and checksum bytes. A
    // short read is kept in rc and returned at the end, so SQLite still learns that the file ended
    // early.
    const int rc = readRaw(buf, amt, off);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    unsigned char* out = static_cast<unsigned char*>(buf);
    for (sqlite3_int64 pos = off, end = off + amt; pos < end;) {
        const Span s = locate(pos);
        const int n = int(std::min(s.end, end) - pos);
        int r = SQLITE_OK;
        if (s.kind == Kind::Image)
            r = readImage(s, out + (pos - off), pos, n);
        else if (s.kind == Kind::Checksum)
            r = readChecksum(s, out + (pos - off), pos, n);
        if (r != SQLITE_OK)
            return r;
        pos += n;
    }
    return rc;
}

int JournalCodec::write(const void* buf, int amt, sqlite3_int64 off) {
    const unsigned char* in = static_cast<const unsigned char*>(buf);
    for (sqlite3_int64 pos = off, end = off + amt; pos < end;) {
        // Located anew for each span, since a header written earlier in this same call can change
        // what the following bytes are.
        const Span s = locate(pos);
        const int n = int(std::min(s.end, end) - pos);
        const unsigned char* part = in + (pos - off);
        int rc = SQLITE_OK;
        switch (s.kind) {
            case Kind::Plain:
                rc = writeRaw(part, n, pos);
                // A header rewritten in a part read before (or the first one): read them again.
                if (pos < m_nextHeader || pos < kHeaderFields)
                    forget();
                break;
            case Kind::PageNumber:
                // The cached image was decrypted under the old page number, so it must not serve a
                // record whose number is being replaced.
                if (m_record.start == s.record)
                    m_record.start = -1;
                rc = writeRaw(part, n, pos);
                break;
            case Kind::Image:
                rc = writeImage(s, part, pos, n);
                break;
            case Kind::Checksum:
                rc = writeChecksum(s, part, pos, n);
                break;
        }
        if (rc != SQLITE_OK)
            return rc;
        pos += n;
    }
    return SQLITE_OK;
}

}  // namespace kddb
