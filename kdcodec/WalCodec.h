#pragma once

// The write-ahead log of the database file in the form that SQLite built with the page codec
// writes and reads it, so that such a build reads commits that only this layer's log holds, and
// the other way round:
// - the 32-byte log header and the 24-byte header of every frame are plain, as SQLite writes them;
// - the page image of a frame is encrypted whole with the page codec under the key of the page
//   number in the frame's header;
// - the checksums of the frame headers are SQLite's running checksums taken over the encrypted
//   images (the frame header's first 8 bytes and the encrypted image, chained from the previous
//   frame, or from the log header for the first frame).
// SQLite without a codec, above this VFS, writes plain images with checksums over the plain
// images, and reads the log in two shapes: the page image alone (right after its frame header;
// decrypted here, the page number read back from the header in the file) and whole frames (when it
// recovers the log or rewrites checksums: returned as they are on disk, so that it checks the
// running checksums over the encrypted images, as the codec build does). Every write that touches
// a frame's image ends with that frame's checksum taken again from what the file then holds (a
// whole image is written together with it), so a frame never passes as whole with SQLite's own
// values; a write of a frame header alone leaves the frame unchecked until its image comes. Nothing
// is kept between calls: several connections (and processes) write and read one log.

#include <sqlite3.h>

#include <cstdint>

#include "kdcodec/kdcodec_global.h"

namespace kddb {

class CodecScratch;
class PageCodec;

class KDCODEC_EXPORT WalCodec {
public:
    static constexpr int kHeaderSize = 32;
    static constexpr int kFrameHeaderSize = 24;

    // |real| is the log file of the default VFS; |codec| and |scratch| outlive this object.
    // |pageSize| is the database's page size.
    WalCodec(sqlite3_file* real, const PageCodec& codec, CodecScratch& scratch, int pageSize);
    WalCodec(const WalCodec&) = delete;
    WalCodec& operator=(const WalCodec&) = delete;

    int read(void* buf, int amt, sqlite3_int64 off);
    int write(const void* buf, int amt, sqlite3_int64 off);

    // SQLite's running checksum of the log over |n| bytes (a multiple of 8) from |data|, continued
    // from |sum|; |bigEndian| as the log header's magic number says.
    static void checksum(bool bigEndian, const unsigned char* data, int n, uint32_t sum[2]);

private:
    sqlite3_int64 frameSize() const { return sqlite3_int64(m_pageSize) + kFrameHeaderSize; }
    sqlite3_int64 frameStart(sqlite3_int64 frame) const { return kHeaderSize + (frame - 1) * frameSize(); }
    // The frame (from 1) that holds the byte at |off|; 0 for the log header.
    sqlite3_int64 frameAt(sqlite3_int64 off) const {
        return off < kHeaderSize ? 0 : (off - kHeaderSize) / frameSize() + 1;
    }
    int readRaw(void* buf, int amt, sqlite3_int64 off);
    int writeRaw(const void* buf, int amt, sqlite3_int64 off);
    // The page number in the header of |frame| on disk; 0 when there is none.
    uint32_t pageNumberOf(sqlite3_int64 frame);
    // Writes the plain image bytes [from, from + n) of |frame|'s page, |pageNo| its key.
    int writeImage(sqlite3_int64 frame, uint32_t pageNo, const unsigned char* in, int from, int n);
    // Writes the whole plain image |in| of |frame| (its header already on disk) encrypted, with the
    // frame's checksum over it in the same write. |*done| false: the file lacks what the checksum
    // needs (nothing written; the caller writes the image the general way).
    int writeWholeImage(sqlite3_int64 frame, const unsigned char* in, bool* done);
    // Takes |frame|'s checksum again from the file (nothing when the frame is not whole on disk).
    int resum(sqlite3_int64 frame);

    sqlite3_file* m_real;
    const PageCodec& m_codec;
    CodecScratch& m_scratch;
    int m_pageSize;
};

}  // namespace kddb
