/*
 * Formats the rows in parallel and joins them in order. Each thread takes one contiguous block of
 * rows and writes it into its own string, sized beforehand for the longest possible rows. The
 * strings are then joined in thread order, so the text is the same for any team size.
 */
#include "output/csv_rows.hpp"

#include <omp.h>

#include <charconv>
#include <vector>

namespace quennet {

namespace {

// Longest field: 20 characters for an int64, 24 for a double.
constexpr std::size_t kMaxRow = 2 * 21 + 2 * 25 + 4;

template <class T>
char* put(char* at, T value) {
    return std::to_chars(at, at + 32, value).ptr;
}

}  // namespace

std::string csv_rows(const std::int64_t* sources, const std::int64_t* targets, const double* w1,
                     const double* curvatures, std::int64_t count, int team) {
    std::vector<std::string> parts(static_cast<std::size_t>(team));
#pragma omp parallel num_threads(team)
    {
        // The runtime may grant fewer threads than team, so the split uses the actual number;
        // parts left over stay empty and add nothing.
        const int t = omp_get_thread_num();
        const int threads = omp_get_num_threads();
        // Neighbouring blocks share their bound, so no row is lost or repeated: 10 rows on 4
        // threads split at 0, 2, 5, 7, 10.
        const std::int64_t begin = count * t / threads;
        const std::int64_t end = count * (t + 1) / threads;
        std::string& out = parts[static_cast<std::size_t>(t)];
        out.resize(static_cast<std::size_t>(end - begin) * kMaxRow);
        char* at = out.data();
        for (std::int64_t i = begin; i < end; ++i) {
            at = put(at, sources[i]);
            *at++ = ',';
            at = put(at, targets[i]);
            *at++ = ',';
            at = put(at, w1[i]);
            *at++ = ',';
            at = put(at, curvatures[i]);
            *at++ = '\n';
        }
        out.resize(static_cast<std::size_t>(at - out.data()));
    }
    std::string all;
    std::size_t size = 0;
    for (const std::string& p : parts) size += p.size();
    all.reserve(size);
    for (const std::string& p : parts) all += p;
    return all;
}

}  // namespace quennet
