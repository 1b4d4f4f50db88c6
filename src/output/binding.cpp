// csv_rows as Python sees it.
#include "output/binding.hpp"

#include <omp.h>

#include <string>

#include "batch/checks.hpp"
#include "batch/py_frame.hpp"
#include "output/csv_rows.hpp"

namespace quennet {

namespace {

constexpr const char* kDoc = R"doc(
CSV rows "source,target,w1,curvature\n" as bytes: integer labels in
decimal, doubles in the shortest form that reads back to the same double
(inf, -inf and nan as such), formatted on num_threads threads.
)doc";

// The arrays are taken by value, so each parameter holds a reference that keeps its buffer alive
// while the interpreter lock is released.
py::bytes csv_rows_of(IndexArray sources, IndexArray targets, MassArray w1, MassArray curvatures, int num_threads) {
    const std::int64_t count = static_cast<std::int64_t>(sources.size());
    for (const py::array* a : {static_cast<const py::array*>(&sources), static_cast<const py::array*>(&targets),
                               static_cast<const py::array*>(&w1), static_cast<const py::array*>(&curvatures)}) {
        // The size alone would let a 2 x 3 array pass for a column of 6, hence the ndim test.
        // sources goes through it too, although count comes from it.
        if (a->ndim() != 1 || a->size() != count) reject("the four columns must be 1-D arrays of one length");
    }
    const int resolved = num_threads >= 1 ? num_threads : omp_get_max_threads();
    const int team = fork_safe_team(std::min(resolved, thread_ceiling()));
    std::string text;
    {
        // No Python object may be created or released inside this block. text is declared outside
        // it because py::bytes, which copies the characters, needs the lock back.
        py::gil_scoped_release release;
        text = csv_rows(sources.data(), targets.data(), w1.data(), curvatures.data(), count, team);
    }
    return py::bytes(text);
}

}  // namespace

void register_output(py::module_& m) {
    // pybind11 pairs the names with the parameters by position, so they must follow the order of
    // csv_rows_of.
    m.def("csv_rows", &csv_rows_of, kDoc, py::arg("sources"), py::arg("targets"), py::arg("w1"),
          py::arg("curvatures"), py::arg("num_threads") = 0);
}

}  // namespace quennet
