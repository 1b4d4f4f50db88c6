#include "residual_shell/residual_shell.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quennet {

ShellScratch::ShellScratch(int l_shell)
    : direct_shells(std::min(l_shell, kDirectShells - 1) + 1),
      shell_start(static_cast<std::size_t>(direct_shells) + 1) {}

double compute_global_diameter(const View2D<double>& distances) {
    // The largest finite entry does not depend on the order of the scan, so
    // four independent running maxima give the same value as one, faster.
    // (g >= 0 throughout, so "v > g and v < inf" is "finite and above g".)
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double g[4] = {0.0, 0.0, 0.0, 0.0};
    const std::int64_t n = distances.rows();
    for (std::int64_t r = 0; r < n; ++r) {
        const char* row = distances.row(r);
        std::int64_t s = 0;
        for (; s + 4 <= n; s += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                const double v = distances.column(row, s + lane);
                g[lane] = (v > g[lane] && v < kInf) ? v : g[lane];
            }
        }
        for (; s < n; ++s) {
            const double v = distances.column(row, s);
            g[0] = (v > g[0] && v < kInf) ? v : g[0];
        }
    }
    double best = g[0];
    for (int lane = 1; lane < 4; ++lane) best = g[lane] > best ? g[lane] : best;
    return best;
}

namespace {

// The code of a candidate pair is its shell k when k < direct shells S, else
// S for a pair in a higher shell, S + 1 for a pair in no shell.
constexpr int kCodes = kDirectShells + 2;

// The pair's shell is its distance truncated toward zero, if that lies in
// 0..l_shell and the distance is finite and at most l_shell + tol. Written
// without branches: which shell a pair lands in is unpredictable.
inline unsigned char shell_code(double d, double shell_limit, double past_last_shell, std::int64_t shells) {
    // -1 < d < l_shell + 1 is exactly "truncates into 0..l_shell" and rules
    // out infinities and NaN, so the conversion below is always defined.
    const bool in_range = (d > -1.0) & (d < past_last_shell) & !(d > shell_limit);
    const auto k = static_cast<std::int64_t>(in_range ? d : 0.0);
    const std::int64_t code = in_range ? (k < shells ? k : shells) : shells + 1;
    return static_cast<unsigned char>(code);
}

void collect_movable(const MeasureCsr& csr, std::int64_t start, const std::vector<double>& left, double tol,
                     std::vector<std::int64_t>& positions, std::vector<std::int64_t>& nodes) {
    positions.clear();
    nodes.clear();
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] > tol) {
            positions.push_back(static_cast<std::int64_t>(i));
            nodes.push_back(csr.indices[start + static_cast<std::int64_t>(i)]);
        }
    }
}

// Puts every candidate pair into its shell: the distance look-ups first, in
// one branch-free pass, then a stable counting sort by shell.
void build_shells(const ResidualShellInputs& in, ShellScratch& s) {
    const View2D<double>& dist = in.distances;
    const double shell_limit = static_cast<double>(in.l_shell) + in.tol;
    const double past_last_shell = static_cast<double>(in.l_shell) + 1.0;
    const std::int64_t shells = s.direct_shells;
    const int far_code = s.direct_shells;
    const std::size_t mx = s.x_movable.size();
    const std::size_t my = s.y_movable.size();
    s.shell_code.resize(mx * my);
    unsigned char* code = s.shell_code.data();
    const std::int64_t* y_nodes = s.y_movable_node.data();

    // The look-ups hit random lines of a matrix far larger than the caches:
    // while one row's distances are read, the lines of the row after next are
    // asked for,
    // which keeps many misses in flight.
    const std::int64_t col_stride = dist.column_stride();
    s.y_offset.resize(my);
    std::int64_t* y_offset = s.y_offset.data();
    for (std::size_t b = 0; b < my; ++b) y_offset[b] = y_nodes[b] * col_stride;
    for (std::size_t a = 0; a < mx && a < 2; ++a) {
        const char* first = dist.row(s.x_movable_node[a]);
        for (std::size_t b = 0; b < my; ++b) __builtin_prefetch(first + y_offset[b]);
    }
    for (std::size_t a = 0; a < mx; ++a) {
        const char* row = dist.row(s.x_movable_node[a]);
        // The last two rows ask for their own lines again, which costs nothing.
        const char* next = dist.row(s.x_movable_node[a + 2 < mx ? a + 2 : a]);
        unsigned char* row_code = code + a * my;
        for (std::size_t b = 0; b < my; ++b) {
            __builtin_prefetch(next + y_offset[b]);
            double d;
            std::memcpy(&d, row + y_offset[b], sizeof d);
            row_code[b] = shell_code(d, shell_limit, past_last_shell, shells);
        }
    }
    // Two histograms, so that runs of one shell do not queue on one counter.
    std::int64_t counts[2][kCodes] = {};
    const std::size_t num_pairs = mx * my;
    std::size_t p = 0;
    for (; p + 1 < num_pairs; p += 2) {
        ++counts[0][code[p]];
        ++counts[1][code[p + 1]];
    }
    if (p < num_pairs) ++counts[0][code[p]];

    // Shell k takes its place in the sorted array; far pairs and pairs in no
    // shell are all written to one spare slot at the end.
    std::int64_t next[kCodes];
    std::int64_t step[kCodes];
    std::int64_t total = 0;
    for (int k = 0; k < far_code; ++k) {
        s.shell_start[static_cast<std::size_t>(k)] = total;
        next[k] = total;
        step[k] = 1;
        total += counts[0][k] + counts[1][k];
    }
    s.shell_start[static_cast<std::size_t>(far_code)] = total;
    for (int c = far_code; c < far_code + 2; ++c) {
        next[c] = total;
        step[c] = 0;
    }

    s.shells.resize(static_cast<std::size_t>(total) + 1);
    ShellPair* out = s.shells.data();
    for (std::size_t a = 0; a < mx; ++a) {
        const std::int64_t i = s.x_movable[a];
        const unsigned char* row_code = code + a * my;
        for (std::size_t b = 0; b < my; ++b) {
            const unsigned char c = row_code[b];
            out[next[c]] = ShellPair{i, s.y_movable[b]};
            next[c] += step[c];
        }
    }

    s.far_shells.clear();
    if (counts[0][far_code] + counts[1][far_code] > 0) {
        for (std::size_t a = 0; a < mx; ++a) {
            for (std::size_t b = 0; b < my; ++b) {
                if (code[a * my + b] != far_code) continue;
                const double d = dist(s.x_movable_node[a], y_nodes[b]);
                s.far_shells.push_back(
                    FarShellPair{static_cast<std::int64_t>(d), ShellPair{s.x_movable[a], s.y_movable[b]}});
            }
        }
        std::stable_sort(s.far_shells.begin(), s.far_shells.end(),
                         [](const FarShellPair& l, const FarShellPair& r) { return l.k < r.k; });
    }
}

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
    collect_movable(csr, px, s.x_left, tol, s.x_movable, s.x_movable_node);
    collect_movable(csr, py, s.y_left, tol, s.y_movable, s.y_movable_node);
    build_shells(in, s);

    double cost = 0.0;
    const ShellPair* pairs = s.shells.data();
    for (int k = 0; k < s.direct_shells; ++k) {
        const double shell = static_cast<double>(k);
        const std::int64_t end = s.shell_start[static_cast<std::size_t>(k) + 1];
        for (std::int64_t t = s.shell_start[static_cast<std::size_t>(k)]; t < end; ++t) {
            move_pair(s, pairs[t], shell, tol, cost);
        }
    }
    for (const FarShellPair& f : s.far_shells) move_pair(s, f.pair, static_cast<double>(f.k), tol, cost);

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
