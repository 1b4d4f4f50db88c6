// The per-edge step of the residual shell computed from the graph: the same
// sweep as over a distance matrix, with hop distances searched per edge.
#pragma once

#include <cstdint>

#include "batch/edge_batch.hpp"
#include "batch/progress.hpp"
#include "graph/components.hpp"
#include "graph/graph_csr.hpp"
#include "graph_shell/graph_source.hpp"
#include "residual_shell/sweep.hpp"

namespace quennet {

class GraphShellKernel {
public:
    struct Scratch {
        ShellScratch shell;
        GraphDistanceSource source;
    };

    // `params.global_diameter` is the graph's, found beforehand.
    GraphShellKernel(const MeasureCsr& csr, const GraphCsr& graph, const Components& components,
                     const ShellParams& params, ProgressCounter& progress)
        : csr_(csr), graph_(graph), components_(components), params_(params), progress_(progress) {}

    void prepare() {}
    Scratch make_scratch() const {
        return Scratch{ShellScratch{}, GraphDistanceSource(graph_, components_, params_.l_shell,
                                                           params_.rbar_mode == RbarMode::LocalMax)};
    }
    EdgeResult edge(Scratch& s, std::int64_t x, std::int64_t y) const {
        const double w1 = residual_shell_bound(csr_, params_, s.source, s.shell, x, y);
        return {w1, 1.0 - w1 / static_cast<double>(s.source.edge_distance())};
    }
    void edge_finished() const { report_progress(progress_); }
    const MeasureCsr& csr() const { return csr_; }

private:
    MeasureCsr csr_;
    GraphCsr graph_;
    const Components& components_;
    ShellParams params_;
    ProgressCounter& progress_;
};

}  // namespace quennet
