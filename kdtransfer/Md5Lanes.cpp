/*
 * Computes MD5 digests, either block by block for one message or for up to kLanes messages side by
 * side in vector registers. A State is set up by init, fed whole blocks through blocks or
 * blocksInLanes in any mix, and turned into hex text by finish, which adds the padding. The vector
 * path is chosen through one process-wide setting, determined from the processor on first use and
 * changeable with useLanes. Every path leaves the same state behind, so the setting affects speed
 * only.
 */
#include "kdtransfer/internal/Md5Lanes.h"

#include <immintrin.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

namespace kdmd5 {

namespace {

// The additive constants: the integer part of 2^32 * |sin(i + 1)|.
const std::array<uint32_t, 64>& constants() {
    // Built once, on the first call; the language makes the initialisation of a local static safe
    // against concurrent first calls.
    static const std::array<uint32_t, 64> k = [] {
        std::array<uint32_t, 64> t{};
        for (int i = 0; i < 64; ++i) {
            // The argument is in radians: i = 0 gives 0.84147... * 2^32, cut to 0xd76aa478. The
            // absolute value is needed because the sine is negative for some steps, for example i
            // = 3.
            t[size_t(i)] =
                static_cast<uint32_t>(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
        }
        return t;
    }();
    return k;
}

// One row for each round. The vector versions read this table, while block passes the same numbers
// to KDMD5_ROUND; the two must stay equal.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The message word that step i adds.
constexpr int wordOf(int i) {
    // Each round visits all sixteen words in an order of its own: step 17 takes word 6 (86 % 16),
    // step 33 word 8 (104 % 16) and step 49 word 7 (343 % 16).
    return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

// Put together from single bytes, so it needs no alignment and does not depend on the machine's
// byte order: 01 02 03 04 becomes 0x04030201.
inline uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// |s| must lie in 1..31, since a shift by 32 is undefined; the rotations used here run from 4 to
// 23.
inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// The state words are not moved between steps. KDMD5_ROUND passes them in shifted order instead (a
// b c d, then d a b c), and after four steps the names fit again.
#define KDMD5_STEP(f, a, b, c, d, x, k, s) \
    a += f(b, c, d) + (x) + (k);           \
    a = rotl(a, s) + (b);
// The sixteen steps of one round, four at a time, with the round's four rotations.
#define KDMD5_ROUND(f, first, s0, s1, s2, s3)                             \
    for (int i = (first); i < (first) + 16; i += 4) {                     \
        KDMD5_STEP(f, a, b, c, d, m[wordOf(i)], k[size_t(i)], s0)         \
        KDMD5_STEP(f, d, a, b, c, m[wordOf(i + 1)], k[size_t(i + 1)], s1) \
        KDMD5_STEP(f, c, d, a, b, m[wordOf(i + 2)], k[size_t(i + 2)], s2) \
        KDMD5_STEP(f, b, c, d, a, m[wordOf(i + 3)], k[size_t(i + 3)], s3) \
    }
// Picks c where a bit of b is set and d elsewhere, with one operation fewer than (b & c) | (~b &
// d).
#define KDMD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define KDMD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define KDMD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define KDMD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Digests the 64 bytes at |p| into |h| in place.
void block(uint32_t h[4], const unsigned char* p) {
    const std::array<uint32_t, 64>& k = constants();
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = load32(p + 4 * i);
    }
    // The round macros refer to a, b, c, d, m and k by name, so these locals cannot be renamed
    // alone.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    KDMD5_ROUND(KDMD5_F, 0, 7, 12, 17, 22)
    KDMD5_ROUND(KDMD5_G, 16, 5, 9, 14, 20)
    KDMD5_ROUND(KDMD5_H, 32, 4, 11, 16, 23)
    KDMD5_ROUND(KDMD5_I, 48, 6, 10, 15, 21)
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

// The shift counts are passed in a register, so |s| need not be a compile-time constant.
__attribute__((target("avx2"))) inline __m256i rotlv(__m256i x, int s) {
    return _mm256_or_si256(_mm256_sll_epi32(x, _mm_cvtsi32_si128(s)),
                           _mm256_srl_epi32(x, _mm_cvtsi32_si128(32 - s)));
}

// The state of eight lanes into registers (s[j] holds word j of every lane) and back.
__attribute__((target("avx2"), always_inline)) inline void loadState(const uint32_t h[kLanes][4],
                                                                     __m256i s[4]) {
    for (int j = 0; j < 4; ++j) {
        // setr puts its first argument into the lowest element, so lane 0 is element 0, as
        // storeState expects when it writes the registers to memory.
        s[j] = _mm256_setr_epi32(int(h[0][j]), int(h[1][j]), int(h[2][j]), int(h[3][j]), int(h[4][j]),
                                 int(h[5][j]), int(h[6][j]), int(h[7][j]));
    }
}

__attribute__((target("avx2"), always_inline)) inline void storeState(const __m256i s[4],
                                                                      uint32_t h[kLanes][4]) {
    // The aligned store below faults on an address that is not a multiple of 32. The array is
    // ordered by word, then lane, and the last loop turns it back into lane, then word.
    alignas(32) uint32_t out[4][kLanes];
    for (int j = 0; j < 4; ++j) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[j]), s[j]);
    }
    for (int lane = 0; lane < kLanes; ++lane) {
        for (int j = 0; j < 4; ++j) {
            h[lane][j] = out[j][lane];
        }
    }
}

// Words 0..7 of eight rows (one a lane) as eight columns: out[w] holds word w of every lane.
__attribute__((target("avx2"), always_inline)) inline void transpose8(const __m256i r[kLanes],
                                                                      __m256i out[8]) {
    // Unpacking works within each 128-bit half. With rows a and b, t0 becomes a0 b0 a1 b1 | a4 b4
    // a5 b5 and t1 holds words 2, 3, 6 and 7.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Pairs are joined to fours: u0 is word 0 of rows 0 to 3, then word 4 of the same rows; u4
    // holds the same for rows 4 to 7.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the two low halves, which gives words 0 to 3; 0x31 joins the high halves for
    // words 4 to 7.
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The sixteen message words of block n of every lane (m[w] holds word w of every lane; x86 is
// little-endian, as MD5 reads its words).
__attribute__((target("avx2"), always_inline)) inline void loadWords(const unsigned char* const data[kLanes],
                                                                     const size_t step[kLanes], size_t n,
                                                                     __m256i m[16]) {
    // A 64-byte block is two rows of 32 bytes: the first half fills m[0..7], the second m[8..15].
    for (int half = 0; half < 2; ++half) {
        __m256i rows[kLanes];
        for (int lane = 0; lane < kLanes; ++lane) {
            rows[lane] = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(data[lane] + n * step[lane] + 32 * size_t(half)));
        }
        transpose8(rows, m + 8 * half);
    }
}

// The state after a block: the lanes' rounds added to what they started from.
__attribute__((target("avx2"), always_inline)) inline void addRounds(__m256i s[4], __m256i a, __m256i b,
                                                                     __m256i c, __m256i d) {
    s[0] = _mm256_add_epi32(s[0], a);
    s[1] = _mm256_add_epi32(s[1], b);
    s[2] = _mm256_add_epi32(s[2], c);
    s[3] = _mm256_add_epi32(s[3], d);
}

// Eight messages' blocks side by side, lane i reading its n-th block at data[i] + n * step[i]
// (a lane that is left out reads one block of its own again and again, with step 0).
__attribute__((target("avx2"))) void blocks8(uint32_t h[kLanes][4], const unsigned char* const data[kLanes],
                                             const size_t step[kLanes], size_t count) {
    // The state is loaded once, stays in registers over all |count| blocks and is stored once at
    // the end.
    const std::array<uint32_t, 64>& k = constants();
    __m256i st[4];
    loadState(h, st);
    // AVX2 has no NOT instruction; XOR with all ones gives the ~d of the fourth round.
    const __m256i ones = _mm256_set1_epi32(-1);
    for (size_t n = 0; n < count; ++n) {
        __m256i m[16];
        loadWords(data, step, n, m);
        __m256i a = st[0], b = st[1], c = st[2], d = st[3];
        // Unrolled: the rotations become immediates and the message words stay in registers.
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            __m256i f;
            if (i < 16) {
                f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
            } else if (i < 32) {
                f = _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
            } else if (i < 48) {
                f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
            } else {
                f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)));
            }
            // a + k + m does not wait for f, which needs the step before.
            const __m256i sum = _mm256_add_epi32(
                f, _mm256_add_epi32(a, _mm256_add_epi32(_mm256_set1_epi32(int(k[size_t(i)])), m[wordOf(i)])));
            // Here the words do move. The order matters: |sum| has already used the old a, d is
            // saved before c overwrites it, and b is copied to c before it changes.
            const __m256i t = d;
            d = c;
            c = b;
            b = _mm256_add_epi32(b, rotlv(sum, kShift[i]));
            a = t;
        }
        addRounds(st, a, b, c, d);
    }
    storeState(st, h);
}

// The same with AVX-512 on 256-bit registers: one instruction for each round function (ternary
// logic) and for the rotation.
__attribute__((target("avx2,avx512f,avx512vl"))) void blocks8x(uint32_t h[kLanes][4],
                                                               const unsigned char* const data[kLanes],
                                                               const size_t step[kLanes], size_t count) {
    // Must give the same states as blocks8. It may run only where best has found both AVX-512
    // features.
    const std::array<uint32_t, 64>& k = constants();
    __m256i st[4];
    loadState(h, st);
    for (size_t n = 0; n < count; ++n) {
        __m256i m[16];
        loadWords(data, step, n, m);
        __m256i a = st[0], b = st[1], c = st[2], d = st[3];
        // Unrolled: the rotations become immediates and the message words stay in registers.
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            __m256i f;
            if (i < 16) {
                // The constant is a truth table: the result for bits b, c, d is its bit 4b + 2c +
                // d. For b = 1, c = 1, d = 0 that is bit 6 of 0xCA, which is 1, the value of c.
                f = _mm256_ternarylogic_epi32(b, c, d, 0xCA);  // b ? c : d
            } else if (i < 32) {
                f = _mm256_ternarylogic_epi32(b, c, d, 0xE4);  // d ? b : c
            } else if (i < 48) {
                f = _mm256_ternarylogic_epi32(b, c, d, 0x96);  // b ^ c ^ d
            } else {
                f = _mm256_ternarylogic_epi32(b, c, d, 0x39);  // c ^ (b | ~d)
            }
            // a + k + m does not wait for f, which needs the step before.
            const __m256i sum = _mm256_add_epi32(
                f, _mm256_add_epi32(a, _mm256_add_epi32(_mm256_set1_epi32(int(k[size_t(i)])), m[wordOf(i)])));
            const __m256i t = d;
            d = c;
            c = b;
            b = _mm256_add_epi32(b, _mm256_rolv_epi32(sum, _mm256_set1_epi32(kShift[i])));
            a = t;
        }
        addRounds(st, a, b, c, d);
    }
    storeState(st, h);
}

// The VL feature is required besides F because blocks8x uses the AVX-512 instructions on 256-bit
// registers.
Lanes best() {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        return Lanes::Avx512;
    }
    return __builtin_cpu_supports("avx2") ? Lanes::Avx2 : Lanes::OneByOne;
}

// The Lanes value in use, or -1 while none has been determined. Relaxed access is enough, as no
// other data is published through it.
std::atomic<int> g_lanes{-1};

}  // namespace

// MD5's standard start values. |bytes| must start at 0 because finish derives the message length
// from it.
void init(State& s) {
    s.h[0] = 0x67452301u;
    s.h[1] = 0xefcdab89u;
    s.h[2] = 0x98badcfeu;
    s.h[3] = 0x10325476u;
    s.bytes = 0;
}

// Takes whole blocks only, count * kBlock bytes at |data|; a remainder belongs to finish.
void blocks(State& s, const unsigned char* data, size_t count) {
    for (size_t n = 0; n < count; ++n) {
        block(s.h, data + n * kBlock);
    }
    s.bytes += count * kBlock;
}

// Threads that arrive together on first use may each call best, but they get the same answer.
Lanes lanes() {
    int v = g_lanes.load(std::memory_order_relaxed);
    if (v < 0) {
        v = int(best());
        g_lanes.store(v, std::memory_order_relaxed);
    }
    return Lanes(v);
}

// Limits the wish to what the processor can do: Avx512 on a machine with AVX2 only sets and
// returns Avx2. The comparison relies on the enumerators ascending in that order.
Lanes useLanes(Lanes wanted) {
    const Lanes top = best();
    const Lanes used = int(wanted) <= int(top) ? wanted : top;
    g_lanes.store(int(used), std::memory_order_relaxed);
    return used;
}

// Advances each message that has a state by the same |count| of blocks. A null state leaves its
// lane out, and that lane's |data| is not read.
void blocksInLanes(State* const states[kLanes], const unsigned char* const data[kLanes], size_t count) {
    int used = 0;
    for (int lane = 0; lane < kLanes; ++lane) {
        used += states[lane] ? 1 : 0;
    }
    if (count == 0 || used == 0) {
        return;
    }
    const Lanes kind = lanes();
    // With one message the vector code would do the work of eight lanes for a single result.
    if (used == 1 || kind == Lanes::OneByOne) {
        for (int lane = 0; lane < kLanes; ++lane) {
            if (states[lane]) {
                blocks(*states[lane], data[lane], count);
            }
        }
        return;
    }
    // Lanes left out digest a block of zeros of their own; their result is dropped.
    static const unsigned char kIdle[kBlock] = {};
    uint32_t h[kLanes][4];
    const unsigned char* from[kLanes];
    size_t step[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
        if (states[lane]) {
            std::memcpy(h[lane], states[lane]->h, sizeof h[lane]);
            from[lane] = data[lane];
            step[lane] = kBlock;
        } else {
            std::memset(h[lane], 0, sizeof h[lane]);
            from[lane] = kIdle;
            // With step 0 every block is read at kIdle itself, so |count| can be any size without
            // leaving that one block.
            step[lane] = 0;
        }
    }
    if (kind == Lanes::Avx512) {
        blocks8x(h, from, step, count);
    } else {
        blocks8(h, from, step, count);
    }
    // The vector functions update only the hash words, so the byte count is carried forward here;
    // finish would otherwise write a wrong length.
    for (int lane = 0; lane < kLanes; ++lane) {
        if (states[lane]) {
            std::memcpy(states[lane]->h, h[lane], sizeof h[lane]);
            states[lane]->bytes += count * kBlock;
        }
    }
}

// |tail| may have any length. The state is taken by value, so the caller's copy stays unpadded and
// can still be fed.
std::string finish(State s, const unsigned char* tail, size_t length) {
    const size_t whole = length / kBlock;
    blocks(s, tail, whole);
    const size_t rest = length - whole * kBlock;
    // Computed before the padding goes through blocks, which raises s.bytes further. The whole
    // blocks of |tail| are already included.
    const uint64_t bits = (s.bytes + rest) * 8;
    unsigned char last[2 * kBlock] = {};
    std::memcpy(last, tail + whole * kBlock, rest);
    last[rest] = 0x80;
    // The 0x80 byte and the eight length bytes must fit behind the rest: 55 bytes just fill one
    // block (55 + 1 + 8 = 64), 56 need a second.
    const size_t padded = rest + 1 + 8 <= kBlock ? kBlock : 2 * kBlock;
    // The length in bits goes into the last eight bytes, lowest byte first; the gap before it is
    // zero from the initialiser.
    for (int i = 0; i < 8; ++i) {
        last[padded - 8 + size_t(i)] = static_cast<unsigned char>(bits >> (8 * i));
    }
    blocks(s, last, padded / kBlock);
    static const char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int j = 0; j < 4; ++j) {
        // Bytes are written lowest first, each with its high digit first: a word 0x67452301 reads
        // "01234567".
        for (int byte = 0; byte < 4; ++byte) {
            const unsigned v = (s.h[j] >> (8 * byte)) & 0xffu;
            out[size_t(8 * j + 2 * byte)] = kHex[v >> 4];
            out[size_t(8 * j + 2 * byte + 1)] = kHex[v & 0xf];
        }
    }
    return out;
}

}  // namespace kdmd5
