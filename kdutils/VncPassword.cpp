/*
 * Encrypts and decrypts 8-byte blocks with a table-driven DES and builds the VNC password
 * operations on it. Blocks are handled as 64-bit integers whose top bit is position 1 of the
 * tables. DesCrypt derives its round keys into a member at the start of a run and wipes them at
 * the end, so one object must not serve two threads at once. VncPassCrypt uses the fixed key to
 * convert stored passwords, but the kept plain password as the key for a challenge, so updatePlain
 * has to come before challengeAndResponseIsValid.
 */
#include "kdutils/VncPassword.h"

#include <QString>

#include <cstring>

#include "kdutils/CStringCodec.h"

namespace {

// The fixed key of the VNC password scheme (the same in every implementation of the protocol).
const uint8_t kVncKey[8] = {23, 82, 107, 6, 35, 78, 88, 7};

// FIPS 46 tables; positions count from 1 at the most significant bit.
const uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kIp: kIp[0] is 58, so kFp[57] is 1. Changing one table without the other breaks
// decryption.
const uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                         38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                         36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                         34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48: each group of six is four bits of the half plus the neighbouring bit on
// either side, wrapping around at the ends (32 comes first, 1 last).
const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                        12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                        22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// No multiple of 8 appears here, so the lowest bit of each loaded key byte has no effect on the
// schedule.
const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the width of a key half, so the halves are back at their starting value
// after round 16.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Picks the bits named by |table| (1 = the most significant of |inBits|) from |in|.
uint64_t permute(uint64_t in, const uint8_t* table, int n, int inBits) {
    uint64_t out = 0;
    for (int i = 0; i < n; ++i) {
        // Entry 1 of a 64-bit input shifts by 63 and entry 64 by 0. Entries must lie in
        // 1..|inBits|, or the shift count is out of range. The result sits in the low |n| bits,
        // first entry highest.
        out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
    }
    return out;
}

uint64_t load(const uint8_t* b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        // The first byte ends up on top, which makes its highest bit position 1 for permute.
        // store() has to use the same order.
        v = (v << 8) | b[i];
    }
    return v;
}

void store(uint64_t v, uint8_t* b) {
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

uint8_t reverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        // Bit 0 goes in first and is pushed to the top: 0x06 becomes 0x60.
        r = static_cast<uint8_t>((r << 1) | ((b >> i) & 1u));
    }
    return r;
}

uint32_t feistel(uint32_t r, uint64_t subkey) {
    const uint64_t x = permute(r, kE, 48, 32) ^ subkey;
    uint32_t s = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned six = static_cast<unsigned>((x >> (42 - 6 * i)) & 0x3F);
        // The outer two of the six bits choose the row, the inner four the column. For 27 (binary
        // 011011) the row is 1 and the column 13, so the index is 29, and the first box gives 5.
        const unsigned row = ((six >> 4) & 2u) | (six & 1u);
        const unsigned col = (six >> 1) & 0xF;
        s = (s << 4) | kS[i][row * 16 + col];
    }
    return static_cast<uint32_t>(permute(s, kP, 32, 32));
}

// Overwrites |n| bytes so that the compiler cannot drop the write.
void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) {
        *v++ = 0;
    }
}

}  // namespace

DesCrypt::DesCrypt() {
    clearSchedule();
}

DesCrypt::~DesCrypt() {
    clearSchedule();
}

void DesCrypt::encrypt(uint8_t* out, const uint8_t* in, size_t count, const uint8_t key[8]) {
    // |out| may be the same buffer as |in|, because run() loads a block completely before it
    // stores the result.
    run(out, in, count, key, false);
}

void DesCrypt::decrypt(uint8_t* out, const uint8_t* in, size_t count, const uint8_t key[8]) {
    run(out, in, count, key, true);
}

void DesCrypt::makeSchedule(const uint8_t key[8]) {
    uint8_t ordered[8];
    for (int i = 0; i < 8; ++i) {
        // kPc1 counts from the top bit, while VNC keys count from the bottom one, hence the
        // reversal. Together with the bits kPc1 drops, this means that the top bit of each key
        // byte is ignored: 0x41 and 0xC1 act as the same key byte.
        ordered[i] = reverseBits(key[i]);
    }
    const uint64_t cd = permute(load(ordered), kPc1, 56, 64);
    wipe(ordered, sizeof ordered);
    // The 56 selected bits split into two 28-bit halves that rotate separately.
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            // A rotation within 28 bits: the bit leaving at the top returns at the bottom, and the
            // mask removes its copy in bit 28. 0x8000001 becomes 0x0000003. The rotations add up
            // from round to round, so the round keys have to be made in order.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        const uint64_t k = permute((static_cast<uint64_t>(c) << 28) | d, kPc2, 48, 56);
        m_schedule[2 * round] = static_cast<uint32_t>(k >> 24) & 0xFFFFFF;
        m_schedule[2 * round + 1] = static_cast<uint32_t>(k) & 0xFFFFFF;
    }
}

void DesCrypt::clearSchedule() {
    wipe(m_schedule, sizeof m_schedule);
}

void DesCrypt::run(uint8_t* out, const uint8_t* in, size_t count, const uint8_t key[8], bool decrypt) {
    makeSchedule(key);
    // With |count| 20, blocks start at 0 and 8; the last four bytes of |out| are not written.
    for (size_t at = 0; at + 8 <= count; at += 8) {
        const uint64_t block = permute(load(in + at), kIp, 64, 64);
        uint32_t l = static_cast<uint32_t>(block >> 32);
        uint32_t r = static_cast<uint32_t>(block);
        for (int round = 0; round < 16; ++round) {
            // Decryption is the same loop with the round keys taken from last to first.
            const int k = decrypt ? 15 - round : round;
            const uint64_t subkey = (static_cast<uint64_t>(m_schedule[2 * k]) << 24) | m_schedule[2 * k + 1];
            const uint32_t next = l ^ feistel(r, subkey);
            l = r;
            r = next;
        }
        // The halves are joined with |r| on top, which undoes the swap of the last round. Without
        // this, running the rounds with reversed keys would not give back the input.
        store(permute((static_cast<uint64_t>(r) << 32) | l, kFp, 64, 64), out + at);
    }
    clearSchedule();
}

// ---------------------------------------------------------------------------------------------

VncPassCrypt::VncPassCrypt() {
    clearPlainPass();
}

VncPassCrypt::~VncPassCrypt() {
    clearPlainPass();
}

void VncPassCrypt::getEncryptedPass(uint8_t encrypted[8], const uint8_t plain[8]) {
    DesCrypt des;
    des.encrypt(encrypted, plain, 8, kVncKey);
}

void VncPassCrypt::getPlainPass(uint8_t plain[8], const uint8_t encrypted[8]) {
    DesCrypt des;
    des.decrypt(plain, encrypted, 8, kVncKey);
}

void VncPassCrypt::updatePlain(const uint8_t encrypted[8]) {
    getPlainPass(m_plainPassword, encrypted);
}

bool VncPassCrypt::challengeAndResponseIsValid(const uint8_t challenge[16], const uint8_t response[16]) {
    uint8_t expected[16];
    DesCrypt des;
    // The kept password is the key here and the challenge is the data; its 16 bytes are two blocks
    // encrypted independently.
    des.encrypt(expected, challenge, 16, m_plainPassword);
    const bool valid = std::memcmp(expected, response, 16) == 0;
    // These bytes are the correct answer to the challenge, so they are not left on the stack.
    wipe(expected, sizeof expected);
    return valid;
}

void VncPassCrypt::clearPlainPass() {
    // After this, updatePlain has to be called again before a response can be checked.
    wipe(m_plainPassword, sizeof m_plainPassword);
}

// ---------------------------------------------------------------------------------------------

void getVNCCryptedPassword(uint8_t out[8], const wchar_t* password) {
    const QString text = password ? QString::fromWCharArray(password) : QString();
    uint8_t block[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // The first eight characters; of a character whose bytes would pass the eighth none is taken.
    size_t used = 0;
    int taken = 0;
    for (int i = 0; i < text.size() && taken < 8; ++taken) {
        // A surrogate pair is converted as one unit and counts as one character, since half a pair
        // cannot be encoded by itself.
        const int width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray bytes = toCString(text.mid(i, width));
        i += width;
        // Stops here instead of trying later, shorter characters. With three bytes per character,
        // the third would need 9 bytes, so two are kept and the last two bytes of the block stay
        // zero.
        if (used + static_cast<size_t>(bytes.size()) > sizeof block) {
            break;
        }
        std::memcpy(block + used, bytes.constData(), static_cast<size_t>(bytes.size()));
        used += static_cast<size_t>(bytes.size());
    }
    VncPassCrypt::getEncryptedPass(out, block);
    wipe(block, sizeof block);
}
