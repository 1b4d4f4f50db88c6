// Exact optimal transport between two small weighted point sets, for one
// edge at a time inside a worker: the primal-dual method. Node potentials
// keep every reduced cost non-negative; each phase moves as much mass as
// the pairs of reduced cost zero allow (a maximum flow, by Dinic's method,
// on those pairs and on the reverses of the flows), then a Dijkstra search
// over the reduced costs raises the potentials to the next augmenting path.
//
// Why this method: the costs here are hop counts (small integers) or path
// lengths, between supports of tens to thousands of nodes. With integer
// costs of at most D every phase lengthens the shortest augmenting path by
// at least one, so there are at most D + 1 phases (three or four for walks
// of one hop), and the search runs on buckets of integer distances. With
// real costs the same phases run on a binary heap.
//
// The cost matrix is dense (rows x cols); a pair whose cost is `unreachable`
// has no arc. Flows are kept only for the pairs that carry some (about
// rows + cols of them: a table of every pair's flow would be mostly zeros,
// and at an edge between two hubs, gigabytes), with a list per column of
// the rows that send it something, for the searches backward along them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "batch/expect.hpp"
#include "exact/bit_matrix.hpp"
#include "graph/bit_labels.hpp"

namespace quennet {

template <class Cost>
struct TransportCosts;

// Hop counts: potentials and reduced costs are exact integers. (32 bits
// hold them: each phase raises a potential by at most the length of an
// augmenting path, a few hops; and loops over the table's rows then run
// four columns to an instruction even on the oldest x86-64.)
template <>
struct TransportCosts<std::int32_t> {
    using Potential = std::int32_t;
    static constexpr Potential kInfinite = std::numeric_limits<Potential>::max() / 4;
    static constexpr bool kBuckets = true;
    static constexpr bool kEveryPair = false;
    static bool zero(Potential reduced, Potential) { return reduced == 0; }
};

// Hop counts in a byte each, for the large tables around hubs, where every
// cost is 0 to 3 and every pair has an arc: a quarter of the memory the
// loops over the table read. Potentials in 16 bits, twice as many to an
// instruction (and the oldest x86-64 has their min and max, not those of
// 32 bits). They stay within -D..3D, D the largest cost: a row with
// supply left is never raised, so no column rises above 2D (its pair with
// that row keeps a reduced cost >= 0); a column with demand left rises by
// each phase's whole reach, so the reaches sum to at most 2D; and no node
// rises by more than the reach.
template <>
struct TransportCosts<std::int8_t> {
    using Potential = std::int16_t;
    static constexpr Potential kInfinite = std::numeric_limits<Potential>::max() / 4;
    static constexpr bool kBuckets = true;
    static constexpr bool kEveryPair = true;
    static bool zero(Potential reduced, Potential) { return reduced == 0; }
};

// Path lengths: a reduced cost counts as zero within a few ulps of the
// largest cost, which is what the potentials' rounding can leave.
template <>
struct TransportCosts<double> {
    using Potential = double;
    static constexpr Potential kInfinite = std::numeric_limits<double>::infinity();
    static constexpr bool kBuckets = false;
    static constexpr bool kEveryPair = false;
    static bool zero(Potential reduced, Potential scale) { return reduced <= 1e-12 * scale; }
};

// The flows of the pairs that carry some, by pair index (row x cols +
// column): open addressing, linear probing, and deletion by shifting the
// entries after the gap back, so no probe runs through tombstones.
class PairFlows {
public:
    // The pair's flow, inserted at zero when it has none.
    double& at(std::uint64_t pair) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        std::size_t i = home(pair);
        while (slots_[i].pair != kEmpty && slots_[i].pair != pair) i = (i + 1) & mask_;
        if (slots_[i].pair == kEmpty) {
            slots_[i] = Slot{pair, 0.0};
            ++size_;
        }
        return slots_[i].flow;
    }
    void erase(std::uint64_t pair) {
        std::size_t i = home(pair);
        while (slots_[i].pair != pair) {
            QUENNET_EXPECT(slots_[i].pair != kEmpty);
            i = (i + 1) & mask_;
        }
        // Entries after the gap whose probe passed through it move into it.
        for (std::size_t j = (i + 1) & mask_; slots_[j].pair != kEmpty; j = (j + 1) & mask_) {
            const std::size_t h = home(slots_[j].pair);
            // h is cyclically outside (i, j]: the entry's probe passed i.
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].pair = kEmpty;
        --size_;
    }
    std::size_t size() const { return size_; }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t pair;
        double flow;
    };
    std::size_t home(std::uint64_t pair) const {
        return static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{kEmpty, 0.0});
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.pair == kEmpty) continue;
            std::size_t i = home(s.pair);
            while (slots_[i].pair != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// Dijkstra's queue on integer distances: a bucket per distance, the
// nearest taken from the lowest bucket that is not empty.
class DistanceBuckets {
public:
    void push(std::size_t v, std::size_t d) {
        if (d >= buckets_.size()) buckets_.resize(d + 1);
        buckets_[d].push_back(v);
        lowest_ = std::min(lowest_, d);
    }
    bool pop(std::size_t& v, std::size_t& d) {
        while (lowest_ < buckets_.size() && buckets_[lowest_].empty()) ++lowest_;
        if (lowest_ >= buckets_.size()) return false;
        v = buckets_[lowest_].back();
        buckets_[lowest_].pop_back();
        d = lowest_;
        return true;
    }
    void clear() {
        for (std::vector<std::size_t>& b : buckets_) b.clear();
        lowest_ = 0;
    }

private:
    std::vector<std::vector<std::size_t>> buckets_;
    std::size_t lowest_ = 0;
};

template <class Cost>
class TransportSolver {
public:
    using Potential = typename TransportCosts<Cost>::Potential;
    static constexpr Potential kInfinite = TransportCosts<Cost>::kInfinite;

    // The least sum of cost(i, j) f(i, j) over plans f >= 0 moving each row's
    // `supply` onto the columns' `demand`. Amounts of `eps` or less count as
    // moved; if the totals differ, the smaller is moved. +inf when some mass
    // can only move along pairs without an arc.
    double solve(const Cost* cost, std::size_t rows, std::size_t cols, const double* supply, const double* demand,
                 Cost unreachable, double eps) {
        cost_ = cost;
        rows_ = rows;
        cols_ = cols;
        unreachable_ = unreachable;
        eps_ = eps;
        supply_.assign(supply, supply + rows);
        demand_.assign(demand, demand + cols);
        // No pair has a flow between solves: the end of each solve takes
        // off the ones listed in senders_.
        QUENNET_EXPECT(flows_.size() == 0);
        if (senders_.size() < cols) senders_.resize(cols);
        through_.resize(cols);
        words_ = words_for(cols);
        // Whole words of the mask, the columns past the last at zero.
        tight_mask_.assign(64 * words_, 0);
        tight_bits_.resize(rows * words_);
        row_words_ = words_for(rows);
        flow_bits_.resize(rows * words_);
        std::fill(flow_bits_.begin(), flow_bits_.end(), std::uint64_t{0});
        // (The levels' sets are laid out by this table's width.)
        level_bits_.clear();
        levels_used_ = 0;
        initial_potentials();
        bool listed = true;  // the first phase's tight pairs, by initial_potentials
        while (true) {
            max_flow_on_tight_pairs(listed);
            listed = false;
            if (!has(supply_)) break;
            const Potential reach = shortest_paths();
            if (reach == kInfinite) {
                if (has(demand_)) {
                    clear_flows();
                    return std::numeric_limits<double>::infinity();
                }
                break;  // the totals differed by rounding
            }
            update_potentials(reach);
        }
        double total = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            for (const std::size_t i : senders_[j]) total = total + static_cast<double>(at(i, j)) * flow(i, j);
        }
        clear_flows();
        return total;
    }

private:
    // A pair's cost as a potential; without an arc, a cost so far beyond
    // every potential that it is never tight nor nearer, and, with hop
    // counts, no sum of it overflows. (A select, not a branch: the loops
    // over a row that use it run on vector instructions; on tables where
    // every pair has an arc, not even that.)
    static Potential arc_cost(Cost c, Cost none) {
        if constexpr (TransportCosts<Cost>::kEveryPair) {
            static_cast<void>(none);
            return static_cast<Potential>(c);
        } else {
            return c == none ? 2 * kInfinite : static_cast<Potential>(c);
        }
    }

    // A pair's reduced cost, in the potentials' width (16 bits at hubs:
    // the sum is taken in int and narrowed back, which is exact there).
    static Potential reduced_cost(Cost c, Cost none, Potential row, Potential col) {
        return static_cast<Potential>(arc_cost(c, none) + row - col);
    }

    Cost at(std::size_t i, std::size_t j) const {
        QUENNET_EXPECT(i < rows_ && j < cols_);
        return cost_[i * cols_ + j];
    }
    bool has(const std::vector<double>& left) const {
        for (const double m : left) {
            if (m > eps_) return true;
        }
        return false;
    }

    // Each column at its cheapest arc, then each row down to its cheapest
    // reduced cost: every reduced cost >= 0, and every row and column has a
    // pair of reduced cost zero to start with. Each row's tight pairs are
    // listed while the row is at hand.
    // (The loops over the table work on local copies: a store through a
    // vector of size_t or of potentials could otherwise be the solver's
    // own counts or scale, which the compiler would read again each time.)
    void initial_potentials() {
        const std::size_t rows = rows_;
        const std::size_t cols = cols_;
        const Cost none = unreachable_;
        row_potential_.assign(rows, Potential{0});
        col_potential_.assign(cols, kInfinite);
        Potential* const col_potential = col_potential_.data();
        Potential scale{0};
        for (std::size_t i = 0; i < rows; ++i) {
            const Cost* const row = cost_ + i * cols;
            for (std::size_t j = 0; j < cols; ++j) col_potential[j] = std::min(col_potential[j], arc_cost(row[j], none));
            // (Only real costs need the scale, for their tolerance.)
            if constexpr (!TransportCosts<Cost>::kBuckets) {
                for (std::size_t j = 0; j < cols; ++j) {
                    scale = std::max(scale, row[j] == none ? Potential{0} : static_cast<Potential>(row[j]));
                }
            }
            if constexpr (TransportCosts<Cost>::kEveryPair) {
                for (std::size_t j = 0; j < cols; ++j) QUENNET_EXPECT(row[j] != none);
            }
        }
        scale_ = scale;
        for (std::size_t j = 0; j < cols; ++j) {
            if (col_potential[j] == kInfinite) col_potential[j] = Potential{0};
        }
        for (std::size_t i = 0; i < rows; ++i) {
            const Cost* const row = cost_ + i * cols;
            Potential least = kInfinite;
            for (std::size_t j = 0; j < cols; ++j) least = std::min(least, reduced_cost(row[j], none, Potential{0}, col_potential[j]));
            if (least != kInfinite) row_potential_[i] = -least;
            list_tight(i);
        }
    }

    // Row i's pairs of reduced cost zero, as its set of columns: the
    // searches below read a row's columns at some level 64 to a word,
    // where a list would be read a column at a time, and at a hub most of
    // the rows' tight columns have their level long before the row is read.
    void list_tight(std::size_t i) {
        const std::size_t cols = cols_;
        const Cost none = unreachable_;
        const Potential scale = scale_;
        const Potential* const col_potential = col_potential_.data();
        const Cost* const row = cost_ + i * cols;
        const Potential own = row_potential_[i];
        unsigned char* const mask = tight_mask_.data();
        for (std::size_t j = 0; j < cols; ++j) {
            const Potential reduced = reduced_cost(row[j], none, own, col_potential[j]);
            mask[j] = static_cast<unsigned char>(TransportCosts<Cost>::zero(reduced, scale));
        }
        std::uint64_t* const bits = tight_bits_.data() + i * words_;
        for (std::size_t w = 0; w < words_; ++w) bits[w] = packed_bits(mask + 64 * w);
    }

    // 64 bytes, each 0 or 1, as the bits of a word.
    static std::uint64_t packed_bits(const unsigned char* bytes) {
        std::uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Eight at a time: the multiply sends byte q's bit to bit 56 + q,
        // and every other product to a bit of its own below.
        for (std::size_t q = 0; q < 8; ++q) {
            std::uint64_t eight = 0;
            std::memcpy(&eight, bytes + 8 * q, 8);
            word |= ((eight * 0x0102040810204080ull) >> 56) << (8 * q);
        }
#else
        for (std::size_t j = 0; j < 64; ++j) word |= std::uint64_t{bytes[j]} << j;
#endif
        return word;
    }

    const std::uint64_t* tight_of(std::size_t i) const { return tight_bits_.data() + i * words_; }

    // The columns still alive at column level `level` (even: rows are at
    // odd levels), grown as the search reaches deeper levels.
    std::uint64_t* columns_at(std::int32_t level) {
        const auto index = static_cast<std::size_t>(level) / 2;
        if (index >= levels_used_) {
            levels_used_ = index + 1;
            if (level_bits_.size() < levels_used_ * words_) level_bits_.resize(levels_used_ * words_, 0);
        }
        return level_bits_.data() + index * words_;
    }

    void clear_flows() {
        for (std::size_t j = 0; j < cols_; ++j) {
            for (const std::size_t i : senders_[j]) flows_.erase(pair(i, j));
            senders_[j].clear();
        }
    }

    std::uint64_t pair(std::size_t i, std::size_t j) const {
        QUENNET_EXPECT(i < rows_ && j < cols_);
        return static_cast<std::uint64_t>(i) * cols_ + j;
    }
    double& flow(std::size_t i, std::size_t j) { return flows_.at(pair(i, j)); }

    void add_flow(std::size_t i, std::size_t j, double amount) {
        double& f = flow(i, j);
        if (!(f > 0)) {
            senders_[j].push_back(i);
            flow_bits_[i * words_ + word_of(j)] |= mask_of(j);
        }
        f = f + amount;
    }

    // A flow that falls to eps or less is gone.
    void take_flow(std::size_t i, std::size_t j, double amount) {
        double& f = flow(i, j);
        f = f - amount;
        if (f > eps_) return;
        flows_.erase(pair(i, j));
        std::vector<std::size_t>& rows = senders_[j];
        rows.erase(std::find(rows.begin(), rows.end(), i));
        flow_bits_[i * words_ + word_of(j)] &= ~mask_of(j);
    }

    // ----------------------------------------------------------- max flow

    // Dinic's method on the pairs of reduced cost zero (forward, unbounded)
    // and the flows (backward): levels by breadth-first search back from the
    // columns with demand left, then blocking flows down the levels from the
    // nearest rows with supply.
    void max_flow_on_tight_pairs(bool listed_already) {
        // The pairs of reduced cost zero, listed once per phase.
        if (!listed_already) {
            for (std::size_t i = 0; i < rows_; ++i) list_tight(i);
        }
        // The cheap start: each row sends what it can along its tight pairs.
        for (std::size_t i = 0; i < rows_; ++i) {
            const std::uint64_t* const bits = tight_of(i);
            for (std::size_t w = 0; w < words_ && supply_[i] > eps_; ++w) {
                for (std::uint64_t b = bits[w]; b != 0 && supply_[i] > eps_; b &= b - 1) {
                    const std::size_t j = 64 * w + static_cast<std::size_t>(__builtin_ctzll(b));
                    if (demand_[j] > eps_) move(i, j, std::min(supply_[i], demand_[j]));
                }
            }
        }
        // (Often nothing is left to search for.)
        if (has(supply_)) tight_by_column();
        std::int32_t nearest = 0;
        while (has(supply_) && (nearest = levels()) >= 0) {
            next_col_.assign(rows_, 0);
            next_flow_.assign(cols_, 0);
            // Once the columns that end the round's paths have no demand
            // left, no path is left: the other rows need not look.
            for (std::size_t i = 0; i < rows_ && sinks_left_ > 0; ++i) {
                while (row_level_[i] == nearest && supply_[i] > eps_ && blocking_path(i)) {
                }
            }
        }
    }

    // The tight sets by column, for the search back from the columns.
    void tight_by_column() {
        const std::size_t row_words = row_words_;
        col_tight_bits_.assign(cols_ * row_words, 0);
        // By blocks of 64 rows and 64 columns: a block with many pairs
        // turned round whole, one with few a pair at a time.
        constexpr int kTurnedRound = 64;
        std::uint64_t block[64];
        for (std::size_t v = 0; v < row_words; ++v) {
            const std::size_t in_block = std::min<std::size_t>(64, rows_ - 64 * v);
            for (std::size_t w = 0; w < words_; ++w) {
                int pairs = 0;
                for (std::size_t r = 0; r < in_block; ++r) {
                    block[r] = tight_of(64 * v + r)[w];
                    pairs += __builtin_popcountll(block[r]);
                }
                if (pairs == 0) continue;
                const std::size_t cols_in = std::min<std::size_t>(64, cols_ - 64 * w);
                std::uint64_t* const by_col = col_tight_bits_.data() + 64 * w * row_words + v;
                if (pairs < kTurnedRound) {
                    for (std::size_t r = 0; r < in_block; ++r) {
                        for (std::uint64_t b = block[r]; b != 0; b &= b - 1) {
                            by_col[static_cast<std::size_t>(__builtin_ctzll(b)) * row_words] |= std::uint64_t{1} << r;
                        }
                    }
                    continue;
                }
                for (std::size_t r = in_block; r < 64; ++r) block[r] = 0;
                transpose_bits(block);
                for (std::size_t c = 0; c < cols_in; ++c) by_col[c * row_words] = block[c];
            }
        }
    }

    void move(std::size_t i, std::size_t j, double amount) {
        supply_[i] = supply_[i] - amount;
        demand_[j] = demand_[j] - amount;
        add_flow(i, j, amount);
    }

    // Each node's level: its distance to a column with demand left along
    // the tight pairs and the flows' reverses, searched from those columns
    // back to the nearest rows with supply; returns their distance, or -1
    // when no column with demand left can be reached. (From the columns:
    // at a hub a phase ends with a few columns short and many rows with
    // supply, and levels to the sinks send each path of a round straight
    // down to one, where levels from the rows lead it into dead ends.)
    std::int32_t levels() {
        constexpr std::int32_t kNone = -1;
        const std::size_t rows = rows_;
        const double eps = eps_;
        const std::size_t words = words_;
        const std::size_t row_words = row_words_;
        row_level_.assign(rows, kNone);
        col_level_.assign(cols_, kNone);
        std::int32_t* const row_level = row_level_.data();
        std::int32_t* const col_level = col_level_.data();
        const double* const supply = supply_.data();
        const double* const demand = demand_.data();
        std::fill_n(level_bits_.begin(), levels_used_ * words, std::uint64_t{0});
        levels_used_ = 0;
        // Every row and every column, none past the last.
        unlabelled_rows_.assign(row_words, ~std::uint64_t{0});
        if (rows % 64 != 0) unlabelled_rows_[row_words - 1] = mask_of(rows) - 1;
        unlabelled_cols_.assign(words, ~std::uint64_t{0});
        if (cols_ % 64 != 0) unlabelled_cols_[words - 1] = mask_of(cols_) - 1;
        std::uint64_t* const unlabelled_rows = unlabelled_rows_.data();
        std::uint64_t* const unlabelled_cols = unlabelled_cols_.data();
        queue_nodes_.clear();
        std::size_t sinks = 0;
        std::uint64_t* const ends = columns_at(0);
        for (std::size_t j = 0; j < cols_; ++j) {
            if (!(demand[j] > eps)) continue;
            col_level[j] = 0;
            ends[word_of(j)] |= mask_of(j);
            unlabelled_cols[word_of(j)] &= ~mask_of(j);
            queue_nodes_.push_back(rows + j);
            ++sinks;
        }
        sinks_left_ = sinks;
        std::int32_t found = kNone;  // the level of the nearest row with supply
        for (std::size_t head = 0; head < queue_nodes_.size(); ++head) {
            const std::size_t v = queue_nodes_[head];
            if (v >= rows) {
                const std::size_t j = v - rows;
                if (found != kNone && col_level[j] >= found) break;
                const std::int32_t next = col_level[j] + 1;
                const std::uint64_t* const bits = col_tight_bits_.data() + j * row_words;
                for (std::size_t w = 0; w < row_words; ++w) {
                    std::uint64_t b = bits[w] & unlabelled_rows[w];
                    if (b == 0) continue;
                    unlabelled_rows[w] &= ~b;
                    for (; b != 0; b &= b - 1) {
                        const std::size_t i = 64 * w + static_cast<std::size_t>(__builtin_ctzll(b));
                        row_level[i] = next;
                        if (found == kNone && supply[i] > eps) found = next;
                        queue_nodes_.push_back(i);
                    }
                }
                continue;
            }
            if (found != kNone && row_level[v] >= found) break;
            // Back along the row's flows, to the columns it sends to.
            const std::int32_t next = row_level[v] + 1;
            const std::uint64_t* const sent = flow_bits_.data() + v * words;
            std::uint64_t* at_next = nullptr;
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t b = sent[w] & unlabelled_cols[w];
                if (b == 0) continue;
                unlabelled_cols[w] &= ~b;
                if (at_next == nullptr) at_next = columns_at(next);
                at_next[w] |= b;
                for (; b != 0; b &= b - 1) {
                    const std::size_t j = 64 * w + static_cast<std::size_t>(__builtin_ctzll(b));
                    col_level[j] = next;
                    queue_nodes_.push_back(rows + j);
                }
            }
        }
        return found;
    }

    // One path from `root` down the levels to a column with demand left,
    // by depth-first search with a current arc per node; augments it.
    bool blocking_path(std::size_t root) {
        std::int32_t* const row_level = row_level_.data();
        std::int32_t* const col_level = col_level_.data();
        const std::size_t words = words_;
        std::size_t* const next_col = next_col_.data();
        std::size_t* const next_flow = next_flow_.data();
        frames_.clear();
        frames_.push_back(Frame{root, true});
        while (!frames_.empty()) {
            const Frame top = frames_.back();
            if (top.row) {
                // The first tight column from the row's current one on
                // that is at the level below and not a dead end.
                std::size_t& k = next_col[top.node];
                const std::int32_t next = row_level[top.node] - 1;
                std::size_t w = k / 64;
                std::uint64_t b = 0;
                if (next >= 0 && static_cast<std::size_t>(next) / 2 < levels_used_ && w < words) {
                    const std::uint64_t* const bits = tight_of(top.node);
                    const std::uint64_t* const alive = columns_at(next);
                    b = bits[w] & alive[w] & (~std::uint64_t{0} << (k % 64));
                    while (b == 0 && ++w < words) b = bits[w] & alive[w];
                }
                if (b == 0) {
                    k = cols_;
                    row_level[top.node] = -1;  // a dead end for the rest of this round
                    frames_.pop_back();
                    continue;
                }
                k = 64 * w + static_cast<std::size_t>(__builtin_ctzll(b));
                const std::size_t j = k;
                if (next == 0) {
                    augment(j);
                    return true;
                }
                frames_.push_back(Frame{j, false});
                continue;
            }
            const std::vector<std::size_t>& column = senders_[top.node];
            std::size_t& k = next_flow[top.node];
            const std::int32_t next = col_level[top.node] - 1;
            while (k < column.size() && row_level[column[k]] != next) ++k;
            if (k == column.size()) {
                columns_at(col_level[top.node])[word_of(top.node)] &= ~mask_of(top.node);
                col_level[top.node] = -1;
                frames_.pop_back();
                // The row above moves on past this column.
                ++next_col[frames_.back().node];
                continue;
            }
            frames_.push_back(Frame{column[k], true});
        }
        return false;
    }

    // Along frames_ (row, column, row, ..., row) and then column `last`.
    void augment(std::size_t last) {
        double amount = std::min(supply_[frames_.front().node], demand_[last]);
        for (std::size_t k = 1; k + 1 < frames_.size(); k += 2) {
            amount = std::min(amount, flow(frames_[k + 1].node, frames_[k].node));
        }
        supply_[frames_.front().node] = supply_[frames_.front().node] - amount;
        demand_[last] = demand_[last] - amount;
        if (!(demand_[last] > eps_)) {
            --sinks_left_;
            columns_at(0)[word_of(last)] &= ~mask_of(last);  // no longer an end
            col_level_[last] = -1;
        }
        for (std::size_t k = 0; k < frames_.size(); k += 2) {
            const std::size_t row = frames_[k].node;
            const std::size_t col = k + 1 < frames_.size() ? frames_[k + 1].node : last;
            add_flow(row, col, amount);
            if (k > 0) take_flow(row, frames_[k - 1].node, amount);
        }
    }

    // ----------------------------------------------------- shortest paths

    // Dijkstra over reduced costs from every row with supply left, to the
    // first column with demand left; returns its distance (infinite when
    // there is none). Nodes: rows 0..rows-1, columns rows..rows+cols-1.
    Potential shortest_paths() {
        const std::size_t nodes = rows_ + cols_;
        distance_.assign(nodes, kInfinite);
        settled_.assign(nodes, 0);
        for (std::size_t i = 0; i < rows_; ++i) {
            if (supply_[i] > eps_) push(i, Potential{0});
        }
        while (true) {
            std::size_t v = 0;
            Potential d{};
            if (!pop(v, d)) return kInfinite;
            if (settled_[v] || d > distance_[v]) continue;
            settled_[v] = 1;
            if (v < rows_) {
                const std::size_t rows = rows_;
                const std::size_t cols = cols_;
                const Cost none = unreachable_;
                const Cost* const row = cost_ + v * cols;
                const Potential own = row_potential_[v];
                const Potential* const col_potential = col_potential_.data();
                // The distances through v, then the columns they bring nearer
                // (never a settled one: it is no farther than d).
                Potential* const through = through_.data();
                for (std::size_t j = 0; j < cols; ++j) {
                    through[j] =
                        static_cast<Potential>(d + std::max(reduced_cost(row[j], none, own, col_potential[j]), Potential{0}));
                }
                // (Compared a row at a time, the few nearer ones then
                // found 64 to a word.)
                const Potential* const distance = distance_.data() + rows;
                unsigned char* const nearer = tight_mask_.data();
                for (std::size_t j = 0; j < cols; ++j) nearer[j] = static_cast<unsigned char>(through[j] < distance[j]);
                for (std::size_t w = 0; w < words_; ++w) {
                    for (std::uint64_t b = packed_bits(nearer + 64 * w); b != 0; b &= b - 1) {
                        const std::size_t j = 64 * w + static_cast<std::size_t>(__builtin_ctzll(b));
                        push(rows + j, through[j]);
                    }
                }
                continue;
            }
            const std::size_t j = v - rows_;
            if (demand_[j] > eps_) {
                clear_queue();
                return d;
            }
            // Back along the flows, whose reduced cost is zero.
            for (const std::size_t i : senders_[j]) {
                if (!settled_[i] && d < distance_[i]) push(i, d);
            }
        }
    }

    void update_potentials(Potential reach) {
        for (std::size_t i = 0; i < rows_; ++i) row_potential_[i] = row_potential_[i] + std::min(distance_[i], reach);
        for (std::size_t j = 0; j < cols_; ++j) {
            col_potential_[j] = col_potential_[j] + std::min(distance_[rows_ + j], reach);
            QUENNET_EXPECT(!TransportCosts<Cost>::kBuckets || col_potential_[j] < kInfinite / 2);
        }
    }

    // The queue: buckets of integer distances, or a binary heap.
    void push(std::size_t v, Potential d) {
        distance_[v] = d;
        if constexpr (TransportCosts<Cost>::kBuckets) {
            buckets_.push(v, static_cast<std::size_t>(d));
        } else {
            heap_.push({d, v});
        }
    }

    bool pop(std::size_t& v, Potential& d) {
        if constexpr (TransportCosts<Cost>::kBuckets) {
            std::size_t b = 0;
            if (!buckets_.pop(v, b)) return false;
            d = static_cast<Potential>(b);
            return true;
        } else {
            if (heap_.empty()) return false;
            d = heap_.top().first;
            v = heap_.top().second;
            heap_.pop();
            return true;
        }
    }

    void clear_queue() {
        if constexpr (TransportCosts<Cost>::kBuckets) {
            buckets_.clear();
        } else {
            heap_ = {};
        }
    }

    const Cost* cost_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    Cost unreachable_{};
    double eps_ = 0.0;
    Potential scale_{};
    std::vector<double> supply_;
    std::vector<double> demand_;
    PairFlows flows_;                                // the pairs with a flow above eps
    std::vector<std::vector<std::size_t>> senders_;  // per column: the rows whose flow into it is above eps
    std::vector<Potential> row_potential_;
    std::vector<Potential> col_potential_;

    std::vector<std::int32_t> row_level_;
    std::size_t sinks_left_ = 0;  // the round's columns with demand left
    std::vector<std::int32_t> col_level_;
    std::vector<std::size_t> queue_nodes_;
    std::size_t words_ = 0;                    // 64-bit words per set of columns
    std::vector<std::uint64_t> tight_bits_;    // per row: its columns at reduced cost zero
    std::vector<std::uint64_t> unlabelled_cols_;  // the columns the level search has not reached
    std::vector<std::uint64_t> unlabelled_rows_;  // and the rows
    std::size_t row_words_ = 0;                // 64-bit words per set of rows
    std::vector<std::uint64_t> col_tight_bits_;  // per column: its rows at reduced cost zero
    std::vector<std::uint64_t> flow_bits_;     // per row: its columns with a flow above eps
    std::vector<std::uint64_t> level_bits_;    // per column level: its columns, less the dead ends
    std::size_t levels_used_ = 0;              // the column levels this round has reached
    std::vector<unsigned char> tight_mask_;    // one row's tight pairs (or nearer columns), a byte each
    std::vector<Potential> through_;         // one row's distances, as Dijkstra settles it
    std::vector<std::size_t> next_col_;     // a row's current column among its tight ones
    std::vector<std::size_t> next_flow_;
    struct Frame {
        std::size_t node;
        bool row;
    };
    std::vector<Frame> frames_;

    std::vector<Potential> distance_;
    std::vector<unsigned char> settled_;
    DistanceBuckets buckets_;
    std::priority_queue<std::pair<Potential, std::size_t>, std::vector<std::pair<Potential, std::size_t>>,
                        std::greater<>>
        heap_;
};

}  // namespace quennet
