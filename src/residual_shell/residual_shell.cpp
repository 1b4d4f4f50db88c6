#include "residual_shell/residual_shell.hpp"

#include <algorithm>
#include <cmath>

namespace quennet {

ShellScratch::ShellScratch(int l_shell)
    : shells(static_cast<std::size_t>(std::min(l_shell, kDirectShells - 1)) + 1) {}

double compute_global_diameter(const View2D<double>& distances) {
    double g = 0.0;
    const std::int64_t n = distances.rows();
    for (std::int64_t r = 0; r < n; ++r) {
        const char* row = distances.row(r);
        for (std::int64_t s = 0; s < n; ++s) {
            const double v = distances.column(row, s);
            if (std::isfinite(v) && v > g) g = v;
        }
    }
    return g;
}

namespace {

// The greedy move of one pair: the smaller remaining amount moves when it
// exceeds tol, and the side that held it becomes exactly 0.0.
inline void move_pair(ShellScratch& s, const ShellPair& p, double shell, double tol, double& cost) {
    double& xl = s.x_left[static_cast<std::size_t>(p.i)];
    double& yl = s.y_left[static_cast<std::size_t>(p.j)];
    const double c = xl > yl ? yl : xl;
    if (c > tol) {
        xl = xl - c;
        yl = yl - c;
        cost = cost + shell * c;
    }
}

}  // namespace

double residual_shell_edge_bound(const ResidualShellInputs& in, ShellScratch& s, std::int64_t x,
                                 std::int64_t y) {
    const MeasureCsr& csr = in.csr;
    const View2D<double>& dist = in.distances;
    const double tol = in.tol;
    const std::int64_t px = csr.row_begin(x);
    const std::int64_t nx = csr.row_end(x) - px;
    const std::int64_t py = csr.row_begin(y);
    const std::int64_t ny = csr.row_end(y) - py;

    // Clip: small negative masses and -0.0 become +0.0.
    s.x_left.resize(static_cast<std::size_t>(nx));
    s.y_left.resize(static_cast<std::size_t>(ny));
    for (std::int64_t i = 0; i < nx; ++i) {
        const double v = csr.values[px + i];
        s.x_left[static_cast<std::size_t>(i)] = v > 0 ? v : 0.0;
    }
    for (std::int64_t j = 0; j < ny; ++j) {
        const double v = csr.values[py + j];
        s.y_left[static_cast<std::size_t>(j)] = v > 0 ? v : 0.0;
    }

    // A position holding tol or less can never be the smaller side of a move
    // above tol, and amounts only shrink, so its pairs would move nothing:
    // leaving them out of the shells changes no result and saves their
    // distance look-ups.
    s.y_movable.clear();
    s.y_movable_node.clear();
    for (std::int64_t j = 0; j < ny; ++j) {
        if (s.y_left[static_cast<std::size_t>(j)] > tol) {
            s.y_movable.push_back(j);
            s.y_movable_node.push_back(csr.indices[py + j]);
        }
    }

    for (std::size_t k = 0; k < s.used_shells; ++k) s.shells[k].clear();
    s.far_shells.clear();
    std::size_t used_shells = 0;

    // Bucket in row-major order of (i, j), so each shell keeps that order.
    const double shell_limit = static_cast<double>(in.l_shell) + tol;
    const double past_last_shell = static_cast<double>(in.l_shell) + 1.0;
    const std::size_t movable = s.y_movable.size();
    for (std::int64_t i = 0; i < nx; ++i) {
        if (!(s.x_left[static_cast<std::size_t>(i)] > tol)) continue;
        const char* row = dist.row(csr.indices[px + i]);
        for (std::size_t a = 0; a < movable; ++a) {
            const double d = dist.column(row, s.y_movable_node[a]);
            if (!std::isfinite(d) || d > shell_limit) continue;
            // Truncation toward zero lands in 0..l_shell exactly when
            // -1 < d < l_shell + 1; testing that first keeps the conversion
            // defined for any finite d.
            if (!(d > -1.0) || !(d < past_last_shell)) continue;
            const auto k = static_cast<std::int64_t>(d);
            const ShellPair pair{i, s.y_movable[a]};
            if (k < kDirectShells) {
                s.shells[static_cast<std::size_t>(k)].push_back(pair);
                used_shells = std::max(used_shells, static_cast<std::size_t>(k) + 1);
            } else {
                s.far_shells.push_back(FarShellPair{k, pair});
            }
        }
    }
    s.used_shells = used_shells;

    double cost = 0.0;
    for (std::size_t k = 0; k < used_shells; ++k) {
        const double shell = static_cast<double>(k);
        for (const ShellPair& p : s.shells[k]) move_pair(s, p, shell, tol, cost);
    }
    if (!s.far_shells.empty()) {
        std::stable_sort(s.far_shells.begin(), s.far_shells.end(),
                         [](const FarShellPair& a, const FarShellPair& b) { return a.k < b.k; });
        for (const FarShellPair& f : s.far_shells) move_pair(s, f.pair, static_cast<double>(f.k), tol, cost);
    }

    // Residual: all of x's leftover counts, also amounts of tol or less.
    double residual = 0.0;
    s.x_live.clear();
    for (std::int64_t i = 0; i < nx; ++i) {
        const double left = s.x_left[static_cast<std::size_t>(i)];
        if (left > tol) s.x_live.push_back(i);
        residual = residual + left;
    }

    double rbar = 0.0;
    if (residual > tol) {
        if (in.rbar_mode == RbarMode::GlobalDiam) {
            rbar = in.global_diameter;
        } else {
            s.y_live.clear();
            for (std::int64_t j = 0; j < ny; ++j) {
                if (s.y_left[static_cast<std::size_t>(j)] > tol) s.y_live.push_back(j);
            }
            for (const std::int64_t i : s.x_live) {
                const char* row = dist.row(csr.indices[px + i]);
                for (const std::int64_t j : s.y_live) {
                    const double v = dist.column(row, csr.indices[py + j]);
                    if (std::isfinite(v) && v > rbar) rbar = v;
                }
            }
        }
    }
    return rbar * residual + cost;
}

ResidualShellKernel::ResidualShellKernel(const ResidualShellInputs& inputs, int progress_interval,
                                         std::int64_t num_edges)
    : inputs_(inputs) {
    progress_.interval = progress_interval > 0 ? static_cast<std::int64_t>(progress_interval) : 0;
    progress_.total = num_edges;
}

void ResidualShellKernel::prepare() {
    inputs_.global_diameter =
        inputs_.rbar_mode == RbarMode::GlobalDiam ? compute_global_diameter(inputs_.distances) : 0.0;
    progress_.completed.store(0);
}

}  // namespace quennet
