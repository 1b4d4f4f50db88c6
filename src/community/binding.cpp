// modularity_curve as Python sees it.
#include "community/binding.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>

#include "batch/checks.hpp"
#include "batch/py_frame.hpp"
#include "community/modularity_curve.hpp"

namespace quennet {

namespace {

constexpr const char* kDoc = R"doc(
The modularity of the communities left by cutting every edge longer than a
cutoff (the connected components of the edges kept), at every distinct
length: a dict of "cutoffs" (the lengths, increasing), "modularity" (on
the whole graph, weighted by weights or 1 per edge) and "communities" (how
many, isolated nodes included). Edges are an (E, 2) array of nodes below
num_nodes (repeats count as often as they come, a self-loop is inside its
node's community); lengths are finite, weights finite and positive. An
empty graph gives empty arrays. O(E log E).
)doc";

// Copies the values into a new Python-owned array, so the result outlives the curve it came from.
// It creates a Python object, so call it with the interpreter lock held.
template <class T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::dict modularity_curve_of(IndexArray edges, MassArray lengths, std::int64_t num_nodes,
                             std::optional<MassArray> weights) {
    // The dimension count is tested first, so shape(1) is not asked of a one-dimensional array.
    if (edges.ndim() != 2 || edges.shape(1) != 2) reject("edges must have shape (num_edges, 2)");
    const std::int64_t m = edges.shape(0);
    if (lengths.ndim() != 1 || lengths.shape(0) != m) reject("lengths must hold one value per edge");
    if (weights && (weights->ndim() != 1 || weights->shape(0) != m)) reject("weights must hold one value per edge");
    if (num_nodes < 0) reject("num_nodes must be at least 0");
    const std::int64_t* e = edges.data();
    const double* len = lengths.data();
    const double* w = weights ? weights->data() : nullptr;
    // Both ends of each edge are checked in one flat walk over 2 * m entries. With num_nodes 0 the
    // first edge already fails; with no edges the loop is skipped.
    for (std::int64_t i = 0; i < 2 * m; ++i) {
        if (e[i] < 0 || e[i] >= num_nodes) reject("edges contains an out-of-range node index");
    }
    for (std::int64_t i = 0; i < m; ++i) {
        // A NaN length would break the sort's ordering, and since NaN differs from itself, the
        // loop over equal lengths would not advance past it.
        if (!std::isfinite(len[i])) reject("lengths must be finite");
        // Written as a negated test so that NaN fails too. Positive weights keep the total, by
        // which the modularity is divided, above zero.
        if (w != nullptr && !(std::isfinite(w[i]) && w[i] > 0)) reject("weights must be finite and positive");
    }
    ModularityCurve curve;
    {
        // The computation touches raw pointers and C++ vectors alone, so the lock can go; the
        // array arguments keep their buffers alive meanwhile. The lock is back at the closing
        // brace, before the dict is built.
        py::gil_scoped_release release;
        curve = modularity_curve(e, len, w, m, num_nodes);
    }
    py::dict result;
    result["cutoffs"] = to_array(curve.cutoffs);
    result["modularity"] = to_array(curve.modularity);
    result["communities"] = to_array(curve.communities);
    return result;
}

}  // namespace

void register_community(py::module_& m) {
    m.def("modularity_curve", &modularity_curve_of, kDoc, py::arg("edges"), py::arg("lengths"),
          py::arg("num_nodes"), py::arg("weights") = py::none());
}

}  // namespace quennet
