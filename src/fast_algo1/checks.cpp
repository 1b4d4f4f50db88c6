/*
 * Checks the arguments of a batch call in stages, from array shapes to row contents to edge
 * endpoints, since later stages index by what the earlier ones established.
 */
#include "fast_algo1/checks.hpp"

#include "batch/checks.hpp"

namespace quennet {

void check_fast_algo1_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures, double tol) {
    check_edge_shape(edges);
    check_measure_dimensions(measures);
    check_measure_lengths(measures);
    // Ensures n >= 1, so that indptr[0] and indptr[n] below both exist.
    if (measures.indptr.size() < 2) reject("measure_indptr must contain at least two entries");
    check_tol(tol);
    const std::int64_t n = measures.indptr.size() - 1;
    if (measures.indptr[0] != 0 || measures.indptr[n] != measures.nnz())
        reject("measure_indptr must start at 0 and end at nnz");
    check_rows(measures, n, tol);

    check_edges(edges, n, [](std::int64_t x, std::int64_t y) {
        if (x == y) reject("fast Algorithm 1 requires edges with distinct endpoints");
    });
}

}  // namespace quennet
