// Exact hop distances between two small sets of nodes of a large graph, up
// to a radius, without a distance matrix.
//
// One side's nodes get one bit each (64 at a time) and the bits spread
// outwards level by level, as in a breadth-first search from all of them at
// once; a node of the other side is at distance d from every bit that
// reaches it at level d. The last level is not spread: a node of the other
// side is within radius r of every bit that has reached one of its
// neighbours by level r - 1, which halves the depth searched from the bit
// side. The side that gets the bits is the one whose search looks cheaper.
//
// Within two hops, which is what the default shells need, the bit side's
// labels after one level do not depend on the other side: they are kept for
// the next call whose bit side is the same, which consecutive edges sharing
// an endpoint (edges ordered by endpoint) make the usual case.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/bit_labels.hpp"
#include "graph/graph_csr.hpp"
#include "graph/node_index_map.hpp"

namespace quennet {

// Table entries: a hop distance, or one of these.
inline constexpr std::int32_t kUnknownDistance = -2;  // farther than any radius searched so far
inline constexpr std::int32_t kUnreachable = -3;      // in another component

// One per worker; storage grows with the neighbourhoods searched, never with
// the graph.
class BoundedHopDistances {
public:
    // For every i < num_rows and j < num_cols whose entry
    // table[i * num_cols + j] is kUnknownDistance and whose nodes rows[i] and
    // cols[j] are at most `radius` apart, writes their hop distance there.
    // Other entries are left as they are. Callers mark the pairs of
    // different components kUnreachable beforehand: every unknown pair is
    // then reachable, and the search stops as soon as all are found. rows and
    // cols must each be free of repeats.
    void resolve(const GraphCsr& g, const std::int64_t* rows, std::size_t num_rows, const std::int64_t* cols,
                 std::size_t num_cols, std::int64_t radius, std::int32_t* table);

    // The bit side `bits` labelled within one hop (kept from the last call
    // with the same side), then, node by node of the other side, the words
    // of the bit-side nodes equal to q, within one hop and within two hops of
    // it; the words of `within_two` stay valid until the next call.
    void label_side(const GraphCsr& g, const std::int64_t* bits, std::size_t num_bits);
    std::size_t width() const { return near_.width(); }
    struct NearWords {
        ConstBits own;
        ConstBits near;
        ConstBits within_two;
    };
    NearWords near_words(const GraphCsr& g, std::int64_t q);

private:
    struct Label {
        explicit Label(std::int64_t v) : node(v) {}
        std::int64_t node;
        std::uint64_t reached = 0;  // bits that have reached this node
        std::uint64_t fresh = 0;    // of those, the ones that arrived at the current level
        std::uint64_t next = 0;     // bits arriving at the next level
        std::int32_t other = -1;    // index on the other side, or -1
    };

    // Any radius: the search from one chunk of bit-side nodes, level by level.
    class Chunk;
    NodeIndexMap index_;
    std::vector<Label> labels_;            // by the map's index
    std::vector<std::int32_t> frontier_;   // labels with fresh bits
    std::vector<std::int32_t> next_frontier_;
    std::vector<std::int32_t> labelled_;   // labels reached by any bit
    std::vector<std::int32_t> other_label_;

    // Radius 1 or 2.
    void resolve_near(const GraphCsr& g, const std::int64_t* rows, std::size_t num_rows, const std::int64_t* cols,
                      std::size_t num_cols, std::int64_t radius, std::int32_t* table);
    void label_near(const GraphCsr& g, const std::int64_t* bit_nodes, std::size_t count);
    // The bits within two hops of q.
    ConstBits two_hops(const GraphCsr& g, std::int64_t q);

    // The bit side's labels within one hop, as many words as that side
    // needs, so that the other side scans its neighbours once.
    NearLabels near_;
    std::vector<std::int64_t> near_nodes_;  // the bit-side nodes the labels are for
    BitRows found_;                          // one row: what the last scan found
    // What the scan of a high-degree node found, for as long as the labels
    // stay: hubs sit beside many nodes, so they come up in many consecutive
    // edges' other sides.
    NodeIndexMap near_memo_index_;
    BitRows near_memo_;
    // The sides of the previous call: a side that comes again is worth
    // labelling, as the next edges will likely share it too.
    std::vector<std::int64_t> last_rows_;
    std::vector<std::int64_t> last_cols_;
};

}  // namespace quennet
