#include "residual_shell/global_diameter.hpp"

#include <cstdint>
#include <limits>

namespace quennet {

double compute_global_diameter(const View2D<double>& distances) {
    // The largest finite entry does not depend on the order of the scan, so
    // four independent running maxima give the same value as one, faster.
    // (g >= 0 throughout, so "v > g and v < inf" is "finite and above g".)
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double g[4] = {0.0, 0.0, 0.0, 0.0};
    const std::int64_t n = distances.rows();
    for (std::int64_t r = 0; r < n; ++r) {
        const double* row = distances.row(r);
        std::int64_t s = 0;
        for (; s + 4 <= n; s += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                const double v = row[s + lane];
                g[lane] = (v > g[lane] && v < kInf) ? v : g[lane];
            }
        }
        for (; s < n; ++s) {
            const double v = row[s];
            g[0] = (v > g[0] && v < kInf) ? v : g[0];
        }
    }
    double best = g[0];
    for (int lane = 1; lane < 4; ++lane) best = g[lane] > best ? g[lane] : best;
    return best;
}

}  // namespace quennet
