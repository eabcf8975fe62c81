#pragma once

// The content of a file seeded with {"pattern": {"size", "seed"}}: splitmix64 numbers from the
// seed, each written as 8 bytes, least significant first. The first n bytes are the same for every
// size from n on. Header-only, so that tests can know the bytes without linking the server.

#include <cstddef>
#include <cstdint>

namespace devcloud {

inline void fillSeedPattern(char* data, size_t size, uint64_t seed) {
    uint64_t state = seed;
    for (size_t i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < size; ++k)
            data[i + k] = static_cast<char>((z >> (8 * k)) & 0xFF);
    }
}

}  // namespace devcloud
