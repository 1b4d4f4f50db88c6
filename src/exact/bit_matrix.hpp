// Bit tables turned round 64 x 64 bits at a time: the transport's sets kept
// by row are wanted by column too, and a block turned round costs a few
// hundred operations against one per bit set.
#pragma once

#include <cstdint>

namespace quennet {

// Bit c of word r to bit r of word c, in a 64 x 64 bit matrix: blocks of
// half the size swapped across the diagonal, then their halves, and so on.
inline void transpose_bits(std::uint64_t* a) {
    std::uint64_t mask = 0x00000000FFFFFFFFull;
    for (unsigned j = 32; j != 0; j >>= 1, mask ^= mask << j) {
        for (unsigned k = 0; k < 64; k = (k + j + 1) & ~j) {
            const std::uint64_t t = ((a[k] >> j) ^ a[k + j]) & mask;
            a[k] ^= t << j;
            a[k + j] ^= t;
        }
    }
}

}  // namespace quennet
