// Ollivier's curvature of the arcs of a directed graph.
//
// For an arc x -> y the walk at x spreads over x and the nodes with an arc
// into x, the walk at y over y and the nodes y has an arc to; the cost of a
// unit of mass from u to v is the directed distance d(u -> v) (hop counts,
// or shortest-path lengths), and the curvature is 1 - W1 / d(x -> y). Every
// such distance is finite: u -> x -> y -> v is a path. W1 is the exact
// transport on those asymmetric costs, by the network simplex.
//
// The distances come from one search per node of the smaller side, forward
// from the walk at x or backward from the walk at y, each stopped once it
// has settled every node of the other side (at most three arcs away).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "batch/edge_batch.hpp"
#include "exact/transport_simplex.hpp"
#include "graph/dijkstra.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

// Arcs as a CSR: the out-arcs of v are out.indices[out.indptr[v]:...],
// sorted; `in` is its transpose. Lengths (one per entry, or null for hop
// counts) in the same layout.
struct DirectedGraph {
    GraphCsr out;
    GraphCsr in;
    const double* out_lengths = nullptr;
    const double* in_lengths = nullptr;
};

class DirectedKernel {
public:
    static constexpr const char* kW1Key = "w1";

    struct Scratch {
        std::vector<double> distance;       // per node, kFar unless reached by the current breadth-first search
        std::vector<std::int64_t> touched;  // the nodes whose distances above are set
        std::vector<std::int32_t> target;   // per node: its place on the other side, or -1
        std::vector<std::int32_t> slot;     // per node: its place on this side, or -1
        std::vector<std::int64_t> queue;
        BoundedDijkstra dijkstra;           // with lengths
        std::vector<std::int64_t> rows, cols;
        std::vector<double> supply, demand, cost;
        TransportSimplex simplex;
    };

    // in_walks: the walk at each node over itself and its in-neighbours;
    // out_walks: over itself and its out-neighbours.
    DirectedKernel(const DirectedGraph& graph, const MeasureCsr& in_walks, const MeasureCsr& out_walks)
        : graph_(graph), in_walks_(in_walks), out_walks_(out_walks) {}

    void prepare() {}
    Scratch make_scratch() const;
    EdgeResult edge(Scratch& s, std::int64_t x, std::int64_t y) const;
    void edge_finished() const {}
    const MeasureCsr& csr() const { return in_walks_; }

    static constexpr double kFar = std::numeric_limits<double>::infinity();

private:
    // The support of a walk's row, each node once with its total mass
    // (masses below zero clipped), in row order.
    static void support(const MeasureCsr& walks, std::int64_t v, std::vector<std::int32_t>& slot,
                        std::vector<std::int64_t>& nodes, std::vector<double>& mass);
    // From `source` over `g` (lengths or hops) until every node marked in
    // s.target is settled; their distances into `row` of the cost table,
    // at column s.target[node] (or, `transposed`, into that column's row).
    void search(Scratch& s, const GraphCsr& g, const double* lengths, std::int64_t source, std::size_t place,
                std::size_t wanted, bool transposed) const;

    DirectedGraph graph_;
    MeasureCsr in_walks_;
    MeasureCsr out_walks_;
};

}  // namespace quennet
