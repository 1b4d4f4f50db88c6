// Progress lines of compute_residual_shell on the process's standard output.
#pragma once

#include <atomic>
#include <cstdint>

namespace quennet {

struct ProgressCounter {
    std::int64_t interval = 0;  // 0: no progress lines, and the counter is never touched
    std::int64_t total = 0;
    std::atomic<std::int64_t> completed{0};
};

// Counts one finished edge and prints "  residual_shell: C/E edges" when the
// count C is a multiple of the interval or the last one.
void report_progress(ProgressCounter& progress);

}  // namespace quennet
