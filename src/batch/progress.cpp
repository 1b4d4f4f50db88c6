#include "batch/progress.hpp"

#include <ostream>

namespace quennet {

void report_progress(ProgressCounter& progress) {
    if (progress.interval <= 0) return;
    const std::int64_t count = progress.completed.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (count != progress.total && count % progress.interval != 0) return;
    // One lock for every worker of every call, so whole lines never interleave,
    // also between calls made at the same time from different Python threads.
#pragma omp critical
    {
        *progress.stream << "  residual_shell: " << count << "/" << progress.total << " edges" << std::endl;
    }
}

}  // namespace quennet
