/*
 * Rejects malformed batch arrays by throwing std::invalid_argument, which pybind11 raises as
 * ValueError. The checks build on one another, and the caller supplies the order: check_rows reads
 * indices and values with the same k but bounds it by the length of indices alone, so
 * check_measure_lengths has to come first. Nothing is changed or stored.
 */
#include "batch/checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quennet {

namespace {

template <class T>
void check_one_dimensional(const ArrayRef<T>& a, const char* name) {
    if (a.ndim != 1) throw std::invalid_argument(std::string(name) + " must be a 1-D array");
}

}  // namespace

void reject(const char* message) { throw std::invalid_argument(message); }

void check_edge_shape(const ArrayRef<std::int64_t>& edges) {
    if (edges.ndim != 2 || edges.extent[1] != 2) reject("edges must have shape (num_edges, 2)");
}

void check_measure_dimensions(const MeasureCsr& measures) {
    check_one_dimensional(measures.indptr, "measure_indptr");
    check_one_dimensional(measures.indices, "measure_indices");
    check_one_dimensional(measures.values, "measure_values");
}

void check_measure_lengths(const MeasureCsr& measures) {
    if (measures.indices.size() != measures.values.size())
        reject("measure_indices and measure_values must have same length");
}

void check_tol(double tol) {
    // Negated because NaN fails every ordered comparison, so this form rejects it along with
    // negative numbers.
    if (!(tol >= 0)) reject("tol must be non-negative");
}

// Needs n + 1 row pointers, since the last node reads indptr[n]; that length is not tested here.
void check_rows(const MeasureCsr& measures, std::int64_t n, double tol) {
    const std::int64_t nnz = measures.nnz();
    for (std::int64_t x = 0; x < n; ++x) {
        const std::int64_t s = measures.indptr[x];
        const std::int64_t e = measures.indptr[x + 1];
        if (s < 0 || e < s || e > nnz) reject("measure_indptr must be monotone and within nnz");
        for (std::int64_t k = s; k < e; ++k) {
            const std::int64_t node = measures.indices[k];
            if (node < 0 || node >= n) reject("measure_indices contains an out-of-range node index");
            const double mass = measures.values[k];
            // The finiteness test catches NaN, which the comparison would let pass.
            if (!std::isfinite(mass) || mass < -tol) reject("measure_values must be finite and non-negative");
        }
    }
}

void check_edge_endpoint(std::int64_t v, std::int64_t n) {
    if (v < 0 || v >= n) reject("edges contains an out-of-range node index");
}

}  // namespace quennet
