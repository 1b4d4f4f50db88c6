/*
 * Bounds W1 for an edge from the rows of its two endpoints alone. Both rows go into hash maps, the
 * idle mass shared by the ends is split off and the rest rescaled, and one walk over the common
 * nodes yields the sums the closed formula needs. The maps sit in the caller's scratch and are
 * refilled on each call, so concurrent calls need separate scratches.
 */
#include "fast_algo1/fast_algo1.hpp"

namespace quennet {

namespace {

void fill(NodeMassMap& map, const MeasureCsr& csr, std::int64_t v) {
    const std::int64_t begin = csr.row_begin(v);
    const std::int64_t end = csr.row_end(v);
    // Clearing comes first because reserve() changes the probe mask and shift, which is valid only
    // on an empty map. Duplicate indices in a row add up.
    map.clear();
    map.reserve(end - begin);
    map.add_all(begin, end, [&](std::int64_t j) { return csr.indices[j]; },
                [&](std::int64_t j) { return csr.values[j]; });
}

// With tol = 1e-12, -1e-13 becomes 0 while -1e-11 is kept.
inline double clamp_tiny_negative(double v, double tol) { return (-tol < v && v < 0) ? 0.0 : v; }

struct OverlapSums {
    double s_min = 0.0;
    double s_max = 0.0;
};

// Walks the map with fewer present nodes and probes the other. a is always
// x's side and b always y's, whichever map is walked.
template <bool kWalkX>
OverlapSums overlap_sums(const NodeMassMap& walked, const NodeMassMap& probed, std::int64_t x,
                         std::int64_t y, double s, double tol) {
    OverlapSums sums;
    walked.for_each([&](std::int64_t k, double walked_mass) {
        // The endpoints' masses enter through h, p and q instead.
        if (k == x || k == y) return;
        const double* probed_mass = probed.find(k);
        if (!probed_mass) return;
        double a = s * (kWalkX ? walked_mass : *probed_mass);
        double b = s * (kWalkX ? *probed_mass : walked_mass);
        a = clamp_tiny_negative(a, tol);
        b = clamp_tiny_negative(b, tol);
        sums.s_max = sums.s_max + (a < b ? b : a);
        sums.s_min = sums.s_min + (a < b ? a : b);
    });
    return sums;
}

}  // namespace

double fast_algo1_edge_bound(const MeasureCsr& csr, std::int64_t x, std::int64_t y, double tol,
                             Algo1Scratch& scratch) {
    const NodeMassMap& xm = scratch.x_mass;
    const NodeMassMap& ym = scratch.y_mass;
    fill(scratch.x_mass, csr, x);
    fill(scratch.y_mass, csr, y);

    const double x_idle = xm.mass_at(x);
    const double y_idle = ym.mass_at(y);
    const double h = y_idle < x_idle ? y_idle : x_idle;
    const double g = 1.0 - h;
    // Nothing left to move: the shared idle mass itself is the bound.
    if (!(g > tol)) return h;

    const double s = 1.0 / g;
    const double p = xm.mass_at(y) * s;
    const double q = ym.mass_at(x) * s;
    const OverlapSums sums = xm.size() <= ym.size() ? overlap_sums<true>(xm, ym, x, y, s, tol)
                                                    : overlap_sums<false>(ym, xm, x, y, s, tol);

    const double r = (1.0 - p) - q;
    // Example with no idle mass, p = q = 0.25 and no common nodes: r = 0.5, both corrections
    // apply, and w = 1 + 0.5 + 0.5 = 2.
    double w = 1.0 - sums.s_min;
    if (r - sums.s_max > 0) w = (r - sums.s_max) + w;
    if (r - sums.s_min > 0) w = w + (r - sums.s_min);
    const double v = g * w + h;
    return v > 0 ? v : 0.0;
}

}  // namespace quennet
