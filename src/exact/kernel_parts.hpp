// What the exact kernel's parts share: limits named for what each means,
// and small helpers. Internal to the kernel's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "graph/graph_csr.hpp"
#include "graph/hop_distances.hpp"

namespace quennet::exact_parts {

// v's only neighbour is w.
inline bool leaf_of(const GraphCsr& g, std::int64_t v, std::int64_t w) {
    return v != w && g.degree(v) == 1 && *g.begin(v) == w;
}

inline constexpr std::int32_t kNoArc = std::numeric_limits<std::int32_t>::max();

// A pair already listed for the deeper search (a row or column may come
// twice: a class of leaves stands at its end's row or column).
inline constexpr std::int32_t kPending = -4;

inline constexpr double kFar = std::numeric_limits<double>::infinity();
// Tables of real costs go to the network simplex from this many pairs
// (the primal-dual method's phases, about one per distinct cost, each read
// the whole table)...
inline constexpr std::size_t kSimplexPairs = std::size_t{1} << 14;
// ...and up to this many: a few dozen pivots from the first plan, against
// a search per phase of the primal-dual method (a random graph's small
// tables). Between the two the primal-dual method is the faster (the tables
// at the hubs of preferential attachment).
inline constexpr std::size_t kSmallSimplexPairs = 1024;

// A node met through its ways to the columns found once, rather than
// through its neighbours one by one, from this degree up (and not below
// the number of columns).
inline constexpr std::size_t kMetAsHubDegree = 64;

// A side of this many positions is a hub's: the balls of a search with
// lengths go around the other side's.
inline constexpr std::size_t kHubSidePositions = 64;

// Around a hub, the table of classes goes to a network through x, y and
// other hubs when at most this share of its pairs (as a divisor) is
// nearer than every way through them.
inline constexpr std::size_t kListedShare = 10;

// (A smaller table is read through faster than the network is built.)
inline constexpr std::size_t kNetworkCells = std::size_t{1} << 18;

// And goes through this many of x's rows of most neighbours besides, each
// of at least kMiddleDegree neighbours, as well as x and y.
inline constexpr std::size_t kMiddles = 4;
inline constexpr std::size_t kMiddleDegree = 64;

// Balls around at most this many positions keep what each node a search
// settles meets.
inline constexpr std::size_t kDenseBalls = 64;

// A row's first ask for a search without a budget, in nodes settled.
inline constexpr std::size_t kFirstAsk = 128;

// The low 32 bits of x to the even bits: bit i to bit 2i.
inline std::uint64_t spread_to_even(std::uint64_t x) {
    x &= 0xFFFFFFFFull;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    return (x | (x << 1)) & 0x5555555555555555ull;
}

// A hop count, or kNoArc for nodes in different components.
inline std::int32_t hop_cost(std::int32_t distance) { return distance == kUnreachable ? kNoArc : distance; }

// The length of a leaf's one edge (one hop without lengths).
inline double leaf_length(const GraphCsr& g, const double* lengths, std::int64_t leaf) {
    return lengths == nullptr ? 1.0 : lengths[g.indptr[leaf]];
}

}  // namespace quennet::exact_parts
