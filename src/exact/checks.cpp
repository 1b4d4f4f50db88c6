/*
 * Validates the arrays of an exact W1 call and returns the graph's connected components, which the
 * kernel goes on to use. Shapes and lengths come before contents, so that the later loops can
 * index by them. Each row's mass is then summed once, which leaves two lookups per edge for
 * comparing totals.
 */
#include "exact/checks.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "batch/checks.hpp"
#include "graph/checks.hpp"

namespace quennet {

Components check_exact_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures,
                              const GraphCsr& graph, const ArrayRef<double>* lengths, double tol) {
    check_edge_shape(edges);
    check_measure_dimensions(measures);
    check_adjacency_dimensions(graph);
    if (lengths != nullptr && lengths->ndim != 1) reject("adjacency_lengths must be a 1-D array");
    check_measure_lengths(measures);
    check_tol(tol);
    check_adjacency(graph);
    if (lengths != nullptr) {
        if (lengths->size() != graph.indices.size())
            reject("adjacency_lengths and adjacency_indices must have the same length");
        check_edge_values(graph, *lengths, "adjacency_lengths");
    }
    const std::int64_t n = graph.num_nodes();
    // One measure row per node, which lets the loop below use a node's id as its row.
    if (measures.indptr.size() != n + 1) reject("measure_indptr and adjacency_indptr must have the same length");
    check_rows(measures, n, tol);
    Components components = connected_components(graph);
    // Row totals once, as the kernel sees the rows (clipped at zero).
    std::vector<double> total(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t v = 0; v < n; ++v) {
        double sum = 0.0;
        for (std::int64_t k = measures.row_begin(v); k < measures.row_end(v); ++k) {
            sum = sum + std::max(measures.values[k], 0.0);
        }
        total[static_cast<std::size_t>(v)] = sum;
    }
    check_edges(edges, n, [&](std::int64_t x, std::int64_t y) {
        // The curvature divides by d(x, y), which would be zero for a self-loop and infinite
        // across components.
        if (x == y || !components.connected(x, y))
            reject("edges must join two distinct nodes of one connected component");
        // With totals near 1 and tol at 1e-12, a gap of 5e-10 passes and one of 2e-9 is rejected.
        const double a = total[static_cast<std::size_t>(x)];
        const double b = total[static_cast<std::size_t>(y)];
        // Transport needs equal totals; rounding in rows of thousands is allowed for.
        if (std::abs(a - b) > 1e-9 * std::max(a, b) + tol)
            reject("the measures at the two ends of an edge must have the same total mass");
    });
    return components;
}

}  // namespace quennet
