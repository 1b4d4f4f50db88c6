// Progress lines of a batch: "  residual_shell: C/E edges", written every
// `interval` finished edges and at the last one.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

namespace quennet {

struct ProgressCounter {
    std::int64_t interval = 0;  // 0: no progress lines, and the counter is never touched
    std::int64_t total = 0;
    std::atomic<std::int64_t> completed{0};
    std::ostream* stream = nullptr;  // where the lines go; set whenever interval > 0
};

// Counts one finished edge and writes the line when the count C is a
// multiple of the interval or the last one.
void report_progress(ProgressCounter& progress);

}  // namespace quennet
