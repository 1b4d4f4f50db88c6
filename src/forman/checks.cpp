/*
 * Validates the inputs of the Forman curvatures in two ways that accept the same inputs: a serial
 * pass that rejects with a message, and a threaded pass that only reports whether everything
 * holds. The shape checks stand apart and must run before the threaded pass, which does not repeat
 * them.
 */
#include "forman/checks.hpp"

#include "batch/checks.hpp"
#include "graph/checks.hpp"

namespace quennet {

FormanMethod check_forman_method(const std::string& method) {
    if (method == "forman") return FormanMethod::Forman;
    if (method == "augmented-forman") return FormanMethod::Augmented;
    if (method == "balanced-forman") return FormanMethod::Balanced;
    // Matching is exact and case-sensitive, and the message quotes the name received.
    reject(("method must be one of forman, augmented-forman, balanced-forman, not '" + method + "'").c_str());
}

void check_forman_inputs(const ArrayRef<std::int64_t>& edges, const GraphCsr& graph, const ArrayRef<double>* weights,
                         FormanMethod method) {
    check_forman_shapes(edges, graph, weights, method);
    // The adjacency is validated before the edges, whose lookups search its rows.
    check_adjacency(graph);
    check_simple_adjacency(graph);
    if (weights != nullptr) {
        // Equal lengths come first, since the value check pairs each weight with its adjacency
        // entry.
        if (weights->size() != graph.indices.size())
            reject("adjacency_weights and adjacency_indices must have the same length");
        check_edge_values(graph, *weights, "adjacency_weights");
    }
    check_edges(edges, graph.num_nodes(), [&](std::int64_t x, std::int64_t y) {
        if (x == y || !graph.adjacent(x, y)) reject("edges must be edges of the graph (two distinct adjacent nodes)");
    });
}

void check_forman_shapes(const ArrayRef<std::int64_t>& edges, const GraphCsr& graph, const ArrayRef<double>* weights,
                         FormanMethod method) {
    check_edge_shape(edges);
    check_adjacency_dimensions(graph);
    if (weights != nullptr) {
        if (method != FormanMethod::Forman) reject("adjacency_weights apply to method 'forman' only");
        if (weights->ndim != 1) reject("adjacency_weights must be a 1-D array");
    }
}

bool forman_inputs_ok(const ArrayRef<std::int64_t>& edges, const GraphCsr& graph, const ArrayRef<double>* weights,
                      int team) {
    // Returning here keeps the edge loop from searching rows that failed validation.
    if (!simple_adjacency_ok(graph, weights, team)) return false;
    const View2D<std::int64_t> e(edges);
    const std::int64_t n = graph.num_nodes();
    // Each thread sets its own copy, and the copies are combined by OR at the end, so one bad edge
    // anywhere is enough.
    int bad = 0;
#pragma omp parallel for num_threads(team) schedule(static) reduction(| : bad)
    for (std::int64_t i = 0; i < e.rows(); ++i) {
        const std::int64_t x = e(i, 0);
        const std::int64_t y = e(i, 1);
        // The range tests short-circuit, so adjacent() is reached only with valid nodes.
        if (x < 0 || x >= n || y < 0 || y >= n || x == y || !graph.adjacent(x, y)) bad = 1;
    }
    return bad == 0;
}

}  // namespace quennet
