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
// values; a write of a frame header alone leaves the frame unchecked until its image comes.
// SQLite writes a frame's header and then its image: the header waits in memory for its image, and
// the two go to disk in one write with the checksum in place (any other call on the file writes a
// waiting header first). A waiting header is no risk: until its image is written the frame is as
// absent as if the writer had stopped before its header. Besides that, only the log header's
// magic number, salts and checksum are kept, under their salts: the salts change whenever the log
// starts again, so a frame header with the same salts belongs to the same log header. The sum of
// the frame written last is kept too and used for the next frame only when SQLite's own running sum
// in that frame's header shows that SQLite goes on from that very frame (not from one that another
// connection wrote in its place after a transaction was rolled back). Everything else comes from
// the file at each call: several connections (and processes) write and read one log.

#include <sqlite3.h>

#include <cstdint>
#include <vector>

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
    // Writes a frame header that waits for its image; every call on the file other than read and
    // write calls this first.
    int flush();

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
    // Encrypts the plain image |in| of page |pageNo| into |encrypted| and puts the frame's checksum
    // into |sumOut| (8 bytes): going on from |before| (8 bytes), over |header|'s first 8 bytes and the
    // encrypted image, in the byte order of the log header's |magic|. False when OpenSSL fails.
    bool seal(uint32_t pageNo, const unsigned char* magic, const unsigned char* before,
              const unsigned char* header, const unsigned char* in, unsigned char* encrypted,
              unsigned char* sumOut);
    // Takes |frame|'s checksum again from the file (nothing when the frame is not whole on disk).
    int resum(sqlite3_int64 frame);
    // Writes the waiting header with the whole plain image |in| of its frame, encrypted, and the
    // frame's checksum, in one write. |*done| false: the log header is not whole on disk or does
    // not match the frame's salts, or the frame before is not there (nothing written).
    int writeWaitingFrame(const unsigned char* in, bool* done);
    // The log header whose salts are |salts| (8 bytes): its magic number and checksum, from the
    // file when they are not known yet. False when the file's log header has other salts or is
    // not whole.
    bool logHeaderFor(const unsigned char* salts, int* rc);
    // Whether the waiting frame, whose plain image is |in|, goes on from the frame this object
    // wrote last (as SQLite's own running sum in its header shows), so that the sum written there
    // is the one to go on from, without reading it back.
    bool continuesLastFrame(const unsigned char* in) const;
    void learnLogHeader(const unsigned char* header);

    sqlite3_file* m_real;
    const PageCodec& m_codec;
    CodecScratch& m_scratch;
    int m_pageSize;

    // The frame header that waits for its image (frame 0: none).
    sqlite3_int64 m_waitingFrame = 0;
    unsigned char m_waitingHeader[kFrameHeaderSize] = {};
    // The log header last seen: salts, magic number and checksum (m_logSalts valid when m_logKnown).
    bool m_logKnown = false;
    unsigned char m_logSalts[8] = {};
    unsigned char m_logMagic[4] = {};
    unsigned char m_logSum[8] = {};
    std::vector<unsigned char> m_frame;  // one frame's bytes on their way to or from the file
    // The frame this object wrote last through the waiting header (frame 0: none): its salts,
    // SQLite's own sum from its header and the sum written in its place.
    struct LastFrame {
        sqlite3_int64 frame = 0;
        unsigned char salts[8] = {};
        unsigned char sqliteSum[8] = {};
        unsigned char sum[8] = {};
    } m_last;
};

}  // namespace kddb
