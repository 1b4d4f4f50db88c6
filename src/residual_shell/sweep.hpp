// The residual-shell upper bound on W1 for one edge, whatever the distances
// come from.
//
// Support pairs are put into shells by their truncated distance k = 0..l_shell
// and swept greedily from shell 0 up, each move charged k per unit; whatever
// mass of x is left is charged at one residual radius. The steps (clip,
// classify, sweep, residual, radius) are written once here, as templates over
// a distance source:
//
//   struct Source {
//       // What the radius needs kept of the distances read while classifying.
//       static constexpr bool kKeepsPairDistances = ...;
//       // Whether row(a)(b) is a hop count (an int32, negative beyond every
//       // shell) rather than a double; hop counts are classified in integers,
//       // with the same codes the double test gives them.
//       static constexpr bool kHopCounts = ...;
//       // Once x's and y's movable positions are known (scratch.x_movable_node,
//       // scratch.y_movable_node), before any distance is asked for.
//       void begin_edge(ShellScratch&, std::int64_t x, std::int64_t y);
//       // Row a of x's movable positions: row(a)(b) is its distance to y's
//       // movable position b, or any value no shell admits when it lies
//       // beyond every shell. A small value type, so that its pointers stay
//       // in registers while the codes are stored.
//       Row row(std::size_t a) const;
//       // The largest finite distance between live positions
//       // (scratch.x_live x scratch.y_live), 0.0 when there is none.
//       double live_radius(const ShellScratch&);
//   };
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "batch/edge_batch.hpp"

namespace quennet {

enum class RbarMode { LocalMax, GlobalDiam };

struct ShellParams {
    int l_shell = 2;
    double tol = 1e-12;
    RbarMode rbar_mode = RbarMode::LocalMax;
    double global_diameter = 0.0;  // read only in RbarMode::GlobalDiam
};

// Positions in x's row and in y's row, not node indices.
struct ShellPair {
    std::int64_t i;
    std::int64_t j;
};

struct FarShellPair {
    std::int64_t k;
    ShellPair pair;
};

// Shells below this index are found by scanning a matrix of one-byte shell
// codes; pairs in higher shells, which only a large l_shell together with
// large distances can produce, are kept in one list and ordered by shell
// before they are swept. Memory therefore never depends on l_shell itself.
inline constexpr int kDirectShells = 64;

// One per worker and call. Per edge, contents are replaced and capacities
// kept.
//
// The shells are not stored as lists. Instead, shell_code holds one byte per
// candidate pair (row a of x's movable positions, column b of y's), the
// pair's shell when below kDirectShells; sweeping shell k visits the pairs
// whose code is k in row-major order, which is the order the shell's list
// would have.
struct ShellScratch {
    std::vector<double> x_left;
    std::vector<double> y_left;
    std::vector<std::int64_t> x_live;  // after the sweep: indices into x_movable
    std::vector<std::int64_t> y_live;  // and into y_movable
    std::vector<FarShellPair> far_shells;
    // Positions and nodes of each row that hold more than tol before the sweep.
    std::vector<std::int64_t> x_movable;
    std::vector<std::int64_t> x_movable_node;
    std::vector<std::int64_t> y_movable;
    std::vector<std::int64_t> y_movable_node;
    std::vector<unsigned char> shell_code;  // rows of code_stride bytes
    std::vector<double> pair_distance;      // kept distances, rows of |y_movable|
    std::vector<std::uint16_t> y_alive;     // per 16 columns: which can still move mass
    std::size_t code_stride = 0;
};

namespace shell_detail {

// Codes of pairs outside the direct shells.
inline constexpr unsigned char kFarShell = 254;
inline constexpr unsigned char kNoShell = 255;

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

// shell_code for a whole number of hops: with tol >= 0, a count d is in a
// shell exactly when 0 <= d <= l_shell, and its shell is d.
inline unsigned char hop_shell_code(std::int32_t d, int l_shell) {
    const auto k = static_cast<std::uint32_t>(d);  // negative counts wrap beyond every shell
    const unsigned char direct = k < static_cast<std::uint32_t>(kDirectShells) ? static_cast<unsigned char>(k)
                                                                              : kFarShell;
    return k <= static_cast<std::uint32_t>(l_shell) ? direct : kNoShell;
}

inline void collect_movable(const MeasureCsr& csr, std::int64_t start, const std::vector<double>& left,
                            double tol, std::vector<std::int64_t>& positions, std::vector<std::int64_t>& nodes) {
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
inline void collect_live(const std::vector<std::int64_t>& movable, const std::vector<double>& left, double tol,
                         std::vector<std::int64_t>& live) {
    live.clear();
    for (std::size_t a = 0; a < movable.size(); ++a) {
        if (left[static_cast<std::size_t>(movable[a])] > tol) live.push_back(static_cast<std::int64_t>(a));
    }
}

// Fills the code matrix, one distance per candidate pair. Returns the set of
// direct shells that occur (bit k for shell k).
template <class Source>
std::uint64_t classify_pairs(const ShellParams& p, Source& src, ShellScratch& s) {
    const double shell_limit = static_cast<double>(p.l_shell) + p.tol;
    const double past_last_shell = static_cast<double>(p.l_shell) + 1.0;
    const std::size_t mx = s.x_movable.size();
    const std::size_t my = s.y_movable.size();
    // Rows padded to whole 16-byte blocks of kNoShell, for the block scan.
    const std::size_t stride = (my + 15) & ~std::size_t{15};
    s.code_stride = stride;
    s.shell_code.assign(mx * stride, kNoShell);
    unsigned char* code = s.shell_code.data();
    double* distance = nullptr;
    if constexpr (Source::kKeepsPairDistances) {
        s.pair_distance.resize(mx * my);
        distance = s.pair_distance.data();
    }
    s.far_shells.clear();

    // Which codes occur: a store per pair rather than a chain of ORs.
    unsigned char seen[256] = {};
    // A local: the byte stores below could alias the parameter's field.
    const int l_shell = p.l_shell;
    for (std::size_t a = 0; a < mx; ++a) {
        const auto row = src.row(a);
        unsigned char* row_code = code + a * stride;
        for (std::size_t b = 0; b < my; ++b) {
            unsigned char c;
            if constexpr (Source::kHopCounts) {
                c = hop_shell_code(row(b), l_shell);
            } else {
                const double d = row(b);
                if constexpr (Source::kKeepsPairDistances) distance[a * my + b] = d;
                c = shell_code(d, shell_limit, past_last_shell);
            }
            row_code[b] = c;
            seen[c] = 1;
        }
        // Rows are visited in order, so the list is in row-major order before
        // the stable sort by shell.
        if (seen[kFarShell]) {
            seen[kFarShell] = 0;
            for (std::size_t b = 0; b < my; ++b) {
                if (row_code[b] != kFarShell) continue;
                s.far_shells.push_back(
                    FarShellPair{static_cast<std::int64_t>(row(b)), ShellPair{s.x_movable[a], s.y_movable[b]}});
            }
        }
    }
    if (!s.far_shells.empty()) {
        std::stable_sort(s.far_shells.begin(), s.far_shells.end(),
                         [](const FarShellPair& l, const FarShellPair& r) { return l.k < r.k; });
    }
    std::uint64_t present = 0;
    for (unsigned k = 0; k < kDirectShells; ++k) present |= std::uint64_t{seen[k]} << k;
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
                    if (!(yl > tol_))
                        y_alive[block / 16] = static_cast<std::uint16_t>(y_alive[block / 16] & ~(1u << bit));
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

inline void clip_row(const MeasureCsr& csr, std::int64_t start, std::int64_t count, std::vector<double>& left) {
    left.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const double v = csr.values[start + i];
        left[static_cast<std::size_t>(i)] = v > 0 ? v : 0.0;
    }
}

}  // namespace shell_detail

// W1 upper bound of edge (x, y). Fills the scratch with this edge's data.
template <class Source>
double residual_shell_bound(const MeasureCsr& csr, const ShellParams& p, Source& src, ShellScratch& s,
                            std::int64_t x, std::int64_t y) {
    using namespace shell_detail;
    const double tol = p.tol;
    const std::int64_t px = csr.row_begin(x);
    const std::int64_t nx = csr.row_end(x) - px;
    const std::int64_t py = csr.row_begin(y);
    const std::int64_t ny = csr.row_end(y) - py;

    // Clip: small negative masses and -0.0 become +0.0.
    clip_row(csr, px, nx, s.x_left);
    clip_row(csr, py, ny, s.y_left);

    // A position holding tol or less can never be the smaller side of a move
    // above tol, and amounts only shrink, so its pairs would move nothing:
    // leaving them out changes no result and saves their distances.
    collect_movable(csr, px, s.x_left, tol, s.x_movable, s.x_movable_node);
    collect_movable(csr, py, s.y_left, tol, s.y_movable, s.y_movable_node);
    src.begin_edge(s, x, y);
    std::uint64_t present = classify_pairs(p, src, s);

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
        if (p.rbar_mode == RbarMode::GlobalDiam) {
            rbar = p.global_diameter;
        } else {
            // Positions still holding more than tol were movable before the
            // sweep, so the source has met their distances already.
            collect_live(s.x_movable, s.x_left, tol, s.x_live);
            collect_live(s.y_movable, s.y_left, tol, s.y_live);
            rbar = src.live_radius(s);
        }
    }
    return rbar * residual + cost;
}

}  // namespace quennet
