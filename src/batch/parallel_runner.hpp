// The parallel loop over the edges of one batch, shared by every kernel.
//
// The runner calls exactly these members of a kernel:
//
//   struct Kernel {
//       using Scratch = ...;                        // one per worker and batch
//       Scratch make_scratch() const;               // on entry to the parallel region
//       EdgeResult edge(Scratch&, std::int64_t x, std::int64_t y) const;  // bound and curvature
//       void edge_finished() const;                 // after the edge's time is stored
//       const MeasureCsr& csr() const;              // the measures, for cache hints
//   };
//
// and, when the caller passes one, a poll:
//
//   struct Poll {
//       static constexpr bool kEnabled = true;
//       bool operator()(std::int64_t completed_edges);  // false: stop the batch
//   };
//
// Plain C++ and OpenMP only: this runs with the interpreter lock released.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "batch/edge_batch.hpp"

namespace quennet {

// Edges are handed out in chunks of this many consecutive indices.
inline constexpr std::int64_t kEdgeChunk = 16;

// How often a poll runs while a batch is under way.
inline constexpr double kPollSeconds = 0.1;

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

// No poll: the batch runs to its end.
struct NoPoll {
    static constexpr bool kEnabled = false;
    bool operator()(std::int64_t) const { return true; }
};

// Calls the poll on the team's first thread (the caller's own) when its time
// has come.
template <class Poll>
class PollClock {
public:
    explicit PollClock(Poll& poll) : poll_(poll), next_(omp_get_wtime() + kPollSeconds) {}

    // False once the poll has asked to stop.
    bool tick(std::int64_t completed) {
        const double now = omp_get_wtime();
        if (now < next_) return true;
        next_ = now + kPollSeconds;
        return poll_(completed);
    }

private:
    Poll& poll_;
    double next_;
};

template <class Kernel, class Scratch>
inline void run_one_edge(const EdgeBatchContext& ctx, const Kernel& kernel, Scratch& scratch,
                         std::int64_t i) {
    const double start = omp_get_wtime();
    const std::int64_t x = ctx.edges(i, 0);
    const std::int64_t y = ctx.edges(i, 1);
    const EdgeResult r = kernel.edge(scratch, x, y);
    ctx.w1_upper_bounds[i] = r.w1_upper_bound;
    ctx.curvatures[i] = r.curvature;
    ctx.edge_time_seconds[i] = omp_get_wtime() - start;
    kernel.edge_finished();
}

// Runs every edge of the batch on a team of `team` threads, the caller
// included. An exception thrown by a worker (in practice only std::bad_alloc
// while growing scratch) must not leave the worker: the first one is kept and
// returned, the remaining edges are skipped, and the caller rethrows it once
// the team has joined. A poll that returns false also skips the remaining
// edges; what it wants raised is the poll's own business.
template <class Kernel, class Poll = NoPoll>
std::exception_ptr run_edges_in_parallel(const EdgeBatchContext& ctx, const Kernel& kernel, int team,
                                         Poll& poll) {
    std::exception_ptr failure;
    std::atomic<bool> stop{false};
    auto record_failure = [&]() noexcept {
        if (!stop.exchange(true)) failure = std::current_exception();
    };
    std::atomic<std::int64_t> completed{0};  // counted only for a poll
    std::atomic<int> workers_done{0};
    const std::int64_t num_edges = ctx.num_edges;

#pragma omp parallel num_threads(team)
    {
        std::optional<typename Kernel::Scratch> scratch;
        try {
            scratch.emplace(kernel.make_scratch());
        } catch (...) {
            record_failure();
        }

        auto process = [&](std::int64_t i) {
            if (!scratch || stop.load(std::memory_order_relaxed)) return;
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
        };

        if constexpr (Poll::kEnabled) {
            // The caller's thread polls between its edges and, once the
            // edges run out, while the others finish theirs; so no barrier
            // after the loop.
            const bool polls = omp_get_thread_num() == 0;
            std::optional<PollClock<Poll>> clock;
            if (polls) clock.emplace(poll);
            // Finished edges are counted a chunk at a time: one shared counter
            // touched per edge would cost the fastest kernels a fifth of their time.
            std::int64_t uncounted = 0;
#pragma omp for schedule(dynamic, kEdgeChunk) nowait
            for (std::int64_t i = 0; i < num_edges; ++i) {
                process(i);
                if (++uncounted < kEdgeChunk) continue;
                const std::int64_t done = completed.fetch_add(uncounted, std::memory_order_relaxed) + uncounted;
                uncounted = 0;
                if (polls && !clock->tick(done)) stop.store(true);
            }
            completed.fetch_add(uncounted, std::memory_order_relaxed);
            workers_done.fetch_add(1);
            if (polls) {
                while (workers_done.load() < omp_get_num_threads()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    if (!clock->tick(completed.load(std::memory_order_relaxed))) stop.store(true);
                }
            }
        } else {
#pragma omp for schedule(dynamic, kEdgeChunk)
            for (std::int64_t i = 0; i < num_edges; ++i) process(i);
        }
        // The loop's barrier (or the wait above) has passed; the scratch goes here.
    }
    return failure;
}

template <class Kernel>
std::exception_ptr run_edges_in_parallel(const EdgeBatchContext& ctx, const Kernel& kernel, int team) {
    NoPoll no_poll;
    return run_edges_in_parallel(ctx, kernel, team, no_poll);
}

}  // namespace quennet
