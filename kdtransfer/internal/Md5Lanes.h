#pragma once

// MD5 (RFC 1321) over whole 64-byte blocks, one message at a time or eight at once: the eight
// messages' rounds run side by side in the lanes of AVX2 registers, so that one core digests
// several chunks for little more than the cost of one. Internal to the transfer library (the
// digests of downloaded chunks, see ChunkDigest).

#include <cstddef>
#include <cstdint>
#include <string>

#include "kdtransfer/kdtransfer_global.h"

namespace kdmd5 {

// A digest in progress: the state after |bytes| bytes (whole blocks).
struct State {
    uint32_t h[4];
    uint64_t bytes;
};

constexpr size_t kBlock = 64;
constexpr int kLanes = 8;

KDTRANSFER_EXPORT void init(State& s);
// Digests |count| whole blocks at |data|.
KDTRANSFER_EXPORT void blocks(State& s, const unsigned char* data, size_t count);
// Digests |count| whole blocks at each data[i] into states[i]; a lane with a null state is left
// out. Runs the lanes side by side where the processor can (lanes()), else one by one.
KDTRANSFER_EXPORT void blocksInLanes(State* const states[kLanes], const unsigned char* const data[kLanes],
                                     size_t count);
// How the lanes run: one by one, side by side with AVX2, or with AVX-512 (on 256-bit registers).
enum class Lanes { OneByOne = 0, Avx2 = 1, Avx512 = 2 };
// The best the processor offers, unless useLanes chose less.
KDTRANSFER_EXPORT Lanes lanes();
// Runs the lanes as |wanted|, or as the best the processor offers when it offers less; returns
// what is used (for tests and benchmarks).
KDTRANSFER_EXPORT Lanes useLanes(Lanes wanted);
// The digest of everything fed to |s| followed by the |length| bytes at |tail| (fewer than
// kBlock... or any number), as 32 lower-case hex digits.
KDTRANSFER_EXPORT std::string finish(State s, const unsigned char* tail, size_t length);

}  // namespace kdmd5
