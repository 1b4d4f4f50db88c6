#include "residual_shell/residual_shell.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Codes of pairs outside the direct shells.
constexpr unsigned char kFarShell = 254;
constexpr unsigned char kNoShell = 255;

// d truncated toward zero when it fits an int; any int otherwise (the caller
// masks those out). Unlike a plain cast, defined for every d, NaN included.
inline int truncate_any(double d) {
#if defined(__SSE2__)
    return _mm_cvttsd_si32(_mm_set_sd(d));
#else
    const double clamped = d > -0.5 ? (d < 255.0 ? d : 255.0) : -0.5;
    return static_cast<int>(clamped);
#endif
}

// The pair's shell is its distance truncated toward zero, if that lies in
// 0..l_shell and the distance is finite and at most l_shell + tol. Which
// shell a pair lands in is unpredictable, so this is written to compile to
// no branch at all: compares, a conversion and masks.
inline unsigned char shell_code(double d, double shell_limit, double past_last_shell) {
    // -1 < d < l_shell + 1 is exactly "truncates into 0..l_shell" and fails
    // for infinities and NaN.
    const unsigned in_range = static_cast<unsigned>(d > -1.0) & static_cast<unsigned>(d < past_last_shell) &
                              static_cast<unsigned>(!(d > shell_limit));
    const auto k = static_cast<unsigned>(truncate_any(d));
    const unsigned direct = k < static_cast<unsigned>(kDirectShells) ? k : kFarShell;
    const unsigned mask = 0u - in_range;  // all ones in range, else zero
    return static_cast<unsigned char>((direct & mask) | (kNoShell & ~mask));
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

// The indices into `movable` of the positions still holding more than tol.
void collect_live(const std::vector<std::int64_t>& movable, const std::vector<double>& left, double tol,
                  std::vector<std::int64_t>& live) {
    live.clear();
    for (std::size_t a = 0; a < movable.size(); ++a) {
        if (left[static_cast<std::size_t>(movable[a])] > tol) live.push_back(static_cast<std::int64_t>(a));
    }
}

// Fills the code matrix, one distance look-up per candidate pair. Returns
// the set of direct shells that occur (bit k for shell k).
std::uint64_t classify_pairs(const ResidualShellInputs& in, ShellScratch& s) {
    const View2D<double>& dist = in.distances;
    const double shell_limit = static_cast<double>(in.l_shell) + in.tol;
    const double past_last_shell = static_cast<double>(in.l_shell) + 1.0;
    const std::size_t mx = s.x_movable.size();
    const std::size_t my = s.y_movable.size();
    // Rows padded to whole 16-byte blocks of kNoShell, for the block scan.
    const std::size_t stride = (my + 15) & ~std::size_t{15};
    s.code_stride = stride;
    s.shell_code.assign(mx * stride, kNoShell);
    unsigned char* code = s.shell_code.data();
    s.pair_distance.resize(mx * my);
    double* distance = s.pair_distance.data();

    // The look-ups hit random lines of a matrix that may dwarf the caches:
    // while one row's distances are read, the lines of the row after next are
    // asked for, which keeps many misses in flight.
    const std::int64_t* y_nodes = s.y_movable_node.data();
    for (std::size_t a = 0; a < mx && a < 2; ++a) {
        const double* first = dist.row(s.x_movable_node[a]);
        for (std::size_t b = 0; b < my; ++b) __builtin_prefetch(first + y_nodes[b]);
    }
    std::uint64_t present = 0;
    bool any_far = false;
    for (std::size_t a = 0; a < mx; ++a) {
        const double* row = dist.row(s.x_movable_node[a]);
        // The last two rows ask for their own lines again, which costs nothing.
        const double* next = dist.row(s.x_movable_node[a + 2 < mx ? a + 2 : a]);
        unsigned char* row_code = code + a * stride;
        double* row_distance = distance + a * my;
        for (std::size_t b = 0; b < my; ++b) {
            __builtin_prefetch(next + y_nodes[b]);
            const double d = row[y_nodes[b]];
            row_distance[b] = d;
            const unsigned char c = shell_code(d, shell_limit, past_last_shell);
            row_code[b] = c;
            present |= (c < kDirectShells ? std::uint64_t{1} : std::uint64_t{0}) << (c & 63);
            any_far |= c == kFarShell;
        }
    }

    s.far_shells.clear();
    if (any_far) {
        for (std::size_t a = 0; a < mx; ++a) {
            for (std::size_t b = 0; b < my; ++b) {
                if (code[a * stride + b] != kFarShell) continue;
                const double d = distance[a * my + b];
                s.far_shells.push_back(
                    FarShellPair{static_cast<std::int64_t>(d), ShellPair{s.x_movable[a], s.y_movable[b]}});
            }
        }
        std::stable_sort(s.far_shells.begin(), s.far_shells.end(),
                         [](const FarShellPair& l, const FarShellPair& r) { return l.k < r.k; });
    }
    return present;
}

// Bit b of the result is set when block[b] == k, for the 16 bytes of block.
inline unsigned matches16(const unsigned char* block, unsigned char k) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(k)))));
#else
    unsigned bits = 0;
    for (unsigned b = 0; b < 16; ++b) bits |= static_cast<unsigned>(block[b] == k) << b;
    return bits;
#endif
}

// The greedy sweep. A pair moves the smaller remaining amount when it
// exceeds tol, charged k per unit, and the side that held it becomes exactly
// 0.0. Amounts only shrink, so once a position holds tol or less none of its
// later pairs can move: exhausted rows are skipped, exhausted columns are
// masked out of every block, and the sweep ends once either measure is used
// up. What is left to visit are the pairs that do move.
class Sweep {
public:
    Sweep(ShellScratch& s, double tol) : s_(s), tol_(tol) {
        alive_x_ = s.x_movable.size();
        alive_y_ = s.y_movable.size();
        const std::size_t blocks = s.code_stride / 16;
        s.y_alive.assign(blocks, 0xFFFF);
    }

    bool done() const { return alive_x_ == 0 || alive_y_ == 0; }
    double cost() const { return cost_; }

    void direct_shell(unsigned char k) {
        const double shell = static_cast<double>(k);
        const std::size_t stride = s_.code_stride;
        const unsigned char* code = s_.shell_code.data();
        std::uint16_t* y_alive = s_.y_alive.data();
        for (std::size_t a = 0; a < s_.x_movable.size() && !done(); ++a) {
            double& xl = s_.x_left[static_cast<std::size_t>(s_.x_movable[a])];
            if (!(xl > tol_)) continue;
            const unsigned char* row = code + a * stride;
            for (std::size_t block = 0; block < stride; block += 16) {
                unsigned bits = matches16(row + block, k) & y_alive[block / 16];
                for (; bits != 0; bits &= bits - 1) {
                    const unsigned bit = static_cast<unsigned>(__builtin_ctz(bits));
                    double& yl = s_.y_left[static_cast<std::size_t>(s_.y_movable[block + bit])];
                    move(xl, yl, shell);
                    if (!(yl > tol_)) y_alive[block / 16] = static_cast<std::uint16_t>(y_alive[block / 16] & ~(1u << bit));
                    if (!(xl > tol_)) goto next_row;
                }
            }
        next_row:;
        }
    }

    void far_shells() {
        for (const FarShellPair& f : s_.far_shells) {
            if (done()) return;
            move(s_.x_left[static_cast<std::size_t>(f.pair.i)], s_.y_left[static_cast<std::size_t>(f.pair.j)],
                 static_cast<double>(f.k));
        }
    }

private:
    void move(double& xl, double& yl, double shell) {
        const double c = xl > yl ? yl : xl;
        if (c > tol_) {
            xl = xl - c;
            yl = yl - c;
            cost_ = cost_ + shell * c;
            alive_x_ -= !(xl > tol_);
            alive_y_ -= !(yl > tol_);
        }
    }

    ShellScratch& s_;
    double tol_;
    std::size_t alive_x_;
    std::size_t alive_y_;
    double cost_ = 0.0;
};

}  // namespace

double residual_shell_edge_bound(const ResidualShellInputs& in, ShellScratch& s, std::int64_t x,
                                 std::int64_t y) {
    const MeasureCsr& csr = in.csr;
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
    // leaving them out changes no result and saves their distance look-ups.
    collect_movable(csr, px, s.x_left, tol, s.x_movable, s.x_movable_node);
    collect_movable(csr, py, s.y_left, tol, s.y_movable, s.y_movable_node);
    std::uint64_t present = classify_pairs(in, s);

    Sweep sweep(s, tol);
    for (; present != 0 && !sweep.done(); present &= present - 1) {
        sweep.direct_shell(static_cast<unsigned char>(__builtin_ctzll(present)));
    }
    sweep.far_shells();
    const double cost = sweep.cost();

    // Residual: all of x's leftover counts, also amounts of tol or less.
    double residual = 0.0;
    for (std::int64_t i = 0; i < nx; ++i) residual = residual + s.x_left[static_cast<std::size_t>(i)];

    double rbar = 0.0;
    if (residual > tol) {
        if (in.rbar_mode == RbarMode::GlobalDiam) {
            rbar = in.global_diameter;
        } else {
            // Positions still holding more than tol were movable before the
            // sweep, so their distances were read into pair_distance then.
            // The largest of them does not depend on the order of the scan.
            collect_live(s.x_movable, s.x_left, tol, s.x_live);
            collect_live(s.y_movable, s.y_left, tol, s.y_live);
            const std::size_t my = s.y_movable.size();
            for (const std::int64_t a : s.x_live) {
                const double* row = s.pair_distance.data() + static_cast<std::size_t>(a) * my;
                for (const std::int64_t b : s.y_live) {
                    const double v = row[b];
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
