// The intake as Python sees it: arrays in, arrays out; the passes run with
// the interpreter lock released and Ctrl-C is answered between them.
#include "intake/binding.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "batch/checks.hpp"
#include "batch/py_frame.hpp"
#include "intake/simple_graph.hpp"

namespace quennet {

namespace {

// Checks NumPy arguments, allocates the result arrays and hands raw pointers to compiled passes
// that run without the interpreter lock. Edges go through a builder in two stages: the merge finds
// how many distinct pairs there are, then arrays of that size are made and filled. Random-walk
// rows follow the same pattern, the row offsets being computed first because their last entry
// sizes the rest. The ordering produced with the simple graph is what the row-restoring function
// takes to return to first-met order. Checks come before the passes that index by the checked
// values, since those passes do not test them again.
constexpr const char* kSimpleGraphDoc = R"doc(
The simple undirected graph of an edge list, in one compiled pass.

edges: (E, 2) node indices in [0, num_nodes). weights: None, or one
positive float per edge. Self-loops are dropped; each pair of distinct
nodes joined in either orientation, any number of times, is one edge, in
the orientation and at the place it was first met; the weights of merged
edges add up, in the order met. lengths: None, or one positive float per
edge; merged edges keep the shortest.

Returns a dict: "edges", the input array itself when nothing was dropped
or merged, else None (the edges in first-met order are then
unpermute(ordered_edges, locality)); "weights" (S,) in first-met order or
None; "locality" (S,), the first-met indices of the edges ordered by
smaller end then larger; "ordered_edges" (S, 2), the edges in that order
as met; "adjacency_indptr" (n + 1,) and "adjacency_indices" (2S,), the
symmetric adjacency with sorted rows; "adjacency_weights" (2S,) and "adjacency_lengths" (2S,), or None;
and "self_loops", the number dropped.
)doc";

constexpr const char* kLazyWalksDoc = R"doc(
Lazy random-walk measures (measure_indptr, measure_indices, measure_values)
from a symmetric CSR adjacency with sorted rows: node v keeps alpha (all of
its mass when it has no neighbour) and spreads 1 - alpha over its
neighbours, evenly or in proportion to adjacency_weights. Row v lists v
first (left out when alpha is 0 and v has neighbours), then its row of the
adjacency.
)doc";

// Items per thread below which more threads cost more to start and join
// than they save: a flow on a small graph calls these passes every
// iteration, and a team of every core for a few hundred items took tens of
// milliseconds on a busy machine.
constexpr std::int64_t kItemsPerThread = std::int64_t{1} << 15;

// The team for a pass over `items` items; the results never depend on it.
int resolved_team(int num_threads, std::int64_t items) {
    // Zero or a negative request means OpenMP's own maximum. The division rounds down: 100000
    // items allow at most three threads, and 20000 give zero, raised to one.
    const int resolved = num_threads >= 1 ? num_threads : omp_get_max_threads();
    const std::int64_t useful = std::max<std::int64_t>(1, items / kItemsPerThread);
    return fork_safe_team(static_cast<int>(std::min<std::int64_t>({resolved, thread_ceiling(), useful})));
}

// Needs the interpreter lock, so it is called between the released sections and not inside them. A
// nonzero result means a signal handler raised, and the exception thrown carries that pending
// Python error to the caller.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// One positive finite value per edge, or none.
const double* per_edge(const std::optional<MassArray>& values, std::int64_t m, const char* name) {
    // Null stands for an absent argument, and the passes test the pointer to decide whether to do
    // the work for those values.
    if (!values) return nullptr;
    const ArrayRef<double> ref = array_ref(*values);
    if (ref.ndim != 1 || ref.size() != m) reject((std::string(name) + " must hold one value per edge").c_str());
    return ref.data;
}

py::dict simple_graph(IndexArray edges, std::int64_t num_nodes, std::optional<MassArray> weights,
                      std::optional<MassArray> lengths, int num_threads) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    check_edge_shape(edge_ref);
    // A node index must fit the 31 bits left for the larger end in the builder's packed 64-bit
    // entry, and the edge index checked below must fit its 32 bits; a larger value would spill
    // into the neighbouring field and spoil the sort.
    if (num_nodes < 0 || num_nodes > std::numeric_limits<std::int32_t>::max())
        reject("num_nodes must lie in [0, 2**31 - 1]");
    const std::int64_t m = edge_ref.extent[0];
    if (m > SimpleGraphBuilder::kMaxEdges) reject("edges holds more than 2**32 - 1 edges");
    const double* const w = per_edge(weights, m, "weights");
    const double* const l = per_edge(lengths, m, "lengths");
    const int team = resolved_team(num_threads, m);
    const std::int64_t* const e = edge_ref.data;
    // An exception may not leave an OpenMP loop, so the threads only raise flags and the rejection
    // waits until the lock is held again. Flags go from false to true and nothing else, so relaxed
    // stores are enough: the join at the end of the loop makes them visible.
    std::atomic<bool> bad_node{false};
    std::atomic<bool> bad_weight{false};
    std::atomic<bool> bad_length{false};
    {
        py::gil_scoped_release release;
#pragma omp parallel for num_threads(team) schedule(static)
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t u = e[2 * i];
            const std::int64_t v = e[2 * i + 1];
            // The merge uses node indices directly as offsets into its counters, so one outside
            // the range would write out of bounds.
            if (u < 0 || u >= num_nodes || v < 0 || v >= num_nodes) bad_node.store(true, std::memory_order_relaxed);
            // The finiteness test also turns away NaN.
            if (w != nullptr && !(std::isfinite(w[i]) && w[i] > 0)) bad_weight.store(true, std::memory_order_relaxed);
            if (l != nullptr && !(std::isfinite(l[i]) && l[i] > 0)) bad_length.store(true, std::memory_order_relaxed);
        }
    }
    // With several kinds of bad input, the node error is the one reported, then weights, then
    // lengths.
    if (bad_node) reject("edges contains an out-of-range node index");
    if (bad_weight) reject("weights must be finite and positive");
    if (bad_length) reject("lengths must be finite and positive");
    check_signals();

    // The builder keeps these pointers without copying, so the argument arrays must stay alive
    // until the fill is done; the by-value parameters hold them.
    SimpleGraphBuilder builder(e, m, num_nodes, w, l, team);
    {
        py::gil_scoped_release release;
        builder.merge();
    }
    check_signals();
    // Known only after the merge. Edges (0,1), (1,0), (2,2) give one simple edge and one
    // self-loop, so one differs from three and the result is not unchanged.
    const std::int64_t s = builder.num_simple_edges();
    const bool unchanged = builder.unchanged();
    py::object simple_weights = py::none();
    // When nothing was merged the caller's weights are returned as they are, with no new array.
    if (weights) simple_weights = unchanged ? py::object(*weights) : py::object(py::array_t<double>(s));
    py::array_t<std::int64_t> locality(s);
    py::array_t<std::int64_t> ordered(std::vector<py::ssize_t>{s, 2});
    py::array_t<std::int64_t> adjacency_indptr(num_nodes + 1);
    // An edge appears in the rows of both its ends, hence two entries per simple edge.
    py::array_t<std::int64_t> adjacency_indices(2 * s);
    py::object adjacency_weights = weights ? py::object(py::array_t<double>(2 * s)) : py::none();
    py::object adjacency_lengths = lengths ? py::object(py::array_t<double>(2 * s)) : py::none();

    SimpleGraphBuilder::Output out{};
    // Null when the input weights are being returned, so the fill has no pointer through which to
    // write into them. The cast refers to the same array, whose type already matches, so values
    // land in the object put in the result. Pointers are taken here because array objects are
    // handled under the lock.
    out.simple_weights = weights && !unchanged ? py::cast<py::array_t<double>>(simple_weights).mutable_data() : nullptr;
    out.locality = locality.mutable_data();
    out.ordered_edges = ordered.mutable_data();
    out.adjacency_indptr = adjacency_indptr.mutable_data();
    out.adjacency_indices = adjacency_indices.mutable_data();
    out.adjacency_weights = weights ? py::cast<py::array_t<double>>(adjacency_weights).mutable_data() : nullptr;
    out.adjacency_lengths = lengths ? py::cast<py::array_t<double>>(adjacency_lengths).mutable_data() : nullptr;
    {
        py::gil_scoped_release release;
        // With the three edges above and weights 2, 3, 1 on three nodes: the merged weight is 5,
        // the locality is [0], the ordered edge is (0,1), the offsets are [0,1,2,2] and the
        // neighbours [1,0], both with weight 5. The self-loop's weight is counted nowhere.
        builder.fill(out);
    }
    py::dict result;
    // Nothing dropped or merged: the simple graph's edges are the input's.
    result["edges"] = unchanged ? py::object(edges) : py::none();
    result["weights"] = simple_weights;
    result["locality"] = locality;
    result["ordered_edges"] = ordered;
    result["adjacency_indptr"] = adjacency_indptr;
    result["adjacency_indices"] = adjacency_indices;
    result["adjacency_weights"] = adjacency_weights;
    result["adjacency_lengths"] = adjacency_lengths;
    result["self_loops"] = builder.num_self_loops();
    return result;
}

py::tuple lazy_walks(IndexArray adjacency_indptr, IndexArray adjacency_indices,
                     std::optional<MassArray> adjacency_weights, double alpha, int num_threads) {
    const ArrayRef<std::int64_t> indptr = array_ref(adjacency_indptr);
    const ArrayRef<std::int64_t> indices = array_ref(adjacency_indices);
    if (indptr.ndim != 1) reject("adjacency_indptr must be a 1-D array");
    if (indices.ndim != 1) reject("adjacency_indices must be a 1-D array");
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(alpha >= 0 && alpha <= 1)) reject("alpha must lie in [0, 1]");
    // The size test must stay first: it keeps the reads of the first and last offsets from
    // touching an empty array.
    if (indptr.size() < 1 || indptr[0] != 0 || indptr[indptr.size() - 1] != indices.size())
        reject("adjacency_indptr must start at 0 and end at len(adjacency_indices)");
    const std::int64_t n = indptr.size() - 1;
    // Together with the fixed first and last offsets, this places every row inside the neighbour
    // array, with no negative degree.
    for (std::int64_t v = 0; v < n; ++v) {
        if (indptr[v + 1] < indptr[v]) reject("adjacency_indptr must be non-decreasing");
    }
    const double* weights = nullptr;
    if (adjacency_weights) {
        const ArrayRef<double> w = array_ref(*adjacency_weights);
        if (w.ndim != 1 || w.size() != indices.size())
            reject("adjacency_weights must hold one value per entry of adjacency_indices");
        weights = w.data;
    }
    py::array_t<std::int64_t> measure_indptr(n + 1);
    // Decides which rows get an entry for the node itself, by the same condition the row pass
    // uses; were the two to differ, rows would overlap or leave gaps.
    lazy_walk_indptr(indptr.data, n, alpha, measure_indptr.mutable_data());
    const std::int64_t nnz = measure_indptr.data()[n];
    py::array_t<std::int64_t> measure_indices(nnz);
    py::array_t<double> measure_values(nnz);
    const int team = resolved_team(num_threads, nnz);
    {
        py::gil_scoped_release release;
        // With alpha 0.5, a node with two neighbours gets 0.5, 0.25, 0.25 when unweighted; weights
        // 1 and 3 give 0.5, 0.125, 0.375. A node without neighbours gets the single value 1, even
        // at alpha 0.
        lazy_walk_rows(indptr.data, indices.data, weights, n, alpha, team, measure_indptr.data(),
                       measure_indices.mutable_data(), measure_values.mutable_data());
    }
    return py::make_tuple(measure_indptr, measure_indices, measure_values);
}

constexpr const char* kUnpermuteDoc = R"doc(
The rows of `values` put back in place: out[order[i]] = values[i], for a
1-D float64 or 2-D int64 array and a permutation `order` of its rows.
)doc";

// Every index in [0, rows) and none twice; checked before anything is written.
void check_permutation(const ArrayRef<std::int64_t>& order, std::int64_t rows, int team) {
    // The exact length matters: as many indices as rows, all in range and none repeated, must
    // cover every row.
    if (order.ndim != 1 || order.size() != rows) reject("order must hold one index per row of values");
    // One bit per row, rounded up to whole words: 65 rows take two.
    std::vector<std::uint64_t> seen(static_cast<std::size_t>((rows + 63) / 64), 0);
    std::atomic<bool> bad{false};
    {
        py::gil_scoped_release release;
        std::uint64_t* const bits = seen.data();
        const std::int64_t* const o = order.data;
#pragma omp parallel for num_threads(team) schedule(static)
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::int64_t k = o[i];
            if (k < 0 || k >= rows) {
                bad.store(true, std::memory_order_relaxed);
                // An out-of-range index must not reach the bitmap, where it would address a word
                // outside it.
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << (k % 64);
            // The atomic OR returns the word as it was before, so if two threads bring the same
            // index, the later one finds the bit set.
            if ((__atomic_fetch_or(bits + k / 64, bit, __ATOMIC_RELAXED) & bit) != 0)
                bad.store(true, std::memory_order_relaxed);
        }
    }
    if (bad) reject("order must be a permutation of the rows of values");
}

template <class T, int Flags>
py::array unpermute_rows(const py::array_t<T, Flags>& values, const IndexArray& order, int num_threads) {
    const ArrayRef<T> v = array_ref(values);
    const std::int64_t rows = v.extent[0];
    const std::int64_t width = v.ndim == 2 ? v.extent[1] : 1;
    // Counted in values rather than rows, so wide rows earn more threads.
    const int team = resolved_team(num_threads, rows * width);
    // Must precede the copy, which relies on it twice: targets stay inside the output, and no two
    // threads write the same row.
    check_permutation(array_ref(order), rows, team);
    std::vector<py::ssize_t> shape{rows};
    if (v.ndim == 2) shape.push_back(width);
    py::array_t<T> out(shape);
    T* const dst = out.mutable_data();
    const T* const src = v.data;
    const std::int64_t* const o = order.data();
    {
        py::gil_scoped_release release;
#pragma omp parallel for num_threads(team) schedule(static)
        for (std::int64_t i = 0; i < rows; ++i) {
            // Order [2,0,1] sends values [a,b,c] to places 2, 0 and 1, giving [b,c,a].
            for (std::int64_t j = 0; j < width; ++j) dst[o[i] * width + j] = src[i * width + j];
        }
    }
    return out;
}

template <class Typed>
Typed converted(const py::array& values) {
    Typed typed = Typed::ensure(values);
    if (!typed) throw py::error_already_set();
    return typed;
}

// The number of dimensions alone picks the element type: one means floating-point values, such as
// ordered weights, and two means integer rows, such as ordered edges.
py::array unpermute(const py::array& values, IndexArray order, int num_threads) {
    if (values.ndim() == 1) return unpermute_rows(converted<MassArray>(values), order, num_threads);
    if (values.ndim() == 2) return unpermute_rows(converted<IndexArray>(values), order, num_threads);
    reject("values must be a 1-D float64 or a 2-D int64 array");
}

}  // namespace

void register_intake(py::module_& m) {
    m.def("unpermute", &unpermute, kUnpermuteDoc, py::arg("values"), py::arg("order"), py::arg("num_threads") = 0);
    // A None default arrives as an empty optional through pybind11's standard-library casters, and
    // a thread count of 0 selects OpenMP's maximum, still capped by the amount of work.
    m.def("simple_graph", &simple_graph, kSimpleGraphDoc, py::arg("edges"), py::arg("num_nodes"),
          py::arg("weights") = py::none(), py::arg("lengths") = py::none(), py::arg("num_threads") = 0);
    m.def("lazy_walks", &lazy_walks, kLazyWalksDoc, py::arg("adjacency_indptr"), py::arg("adjacency_indices"),
          py::arg("adjacency_weights") = py::none(), py::arg("alpha") = 0.5, py::arg("num_threads") = 0);
}

}  // namespace quennet
