/*
 * Computes the two digests that describe a chunk: a 32-bit rolling checksum in plain arithmetic,
 * and an MD5 through OpenSSL. chunkTable cuts a buffer into chunks and runs both over each piece,
 * using md5Hex, which wraps a short-lived Md5Stream. A stream is constructed, fed by update and
 * ended by a single hex() call. The calls share no state but the MD5 algorithm object, which is
 * fetched on first use and kept.
 */
#include "Checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace devcloud {

const char* const kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

namespace {

std::string hexOf(const unsigned char* digest, unsigned int length) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace

uint32_t weakChecksum(const void* data, size_t size) {
    // b = sum of (n - i) * s(i) is the sum of the running sums of a; unsigned wrap-around keeps the
    // low 16 bits exact.
    const signed char* p = static_cast<const signed char*>(data);
    uint32_t a = 0;
    uint32_t b = 0;
    for (size_t i = 0; i < size; ++i) {
        // The cast through int32_t keeps the sign, so byte 0xFF counts as -1. Bytes 1, 2 give a =
        // 3 and b = 1 + 3 = 4, hence 0x00040003.
        a += static_cast<uint32_t>(static_cast<int32_t>(p[i]));
        b += a;
    }
    return ((b & 0xFFFFu) << 16) | (a & 0xFFFFu);
}

uint32_t weakChecksumRoll(uint32_t sum, char out, char in) {
    const int32_t o = static_cast<signed char>(out);
    const int32_t i = static_cast<signed char>(in);
    uint32_t a = sum & 0xFFFFu;
    uint32_t b = sum >> 16;
    a = (a - static_cast<uint32_t>(o) + static_cast<uint32_t>(i)) & 0xFFFFu;
    // The leaving byte was counted kChunkSize times in b. Adding the new a counts each remaining
    // byte once more and the entering byte once, so a must be updated first.
    b = (b - static_cast<uint32_t>(o * static_cast<int32_t>(kChunkSize)) + a) & 0xFFFFu;
    return (b << 16) | a;
}

namespace {

// EVP_md5() makes every init look the algorithm up in the providers again; it is fetched once.
const EVP_MD* md5Algorithm() {
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return md;
}

}  // namespace

Md5Stream::Md5Stream() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md5Algorithm(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("MD5 is not available");
    }
    m_ctx = ctx;
}

Md5Stream::~Md5Stream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Md5Stream::update(const void* data, size_t size) {
    if (size)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size);
}

std::string Md5Stream::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &length);
    return hexOf(digest, length);
}

std::string md5Hex(const void* data, size_t size) {
    Md5Stream md5;
    md5.update(data, size);
    return md5.hex();
}

bool isMd5Hex(const std::string& text) {
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::vector<ChunkDigest> chunkTable(const void* data, size_t size) {
    std::vector<ChunkDigest> table;
    const char* bytes = static_cast<const char*>(data);
    // 2097144 bytes give two chunks, the second at offset 2097143 with size 1; empty input gives
    // an empty table.
    for (size_t offset = 0; offset < size; offset += static_cast<size_t>(kChunkSize)) {
        ChunkDigest d;
        d.offset = static_cast<int64_t>(offset);
        d.size = static_cast<int64_t>(std::min(static_cast<size_t>(kChunkSize), size - offset));
        d.checkSum = weakChecksum(bytes + offset, static_cast<size_t>(d.size));
        d.md5 = md5Hex(bytes + offset, static_cast<size_t>(d.size));
        table.push_back(std::move(d));
    }
    return table;
}

}  // namespace devcloud
