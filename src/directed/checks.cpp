/*
 * Validates everything the transport on arcs relies on, and calls reject with a message naming the
 * argument that broke a rule. The checks run from shape to content because each one indexes with
 * what the earlier ones established: offsets before neighbours, both graphs before the transpose
 * walk, row counts before the walks are read. The arcs come last, since comparing the masses at
 * their ends reads rows already checked. The file-local helpers run once per graph, length array
 * or walk, with the name to report.
 */
#include "directed/checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "batch/checks.hpp"
#include "graph/checks.hpp"

namespace quennet {

namespace {

void check_arc_csr(const GraphCsr& g, const char* name) {
    const std::string which(name);
    if (g.indptr.ndim != 1 || g.indices.ndim != 1) reject((which + "_indptr and " + which + "_indices must be 1-D arrays").c_str());
    // The size test comes first, so an empty indptr is never indexed.
    if (g.indptr.size() < 1 || g.indptr[0] != 0 || g.indptr[g.indptr.size() - 1] != g.indices.size())
        reject((which + "_indptr must start at 0 and end at len(" + which + "_indices)").c_str());
    const std::int64_t n = g.num_nodes();
    // The kernel stores places in its node lists as std::int32_t.
    if (n > std::numeric_limits<std::int32_t>::max()) reject((which + "_indptr describes more than 2**31 - 1 nodes").c_str());
    // Non-decreasing offsets running from 0 to len(indices) keep every k of the next loop inside
    // indices, so this pass must finish first.
    for (std::int64_t v = 0; v < n; ++v) {
        if (g.indptr[v + 1] < g.indptr[v]) reject((which + "_indptr must be non-decreasing").c_str());
    }
    for (std::int64_t v = 0; v < n; ++v) {
        for (std::int64_t k = g.indptr[v]; k < g.indptr[v + 1]; ++k) {
            const std::int64_t u = g.indices[k];
            if (u < 0 || u >= n) reject((which + "_indices contains an out-of-range node index").c_str());
            if (u == v) reject((which + "_indices holds a self-loop").c_str());
            // Strictly increasing rows exclude repeats as well: in a row 2, 5, 5 the last entry
            // fails because 5 < 5 is false.
            if (k > g.indptr[v] && !(g.indices[k - 1] < u))
                reject((which + "_indices must be sorted within each row, each arc once").c_str());
        }
    }
}

// Zero is refused along with negatives: positive lengths keep the distance between an arc's two
// different ends above zero, and the curvature divides by it.
void check_values(const ArrayRef<double>& values, const GraphCsr& g, const char* name) {
    const std::string which(name);
    if (values.ndim != 1 || values.size() != g.indices.size())
        reject((which + " must hold one value per entry of its indices").c_str());
    for (std::int64_t k = 0; k < values.size(); ++k) {
        if (!std::isfinite(values[k]) || !(values[k] > 0)) reject((which + " must be finite and positive").c_str());
    }
}

// A walk's row at v may hold v and the nodes joined to it in `g` (in-
// neighbours for the walks at an arc's tail, out-neighbours at its head).
void check_walk_support(const MeasureCsr& walks, const GraphCsr& g, const char* name) {
    const std::int64_t n = g.num_nodes();
    for (std::int64_t v = 0; v < n; ++v) {
        for (std::int64_t k = walks.row_begin(v); k < walks.row_end(v); ++k) {
            const std::int64_t u = walks.indices[k];
            // The node itself needs its own exemption because the graph holds no self-loops. The
            // entry's mass is not looked at, so an entry of zero mass must obey the rule too.
            if (u != v && !g.adjacent(v, u)) reject((std::string(name) + ": a walk's row may hold only its node "
                                                     "and the node's neighbours the other way along the arcs").c_str());
        }
    }
}

// Clips as DirectedKernel::support does, so the totals compared are those of the masses
// transported: 0.6, 0.5 and -0.1 count as 1.1, not 1.0.
double row_total(const MeasureCsr& walks, std::int64_t v) {
    double sum = 0.0;
    for (std::int64_t k = walks.row_begin(v); k < walks.row_end(v); ++k) sum = sum + std::max(walks.values[k], 0.0);
    return sum;
}

}  // namespace

void check_directed_inputs(const ArrayRef<std::int64_t>& arcs, const DirectedGraph& graph,
                           const ArrayRef<double>* out_lengths, const ArrayRef<double>* in_lengths,
                           const MeasureCsr& in_walks, const MeasureCsr& out_walks, double tol) {
    check_edge_shape(arcs);
    check_arc_csr(graph.out, "out");
    check_arc_csr(graph.in, "in");
    const std::int64_t n = graph.out.num_nodes();
    // Equal entry counts complete the cursor walk below: each arc of out uses up one entry of in,
    // so none can be left over.
    if (graph.in.num_nodes() != n || graph.in.indices.size() != graph.out.indices.size())
        reject("in must be the transpose of out");
    if ((out_lengths == nullptr) != (in_lengths == nullptr)) reject("out_lengths and in_lengths come together");
    if (out_lengths != nullptr) {
        check_values(*out_lengths, graph.out, "out_lengths");
        check_values(*in_lengths, graph.in, "in_lengths");
    }
    // The transpose, entry by entry: visiting the tails u in order, each
    // head v's in-row must list them in the same order.
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(n));
    for (std::int64_t v = 0; v < n; ++v) cursor[static_cast<std::size_t>(v)] = graph.in.indptr[v];
    for (std::int64_t u = 0; u < n; ++u) {
        for (std::int64_t k = graph.out.indptr[u]; k < graph.out.indptr[u + 1]; ++k) {
            const std::int64_t v = graph.out.indices[k];
            std::int64_t& c = cursor[static_cast<std::size_t>(v)];
            // With arcs 0 -> 2 and 1 -> 2, node 2's in-row must read 0, 1: tail 0 matches the
            // first entry and moves the cursor, tail 1 the second. The bound is tested before the
            // read, as the cursor may stand at the row's end.
            if (c >= graph.in.indptr[v + 1] || graph.in.indices[c] != u) reject("in must be the transpose of out");
            // Compared exactly: the kernel searches over either array depending on the sizes of
            // the supports, and a distance must not depend on that choice.
            if (out_lengths != nullptr && (*out_lengths)[k] != (*in_lengths)[c])
                reject("in_lengths must be out_lengths in the transpose's order");
            ++c;
        }
    }
    for (const MeasureCsr* walks : {&in_walks, &out_walks}) {
        check_measure_dimensions(*walks);
        check_measure_lengths(*walks);
        if (walks->indptr.size() != n + 1) reject("each walk must have a row for every node");
        check_rows(*walks, n, tol);
    }
    check_walk_support(in_walks, graph.in, "in_walks");
    check_walk_support(out_walks, graph.out, "out_walks");
    check_edges(arcs, n, [&](std::int64_t x, std::int64_t y) {
        if (x == y || !graph.out.adjacent(x, y)) reject("arcs must be arcs of the graph (x -> y in out)");
        const double a = row_total(in_walks, x);
        const double b = row_total(out_walks, y);
        // The slack is relative plus absolute: with tol 1e-6, totals 1.0 and 1.001 differ by far
        // more than about 1.001e-6 and are rejected.
        if (std::abs(a - b) > 1e-9 * std::max(a, b) + tol)
            reject("the walks at the two ends of an arc must have the same total mass");
    });
}

}  // namespace quennet
