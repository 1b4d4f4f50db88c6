/*
 * Checks the inputs of the two entry points and throws std::invalid_argument at the first failure.
 * Both sequences go from cheap to costly: shapes, lengths and scalar parameters first, then every
 * row, then every edge. The order is also a matter of memory safety, since each stage indexes
 * arrays by sizes or node numbers that an earlier one has tested. The two differ in where the node
 * count n comes from and in what they ask of an edge's endpoints.
 */
#include "batch/validation.hpp"

#include <cmath>
#include <stdexcept>

namespace quennet {

namespace {

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

void check_edge_shape(const ArrayRef<std::int64_t>& edges) {
    if (edges.ndim != 2 || edges.extent[1] != 2) reject("edges must have shape (num_edges, 2)");
}

template <class T>
void check_one_dimensional(const ArrayRef<T>& a, const char* name) {
    if (a.ndim != 1) throw std::invalid_argument(std::string(name) + " must be a 1-D array");
}

void check_measure_dimensions(const MeasureArrays& m) {
    check_one_dimensional(m.indptr, "measure_indptr");
    check_one_dimensional(m.indices, "measure_indices");
    check_one_dimensional(m.values, "measure_values");
}

// Must pass before check_rows, which bounds k by the length of indices and then reads values[k]
// too.
void check_measure_lengths(const MeasureArrays& m) {
    if (m.indices.extent[0] != m.values.extent[0])
        reject("measure_indices and measure_values must have same length");
}

void check_tol(double tol) {
    if (tol < 0) reject("tol must be non-negative");
}

// Node by node, so the first bad entry in node order decides the message.
void check_rows(const MeasureArrays& m, std::int64_t n, double tol) {
    const View1D<std::int64_t> indptr(m.indptr);
    const View1D<std::int64_t> indices(m.indices);
    const View1D<double> values(m.values);
    const std::int64_t nnz = indices.size();
    for (std::int64_t x = 0; x < n; ++x) {
        const std::int64_t s = indptr[x];
        const std::int64_t e = indptr[x + 1];
        // Each row's end is the next row's start, so this also keeps the pointers in order. With
        // nnz 5, pointers 0, 3, 2 fail at row 1, where e = 2 is below s = 3. An empty row, s == e,
        // passes.
        if (s < 0 || e < s || e > nnz) reject("measure_indptr must be monotone and within nnz");
        for (std::int64_t k = s; k < e; ++k) {
            const std::int64_t node = indices[k];
            if (node < 0 || node >= n) reject("measure_indices contains an out-of-range node index");
            const double mass = values[k];
            // Slightly negative masses pass as rounding noise and are left as they are: with tol
            // 1e-9, -1e-12 is accepted and -1e-6 is not.
            if (!std::isfinite(mass) || mass < -tol) reject("measure_values must be finite and non-negative");
        }
    }
}

void check_edge_endpoint(std::int64_t v, std::int64_t n) {
    if (v < 0 || v >= n) reject("edges contains an out-of-range node index");
}

}  // namespace

void check_residual_shell_inputs(const ArrayRef<std::int64_t>& edges, const MeasureArrays& measures,
                                 const ArrayRef<double>& distances, int l_shell,
                                 const std::string& rbar_mode, double tol) {
    check_edge_shape(edges);
    check_measure_dimensions(measures);
    // The dimension test comes first because the extents describe a matrix only when there are two
    // of them. A 0 by 0 array passes and gives n = 0, after which any edge is out of range.
    if (distances.ndim != 2 || distances.extent[0] != distances.extent[1])
        reject("distances must be a square 2-D array");
    check_measure_lengths(measures);
    if (l_shell < 0) reject("l_shell must be non-negative");
    if (rbar_mode != "local-max" && rbar_mode != "global-diam")
        reject("rbar_mode must be 'local-max' or 'global-diam'");
    check_tol(tol);
    const std::int64_t n = distances.extent[0];
    // check_rows reads indptr[n], so the length has to be settled before it runs. The pointers may
    // stop short of nnz here: entries past the last row belong to no node and are not examined.
    if (measures.indptr.extent[0] != n + 1) reject("measure_indptr length must be distances.shape[0] + 1");
    check_rows(measures, n, tol);

    const View2D<std::int64_t> e(edges);
    const View2D<double> d(distances);
    for (std::int64_t i = 0; i < e.rows(); ++i) {
        const std::int64_t x = e(i, 0);
        const std::int64_t y = e(i, 1);
        check_edge_endpoint(x, n);
        check_edge_endpoint(y, n);
        // Both endpoints are known to be in range by now, so the lookup stays inside the matrix.
        // Only the distances of listed edges are tested, in the direction x to y.
        const double dxy = d(x, y);
        if (!std::isfinite(dxy) || dxy <= 0)
            reject("distances[x, y] must be finite and positive for every edge");
    }
}

void check_fast_algo1_inputs(const ArrayRef<std::int64_t>& edges, const MeasureArrays& measures,
                             double tol) {
    check_edge_shape(edges);
    check_measure_dimensions(measures);
    check_measure_lengths(measures);
    // Guarantees at least one node and makes the reads of indptr[0] and indptr[n] below valid; 4
    // entries give n = 3.
    if (measures.indptr.extent[0] < 2) reject("measure_indptr must contain at least two entries");
    check_tol(tol);
    const std::int64_t n = measures.indptr.extent[0] - 1;
    const View1D<std::int64_t> indptr(measures.indptr);
    // Stricter than the row checks, which would accept a first row starting at 2 or unused entries
    // at the end. Together with them it means that the rows cover each stored entry exactly once.
    if (indptr[0] != 0 || indptr[n] != measures.indices.extent[0])
        reject("measure_indptr must start at 0 and end at nnz");
    check_rows(measures, n, tol);

    const View2D<std::int64_t> e(edges);
    for (std::int64_t i = 0; i < e.rows(); ++i) {
        const std::int64_t x = e(i, 0);
        const std::int64_t y = e(i, 1);
        check_edge_endpoint(x, n);
        check_edge_endpoint(y, n);
        // There is no distance matrix to test here, so a self-loop is recognised by its equal
        // endpoints.
        if (x == y) reject("fast Algorithm 1 requires edges with distinct endpoints");
    }
}

}  // namespace quennet
