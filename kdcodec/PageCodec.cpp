/*
 * Derives a 16-byte key from a pass phrase, then uses it to encrypt and decrypt pages with
 * AES-128-CBC and to XOR byte ranges with an AES-128-CTR stream. The constructor prepares the keys
 * and algorithm objects, which the const methods only read. Changing state lives in the caller's
 * CodecScratch: page calls go through cbc, which gets the page's key and vector from
 * cachedPageKey, and that runs pageKeyAndIv on a miss. Page and stream calls share one cipher
 * context, so each sets it up again before use.
 */
#include "kdcodec/PageCodec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace kddb {

namespace {

// The PDF standard's password pad string.
const unsigned char kPdfPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                   0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                   0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

void md5(const unsigned char* data, size_t n, unsigned char out[16]) {
    unsigned int len = 0;
    EVP_Digest(data, n, out, &len, EVP_md5(), nullptr);
}

// MD5 of |digest| again, |rounds| times.
void rehash(unsigned char digest[16], int rounds) {
    for (int i = 0; i < rounds; ++i) {
        unsigned char next[16];
        md5(digest, 16, next);
        std::memcpy(digest, next, 16);
    }
}

// The byte order is fixed whatever the host's: 0x01020304 is stored as 04 03 02 01.
void putLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

bool digest(EVP_MD_CTX* ctx, const EVP_MD* md, const unsigned char* data, size_t n, unsigned char out[16]) {
    unsigned int len = 0;
    return EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, data, n) == 1 &&
           EVP_DigestFinal_ex(ctx, out, &len) == 1;
}

}  // namespace

// Either allocation may give null, which ok() reports; the destructor's free calls accept null.
CodecScratch::CodecScratch() : cipher(EVP_CIPHER_CTX_new()), digest(EVP_MD_CTX_new()) {}

CodecScratch::~CodecScratch() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MD_CTX_free(digest);
}

const CodecScratch::PageKey* PageCodec::cachedPageKey(CodecScratch& sc, uint32_t pageNo) const {
    if (sc.keysOf != this) {
        for (CodecScratch::PageKey& slot : sc.pageKeys)
            slot.used = false;
        sc.keysOf = this;
    }
    // Pages 5 and 261 both map to slot 5, so each evicts the other. The returned pointer therefore
    // holds its page's values only until another page with the same remainder is looked up.
    CodecScratch::PageKey& slot = sc.pageKeys[pageNo % CodecScratch::kPageKeySlots];
    if (slot.used && slot.pageNo == pageNo)
        return &slot;
    // Marked empty before the refill: pageKeyAndIv may write the key and then fail on the vector,
    // and the slot must not still pass for its old page.
    slot.used = false;
    if (!pageKeyAndIv(sc, pageNo, slot.key, slot.iv))
        return nullptr;
    slot.pageNo = pageNo;
    slot.used = true;
    return &slot;
}

bool PageCodec::cbc(CodecScratch& sc, bool encrypt, uint32_t pageNo, const unsigned char* in,
                    unsigned char* out, int size) const {
    const CodecScratch::PageKey* pk = cachedPageKey(sc, pageNo);
    if (!pk)
        return false;
    // A context that already runs this cipher only takes the page's key and vector: setting the
    // cipher again would make OpenSSL free and allocate its state for every page.
    if (EVP_CIPHER_CTX_get0_cipher(sc.cipher) == m_cbc) {
        // Passing the vector again restarts the CBC chain for each page. Padding stays off from
        // when the cipher was installed; after applyStream has put CTR into the context, the other
        // branch installs CBC and turns padding off again.
        if (EVP_CipherInit_ex(sc.cipher, nullptr, nullptr, pk->key, pk->iv, encrypt ? 1 : 0) != 1)
            return false;
    } else if (EVP_CipherInit_ex(sc.cipher, m_cbc, nullptr, pk->key, pk->iv, encrypt ? 1 : 0) != 1 ||
               EVP_CIPHER_CTX_set_padding(sc.cipher, 0) != 1) {
        return false;
    }
    int n1 = 0, n2 = 0;
    // With padding off, the output is as long as the input and the final call adds nothing; it
    // fails if |size| leaves a partial block.
    return EVP_CipherUpdate(sc.cipher, out, &n1, in, size) == 1 &&
           EVP_CipherFinal_ex(sc.cipher, out + n1, &n2) == 1 && n1 + n2 == size;
}

const unsigned char PageCodec::kSalt[4] = {'s', 'A', 'l', 'T'};

PageCodec::PageCodec(const QByteArray& passPhrase)
    : m_md5(EVP_MD_fetch(nullptr, "MD5", nullptr)),
      m_cbc(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
      m_ctr(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr)) {
    deriveKey(passPhrase, m_key);
    // The 7 letters go in without a terminating zero, so MD5 runs over 23 bytes, while a page
    // key's input has 24.
    unsigned char seed[kKeySize + 7];
    std::memcpy(seed, m_key, kKeySize);
    std::memcpy(seed + kKeySize, "journal", 7);
    md5(seed, sizeof(seed), m_streamKey);
}

PageCodec::~PageCodec() {
    EVP_MD_free(m_md5);
    EVP_CIPHER_free(m_cbc);
    EVP_CIPHER_free(m_ctr);
}

void PageCodec::rc4(const unsigned char* key, size_t keyLen, unsigned char* data, size_t n) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<unsigned char>(i);
    // |keyLen| must not be 0, as it is the divisor here. The state is rebuilt on every call, so a
    // second call with the same key undoes the first.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % keyLen]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    for (size_t k = 0, i = 0, j = 0; k < n; ++k) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        data[k] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

void PageCodec::deriveKey(const QByteArray& passPhrase, unsigned char key[kKeySize]) {
    unsigned char padded[32];
    // A 5-byte pass phrase is followed by the first 27 pad bytes, an empty one gives the whole
    // pad, and bytes after the 32nd have no effect on the key.
    const size_t n = std::min<size_t>(size_t(passPhrase.size()), 32);
    std::memcpy(padded, passPhrase.constData(), n);
    std::memcpy(padded + n, kPdfPad, 32 - n);

    unsigned char owner[16];
    md5(kPdfPad, 32, owner);
    rehash(owner, 50);

    unsigned char both[64];
    std::memcpy(both, padded, 32);
    // Points into the second half of |both|, so the RC4 passes leave the 64 bytes ready for the
    // final MD5 without another copy.
    unsigned char* encrypted = both + 32;
    std::memcpy(encrypted, padded, 32);
    for (int i = 0; i < 20; ++i) {
        unsigned char k[16];
        for (int j = 0; j < 16; ++j)
            k[j] = static_cast<unsigned char>(owner[j] ^ i);
        rc4(k, 16, encrypted, 32);
    }
    md5(both, 64, key);
    rehash(key, 50);
}

bool PageCodec::pageKeyAndIv(CodecScratch& sc, uint32_t pageNo, unsigned char key[16],
                             unsigned char iv[16]) const {
    unsigned char k[kKeySize + 8];
    std::memcpy(k, m_key, kKeySize);
    putLe32(k + kKeySize, pageNo);
    std::memcpy(k + kKeySize + 4, kSalt, 4);

    unsigned char seq[16];
    // 64 bits keep the + 1 from wrapping at the highest page number and hold the products below.
    // Page 1 starts at 2, giving 81384 and then 1164194329 as the first two words.
    uint64_t x = uint64_t(pageNo) + 1;
    for (int i = 0; i < 4; ++i) {
        x = (40692 * x) % 2147483399ULL;
        putLe32(seq + 4 * i, static_cast<uint32_t>(x));
    }
    return digest(sc.digest, m_md5, k, sizeof(k), key) && digest(sc.digest, m_md5, seq, 16, iv);
}

bool PageCodec::encryptPage(CodecScratch& sc, uint32_t pageNo, const unsigned char* in, unsigned char* out,
                            int size) const {
    return cbc(sc, true, pageNo, in, out, size);
}

bool PageCodec::decryptPage(CodecScratch& sc, uint32_t pageNo, const unsigned char* in, unsigned char* out,
                            int size) const {
    return cbc(sc, false, pageNo, in, out, size);
}

bool PageCodec::applyStream(CodecScratch& sc, uint64_t offset, unsigned char* data, size_t n) const {
    EVP_CIPHER_CTX* ctx = sc.cipher;
    if (n == 0)
        return true;
    unsigned char counter[16] = {0};
    // CTR counts blocks as a big-endian number, so the block index fills the last 8 bytes from the
    // end. Offset 40 gives block 2 with 8 bytes to skip.
    uint64_t block = offset / 16;
    for (int i = 15; i >= 8; --i, block >>= 8)
        counter[i] = static_cast<unsigned char>(block);
    if (EVP_EncryptInit_ex(ctx, m_ctr, nullptr, m_streamKey, counter) != 1)
        return false;
    int len = 0;
    // Encrypting |lead| throwaway bytes moves the keystream to the exact offset, so a byte gets
    // the same stream byte however the range is split into calls.
    unsigned char skip[16] = {0};
    const int lead = int(offset % 16);
    if (lead > 0 && EVP_EncryptUpdate(ctx, skip, &len, skip, lead) != 1)
        return false;
    // CTR keeps no state beyond the counter, so one pass over the buffer in place is enough.
    size_t done = 0;
    while (done < n) {
        // OpenSSL takes the length as an int, so a larger |n| goes through in pieces of at most 1
        // MiB. If a later piece fails, the earlier ones are already changed in place.
        const int chunk = int(std::min<size_t>(n - done, 1 << 20));
        if (EVP_EncryptUpdate(ctx, data + done, &len, data + done, chunk) != 1)
            return false;
        done += size_t(chunk);
    }
    return true;
}

}  // namespace kddb
