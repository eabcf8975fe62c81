#pragma once

// The page codec of the database file (the published AES-128 page format):
// - the 16-byte key is derived from the pass phrase as the PDF standard security handler does:
//   the pass phrase cut or filled to 32 bytes with the PDF pad string; an owner key that is the MD5
//   of the bare pad string hashed again 50 times; the padded pass phrase RC4-encrypted 20 times,
//   pass i with the owner key XOR i; the key the MD5 of the padded pass phrase followed by that
//   RC4 result, hashed again 50 times;
// - every page is encrypted whole (page 1 with its header too) with AES-128-CBC under the page key
//   MD5(key | page number LE32 | salt) and the initial vector MD5 of four LE32 values of the
//   generator x <- 40692 * x mod 2147483399 started from the page number + 1.
// The rollback journal and the write-ahead log keep their page images in the page format
// (JournalCodec, WalCodec). Temporary files are only read by this layer: they are encrypted as a
// stream, AES-128-CTR under a key derived from the same key, counter = offset / 16.

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kdcodec/kdcodec_global.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

namespace kddb {

class PageCodec;

// The OpenSSL contexts one user of the codec works with (one per open file); not shared between
// threads.
class KDCODEC_EXPORT CodecScratch {
public:
    CodecScratch();
    ~CodecScratch();
    CodecScratch(const CodecScratch&) = delete;
    CodecScratch& operator=(const CodecScratch&) = delete;
    bool ok() const { return cipher && digest; }
    EVP_CIPHER_CTX* cipher;
    EVP_MD_CTX* digest;

    // The page keys and initial vectors worked out last, by page number modulo the slot count:
    // the same pages are written and read again and again (the tree's upper pages, the last
    // leaves), and each costs two MD5s. They depend on the codec's key and the page number alone;
    // a codec other than |keysOf| empties the slots first.
    struct PageKey {
        bool used = false;
        uint32_t pageNo = 0;
        unsigned char key[16];
        unsigned char iv[16];
    };
    static constexpr size_t kPageKeySlots = 256;
    const PageCodec* keysOf = nullptr;
    std::array<PageKey, kPageKeySlots> pageKeys;
};

class KDCODEC_EXPORT PageCodec {
public:
    static constexpr int kKeySize = 16;
    // The codec's fixed four-byte salt of the page key: the bytes 's', 'A', 'l', 'T'.
    static const unsigned char kSalt[4];

    explicit PageCodec(const QByteArray& passPhrase);
    ~PageCodec();
    PageCodec(const PageCodec&) = delete;
    PageCodec& operator=(const PageCodec&) = delete;

    // The key derivation above.
    static void deriveKey(const QByteArray& passPhrase, unsigned char key[kKeySize]);
    // RC4 of |n| bytes in place under |key|.
    static void rc4(const unsigned char* key, size_t keyLen, unsigned char* data, size_t n);

    // One page of |size| bytes (a multiple of 16) from |in| to |out| (distinct buffers). False
    // when OpenSSL fails.
    bool encryptPage(CodecScratch& sc, uint32_t pageNo, const unsigned char* in, unsigned char* out,
                     int size) const;
    bool decryptPage(CodecScratch& sc, uint32_t pageNo, const unsigned char* in, unsigned char* out,
                     int size) const;
    // XORs |n| bytes at file offset |offset| with the stream (encrypts and decrypts alike).
    bool applyStream(CodecScratch& sc, uint64_t offset, unsigned char* data, size_t n) const;

private:
    bool pageKeyAndIv(CodecScratch& sc, uint32_t pageNo, unsigned char key[16], unsigned char iv[16]) const;
    // The page key and initial vector of |pageNo| from |sc|'s slots, worked out when missing.
    const CodecScratch::PageKey* cachedPageKey(CodecScratch& sc, uint32_t pageNo) const;
    bool cbc(CodecScratch& sc, bool encrypt, uint32_t pageNo, const unsigned char* in, unsigned char* out,
             int size) const;
    // Fetched once: an implicit fetch per page costs more than the page's cipher work.
    EVP_MD* m_md5;
    EVP_CIPHER* m_cbc;
    EVP_CIPHER* m_ctr;
    unsigned char m_key[kKeySize];
    unsigned char m_streamKey[kKeySize];
};

}  // namespace kddb
