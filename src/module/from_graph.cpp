// The quennet._from_graph module: its docstring and one registration per
// kernel.
#include <pybind11/pybind11.h>

#include "community/binding.hpp"
#include "directed/binding.hpp"
#include "exact/binding.hpp"
#include "fast_algo1/graph_binding.hpp"
#include "forman/binding.hpp"
#include "graph/binding.hpp"
#include "graph_shell/binding.hpp"
#include "intake/binding.hpp"
#include "output/binding.hpp"

// Runs when Python first imports the extension and hands one module object to each registration in
// turn; the name here must match the built library's file name, or the import finds no init
// function.
PYBIND11_MODULE(_from_graph, m) {
    m.doc() = "Curvature kernels that search the graph for the hop distances they need";
    // A C++ exception from one of these calls leaves as an ImportError, so a single failed
    // registration makes the whole module unavailable.
    quennet::register_graph_shell(m);
    quennet::register_fast_algo1_polled(m);
    quennet::register_exact(m);
    quennet::register_graph(m);
    quennet::register_intake(m);
    quennet::register_output(m);
    quennet::register_community(m);
    quennet::register_forman(m);
    quennet::register_directed(m);
}
