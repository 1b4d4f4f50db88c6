// The parallel loop over the edges of one batch, shared by both kernels.
//
// A kernel supplies its per-worker scratch and its per-edge step:
//
//   struct Kernel {
//       using Scratch = ...;
//       Scratch make_scratch() const;
//       double edge_bound(Scratch&, std::int64_t x, std::int64_t y) const;
//       double curvature(double w1, std::int64_t x, std::int64_t y) const;
//       void edge_finished() const;  // runs after the edge's time is stored
//       const MeasureCsr& csr() const;  // the measures, for cache hints
//   };
//
// Plain C++ and OpenMP only: this runs with the interpreter lock released.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>

#include "batch/edge_batch.hpp"

namespace quennet {

// Edges are handed out in chunks of this many consecutive indices.
inline constexpr std::int64_t kEdgeChunk = 16;

// Upper limit on the threads asked of the OpenMP runtime in one call. Asking
// for far more threads than the system can start makes the runtime abort the
// process, so requests are cut to max(256, 4 x processors).
inline int thread_ceiling() { return std::max(256, 4 * omp_get_num_procs()); }

// The size of the team actually started: the resolved count, but never more
// than there are chunks to hand out, nor more than thread_ceiling().
inline int team_size(int resolved_threads, std::int64_t num_edges) {
    const std::int64_t chunks = (num_edges + kEdgeChunk - 1) / kEdgeChunk;
    std::int64_t team = std::min<std::int64_t>(resolved_threads, thread_ceiling());
    team = std::min(team, std::max<std::int64_t>(chunks, 1));
    return static_cast<int>(std::max<std::int64_t>(team, 1));
}

template <class Kernel, class Scratch>
inline void run_one_edge(const EdgeBatchContext& ctx, const Kernel& kernel, Scratch& scratch,
                         std::int64_t i) {
    const double start = omp_get_wtime();
    const std::int64_t x = ctx.edges(i, 0);
    const std::int64_t y = ctx.edges(i, 1);
    const double w1 = kernel.edge_bound(scratch, x, y);
    ctx.w1_upper_bounds[i] = w1;
    ctx.curvatures[i] = kernel.curvature(w1, x, y);
    ctx.edge_time_seconds[i] = omp_get_wtime() - start;
    kernel.edge_finished();
}

// Runs every edge of the batch on a team of `team` threads, the caller
// included. An exception thrown by a worker (in practice only std::bad_alloc
// while growing scratch) must not leave the worker: the first one is kept and
// returned, the remaining edges are skipped, and the caller rethrows it once
// the team has joined.
template <class Kernel>
std::exception_ptr run_edges_in_parallel(const EdgeBatchContext& ctx, const Kernel& kernel, int team) {
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto record_failure = [&]() noexcept {
        if (!failed.exchange(true)) failure = std::current_exception();
    };
    const std::int64_t num_edges = ctx.num_edges;

#pragma omp parallel num_threads(team)
    {
        std::optional<typename Kernel::Scratch> scratch;
        try {
            scratch.emplace(kernel.make_scratch());
        } catch (...) {
            record_failure();
        }

#pragma omp for schedule(dynamic, kEdgeChunk)
        for (std::int64_t i = 0; i < num_edges; ++i) {
            if (!scratch || failed.load(std::memory_order_relaxed)) continue;
            // Four edges ahead the row pointers, two edges ahead the rows
            // themselves (whose pointers are cached by then): the rows of
            // random nodes are most of the memory traffic of a large batch.
            if (i + 4 < num_edges) {
                kernel.csr().prefetch_row_bounds(ctx.edges(i + 4, 0));
                kernel.csr().prefetch_row_bounds(ctx.edges(i + 4, 1));
            }
            if (i + 2 < num_edges) {
                kernel.csr().prefetch_row(ctx.edges(i + 2, 0));
                kernel.csr().prefetch_row(ctx.edges(i + 2, 1));
            }
            try {
                run_one_edge(ctx, kernel, *scratch, i);
            } catch (...) {
                record_failure();
            }
        }
        // The worksharing loop's barrier has passed; the scratch goes here.
    }
    return failure;
}

}  // namespace quennet
