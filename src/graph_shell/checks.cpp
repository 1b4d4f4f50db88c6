/*
 * Refuses bad input in an order that lets later calls rely on earlier ones: the graph is checked
 * before its components are computed, and the edges, which need those components, come last.
 */
#include "graph_shell/checks.hpp"

#include "batch/checks.hpp"
#include "graph/checks.hpp"
#include "residual_shell/checks.hpp"

namespace quennet {

Components check_graph_shell_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures,
                                    const GraphCsr& graph, int l_shell, const std::string& rbar_mode, double tol) {
    check_edge_shape(edges);
    check_measure_dimensions(measures);
    check_adjacency_dimensions(graph);
    check_measure_lengths(measures);
    check_l_shell(l_shell);
    check_rbar_mode(rbar_mode);
    check_tol(tol);
    check_adjacency(graph);
    const std::int64_t n = graph.num_nodes();
    // Row v of the measures belongs to node v, so the row counts must agree.
    if (measures.indptr.size() != n + 1) reject("measure_indptr and adjacency_indptr must have the same length");
    check_rows(measures, n, tol);
    Components components = connected_components(graph);

    // x == y is refused because the kernel divides by d(x, y).
    check_edges(edges, n, [&components](std::int64_t x, std::int64_t y) {
        if (x == y || !components.connected(x, y))
            reject("edges must join two distinct nodes of one connected component");
    });
    return components;
}

}  // namespace quennet
