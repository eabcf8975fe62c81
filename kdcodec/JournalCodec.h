#pragma once

// The rollback journal of the database file in the form that SQLite built with the page codec
// writes and reads it, so that such a build rolls back a transaction that this layer left
// unfinished, and the other way round:
// - the journal headers, the page number in front of each page record and the bytes between
//   records are plain, as SQLite writes them;
// - the page image of a record is encrypted whole with the page codec under the key of the
//   record's page number (the image of page 1 with its header too);
// - the record's checksum is SQLite's (the journal's nonce plus every 200th byte of the image,
//   counted back from its end) computed over the encrypted image.
// SQLite without a codec, above this VFS, writes and reads plain images with the checksum over the
// plain image; JournalCodec turns the one form into the other for one open journal file. It finds
// the records from the journal headers: each header gives the sector size (the header's length)
// and the page size; a header with the journal's magic and a record count closes its part of the
// journal, and the next header follows at the next multiple of the sector size; a header with
// zeros in place of the magic (not synced yet) or with the count 0xffffffff extends to the end of
// the file.

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "kdcodec/kdcodec_global.h"

namespace kddb {

class CodecScratch;
class PageCodec;

class KDCODEC_EXPORT JournalCodec {
public:
    // |real| is the journal file of the default VFS; |codec| and |scratch| outlive this object.
    JournalCodec(sqlite3_file* real, const PageCodec& codec, CodecScratch& scratch);
    JournalCodec(const JournalCodec&) = delete;
    JournalCodec& operator=(const JournalCodec&) = delete;

    int read(void* buf, int amt, sqlite3_int64 off);
    int write(const void* buf, int amt, sqlite3_int64 off);
    // The file was truncated: its structure is read again.
    void forget();

    // A journal of an earlier build of this layer, encrypted whole with the codec's stream
    // cipher: its first bytes decrypt to the journal magic.
    static bool isStreamJournal(sqlite3_file* real, const PageCodec& codec, CodecScratch& scratch);

    // SQLite's checksum of a page image without the nonce: every 200th byte counted back from the
    // end of the image, the first byte excluded.
    static uint32_t checksumSamples(const unsigned char* image, uint32_t pageSize);

private:
    enum class Kind { Plain, PageNumber, Image, Checksum };
    struct Span {
        Kind kind;
        sqlite3_int64 record;  // start of the record (its page number), for the record's fields
        sqlite3_int64 end;     // where this span ends (exclusive)
    };
    // A part of the journal whose header carries a record count.
    struct Closed {
        sqlite3_int64 header;
        sqlite3_int64 recordsEnd;
    };
    // What one record holds, read and decrypted once for its reads and its checksum.
    struct Record {
        sqlite3_int64 start = -1;
        uint32_t pageNo = 0;
        uint32_t delta = 0;  // checksum over the encrypted image minus the one over the plain image
        std::vector<unsigned char> plain;
    };

    int readRaw(void* buf, int amt, sqlite3_int64 off);
    int writeRaw(const void* buf, int amt, sqlite3_int64 off);
    // Reads the sector and page size from the first header; false while there is none that SQLite
    // would accept.
    bool geometry();
    Span locate(sqlite3_int64 off);
    Span inRecords(sqlite3_int64 recordsStart, sqlite3_int64 off, sqlite3_int64 limit) const;
    sqlite3_int64 recordSize() const { return sqlite3_int64(m_pageSize) + 8; }
    // Loads m_record for the record at |start| from the file; SQLITE_OK, SQLITE_IOERR_SHORT_READ
    // when the record is not complete on disk, or an error.
    int loadRecord(sqlite3_int64 start);
    int readImage(const Span& s, unsigned char* out, sqlite3_int64 from, int n);
    int readChecksum(const Span& s, unsigned char* out, sqlite3_int64 from, int n);
    int writeImage(const Span& s, const unsigned char* in, sqlite3_int64 from, int n);
    int writeChecksum(const Span& s, const unsigned char* in, sqlite3_int64 from, int n);

    sqlite3_file* m_real;
    const PageCodec& m_codec;
    CodecScratch& m_scratch;
    uint32_t m_pageSize = 0;  // 0: no header read yet
    uint32_t m_sectorSize = 0;
    std::vector<Closed> m_closed;  // in file order
    sqlite3_int64 m_nextHeader = 0;
    Record m_record;
};

}  // namespace kddb
