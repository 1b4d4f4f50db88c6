#include "fast_algo1/checks.hpp"

#include "batch/checks.hpp"

namespace quennet {

void check_fast_algo1_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures, double tol) {
    check_edge_shape(edges);
    check_measure_dimensions(measures);
    check_measure_lengths(measures);
    if (measures.indptr.size() < 2) reject("measure_indptr must contain at least two entries");
    check_tol(tol);
    const std::int64_t n = measures.indptr.size() - 1;
    if (measures.indptr[0] != 0 || measures.indptr[n] != measures.nnz())
        reject("measure_indptr must start at 0 and end at nnz");
    check_rows(measures, n, tol);

    const View2D<std::int64_t> e(edges);
    for (std::int64_t i = 0; i < e.rows(); ++i) {
        const std::int64_t x = e(i, 0);
        const std::int64_t y = e(i, 1);
        check_edge_endpoint(x, n);
        check_edge_endpoint(y, n);
        if (x == y) reject("fast Algorithm 1 requires edges with distinct endpoints");
    }
}

}  // namespace quennet
