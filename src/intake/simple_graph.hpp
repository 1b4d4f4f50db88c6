// From an edge list to the simple undirected graph the kernels read, in a
// few passes over the edges, parallel where it pays, with memory linear in
// the edges and nothing per pair of nodes.
//
// The graph: self-loops dropped; each pair of distinct nodes joined in
// either orientation, any number of times, is one edge, in the orientation
// and at the place it was first met; the weights of merged edges add up (in
// the order the edges were met). Its edges are also listed in locality
// order (by smaller endpoint, then larger), the order in which the kernels
// read nearby rows; and its adjacency is a symmetric CSR with sorted rows.
// Edge lengths, when given, merge to the shortest.
#pragma once

#include <cstdint>
#include <vector>

namespace quennet {

class SimpleGraphBuilder {
public:
    // Edge and node numbers are packed into 32 bits each.
    static constexpr std::int64_t kMaxEdges = 0xFFFFFFFFll;

    // `edges` holds num_edges (u, v) pairs, row-major, all in [0, num_nodes);
    // `weights` and `lengths` one per edge or null. All must outlive the
    // builder.
    SimpleGraphBuilder(const std::int64_t* edges, std::int64_t num_edges, std::int64_t num_nodes,
                       const double* weights, const double* lengths, int team);

    // Sorts and merges; afterwards the counts below are known.
    void merge();

    std::int64_t num_simple_edges() const { return num_simple_; }
    std::int64_t num_self_loops() const { return num_loops_; }
    // Whether the simple graph's edges are the input's, as given.
    bool unchanged() const { return num_simple_ == num_edges_; }

    struct Output {
        double* simple_weights;          // num_simple, or null (unused when unchanged())
        std::int64_t* locality;          // num_simple: index of the k-th edge in locality order
        std::int64_t* ordered_edges;     // num_simple x 2: edges in locality order, as met
        std::int64_t* adjacency_indptr;  // num_nodes + 1
        std::int64_t* adjacency_indices; // 2 num_simple
        double* adjacency_weights;       // 2 num_simple, or null
        double* adjacency_lengths;       // 2 num_simple, or null
    };
    // Fills every array of `out`; the merge must have run.
    void fill(const Output& out);

private:
    void fill_adjacency(const Output& out);
    std::int64_t rank_of(std::int64_t edge) const;

    const std::int64_t* edges_;
    std::int64_t num_edges_;
    std::int64_t num_nodes_;
    const double* weights_;
    const double* lengths_;
    int team_;

    std::vector<std::int64_t> row_start_;  // num_nodes + 1: the rows of the upper triangle, repeats included
    std::vector<std::int64_t> unique_start_;  // num_nodes + 1: the same rows, merged
    std::vector<std::uint64_t> packed_;       // (larger end << 32 | edge), sorted per row
    // Bit e: edge e is the first of its pair; with per-word counts before it,
    // the edge's place in first-met order.
    std::vector<std::uint64_t> first_;
    std::vector<std::int64_t> first_before_;
    // Per node: the merged edges whose larger end it is; then, while the
    // adjacency is filled, a cursor.
    std::vector<std::int64_t> lower_;
    std::int64_t num_simple_ = 0;
    std::int64_t num_loops_ = 0;
};

// Lazy random-walk measures from a symmetric CSR adjacency with sorted rows:
// node v keeps `alpha` (all of its mass when isolated) and spreads
// 1 - alpha over its neighbours, evenly or in proportion to `weights`. Row v
// lists v first (left out when alpha is 0 and v has neighbours), then its
// neighbours in increasing order.
void lazy_walk_indptr(const std::int64_t* adjacency_indptr, std::int64_t num_nodes, double alpha,
                      std::int64_t* measure_indptr);
void lazy_walk_rows(const std::int64_t* adjacency_indptr, const std::int64_t* adjacency_indices,
                    const double* adjacency_weights, std::int64_t num_nodes, double alpha, int team,
                    const std::int64_t* measure_indptr, std::int64_t* measure_indices, double* measure_values);

}  // namespace quennet
