// Input checks shared by the kernels. They run with the interpreter lock
// held, before anything is allocated, and throw std::invalid_argument with
// the message of the first failing check; each kernel's own checks call them
// in that kernel's order. A batch that passes may be read without bounds
// checks.
#pragma once

#include <cstdint>

#include "batch/edge_batch.hpp"
#include "batch/views.hpp"

namespace quennet {

[[noreturn]] void reject(const char* message);

void check_edge_shape(const ArrayRef<std::int64_t>& edges);
void check_measure_dimensions(const MeasureCsr& measures);
void check_measure_lengths(const MeasureCsr& measures);
// NaN is not non-negative: it would let every mass through the row checks.
void check_tol(double tol);
// Row pointers, support indices and masses of the nodes 0..n-1, node by
// node, so the first bad entry in node order decides the message.
void check_rows(const MeasureCsr& measures, std::int64_t n, double tol);
void check_edge_endpoint(std::int64_t v, std::int64_t n);

// Edge by edge, in order: both endpoints in range, then the kernel's own
// test of the pair, `more(x, y)`.
template <class More>
void check_edges(const ArrayRef<std::int64_t>& edges, std::int64_t n, More&& more) {
    const View2D<std::int64_t> e(edges);
    for (std::int64_t i = 0; i < e.rows(); ++i) {
        const std::int64_t x = e(i, 0);
        const std::int64_t y = e(i, 1);
        check_edge_endpoint(x, n);
        check_edge_endpoint(y, n);
        more(x, y);
    }
}

}  // namespace quennet
