#include "exact/exact_kernel.hpp"
#include "exact/bit_matrix.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quennet {

namespace {

// v's only neighbour is w.
bool leaf_of(const GraphCsr& g, std::int64_t v, std::int64_t w) {
    return v != w && g.degree(v) == 1 && *g.begin(v) == w;
}

constexpr std::int32_t kNoArc = std::numeric_limits<std::int32_t>::max();

// A pair already listed for the deeper search (a row or column may come
// twice: a class of leaves stands at its end's row or column).
constexpr std::int32_t kPending = -4;

constexpr double kFar = std::numeric_limits<double>::infinity();
// Tables of real costs go to the network simplex from this many pairs
// (the primal-dual method's phases, about one per distinct cost, each read
// the whole table)...
constexpr std::size_t kSimplexPairs = std::size_t{1} << 14;
// ...and up to this many: a few dozen pivots from the first plan, against
// a search per phase (a random graph's tables of 21 x 21: 18 us against
// 30). Between the two the primal-dual method is the faster (the tables at
// the hubs of preferential attachment).
constexpr std::size_t kSmallSimplexPairs = 1024;

// A node met through its ways to the columns found once, rather than
// through its neighbours one by one, from this degree up (and not below
// the number of columns).
constexpr std::size_t kHubDegree = 64;

// Around a hub, the table of classes goes to a network through x, y and
// other hubs when at most this share of its pairs (as a divisor) is
// nearer than every way through them.
constexpr std::size_t kListedShare = 10;

// (A smaller table is read through faster than the network is built.)
constexpr std::size_t kNetworkCells = std::size_t{1} << 18;

// And goes through this many of x's rows of most neighbours besides (64
// or more), as well as x and y.
constexpr std::size_t kMiddles = 4;

// Balls around at most this many positions keep what each node a search
// settles meets.
constexpr std::size_t kDenseBalls = 64;

// A row's first ask for a search without a budget, in nodes settled.
constexpr std::size_t kFirstAsk = 128;

// The low 32 bits of x to the even bits: bit i to bit 2i.
std::uint64_t spread_to_even(std::uint64_t x) {
    x &= 0xFFFFFFFFull;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    return (x | (x << 1)) & 0x5555555555555555ull;
}

// A hop count, or kNoArc for nodes in different components.
std::int32_t hop_cost(std::int32_t distance) { return distance == kUnreachable ? kNoArc : distance; }

// The length of a leaf's one edge (one hop without lengths).
double leaf_length(const GraphCsr& g, const double* lengths, std::int64_t leaf) {
    return lengths == nullptr ? 1.0 : lengths[g.indptr[leaf]];
}

}  // namespace

const SplitRow& ExactScratch::split(const MeasureCsr& csr, const GraphCsr& g, const double* lengths,
                                    std::int64_t node) {
    for (const SplitRow& s : splits_) {
        if (s.node == node) return s;
    }
    SplitRow& s = splits_[next_split_];
    next_split_ ^= 1;
    s.node = node;
    s.generation = ++split_count_;
    s.leaf_total = 0.0;
    s.leaf_cost = 0.0;
    s.rest.clear();
    const std::int64_t begin = csr.row_begin(node);
    const std::int64_t end = csr.row_end(node);
    s.leaves.clear();
    s.leaves.reserve(end - begin);
    aggregate_.clear();
    aggregate_.reserve(end - begin);
    auto node_at = [&csr](std::int64_t k) { return csr.indices[k]; };
    auto mass_at = [&csr](std::int64_t k) { return csr.values[k]; };
    for (std::int64_t k = begin; k < end; ++k) {
        const double mass = csr.values[k];
        if (!(mass > 0)) continue;  // clipped at zero: nothing to move
        if (leaf_of(g, csr.indices[k], node)) {
            s.leaves.add_all(k, k + 1, node_at, mass_at);
            s.leaf_total = s.leaf_total + mass;
            s.leaf_cost = s.leaf_cost + mass * leaf_length(g, lengths, csr.indices[k]);
        } else {
            aggregate_.add_all(k, k + 1, node_at, mass_at);
        }
    }
    aggregate_.for_each([&s](std::int64_t v, double mass) { s.rest.emplace_back(v, mass); });
    return s;
}

double ExactScratch::w1(const MeasureCsr& csr, const GraphCsr& g, const double* lengths,
                        const Components& components, std::int64_t x, std::int64_t y, double& edge_distance) {
    const SplitRow& sx = split(csr, g, lengths, x);
    // y's split may not take the slot that holds x's.
    if (splits_[next_split_].node == x) next_split_ ^= 1;
    const SplitRow& sy = split(csr, g, lengths, y);

    // x's side: its row's nodes (their ids are their rows), then x. At a hub
    // thousands of nodes, the same for each of its edges that come in a
    // run: kept, and only y's side looked up in it.
    if (side_split_ != sx.generation) {
        side_split_ = sx.generation;
        rows_.clear();
        row_index_.clear();
        row_index_.reserve(sx.rest.size() + 3);
        side_mass_.clear();
        side_single_.clear();
        for (const auto& [v, mass] : sx.rest) {
            bool added = false;
            row_index_.insert(v, added);
            rows_.push_back(v);
            side_mass_.push_back(mass);
            // (Of x's row, only a node of one neighbour can be a leaf of y.)
            if (g.degree(v) == 1) side_single_.push_back(rows_.size() - 1);
        }
        bool added = false;
        side_x_row_ = static_cast<std::size_t>(row_index_.insert(x, added));
        if (added) rows_.push_back(x);
    }
    const std::size_t rest = side_mass_.size();
    const std::size_t x_row = side_x_row_;

    // Each node an id: a node of x's row its row, any other the next from
    // `rest` on in order of first appearance (y's row, then y and x where
    // they come in). What the two measures hold is cancelled id by id in
    // that order, on the ids y's side touches (elsewhere nothing changes).
    x_mass_.assign(side_mass_.begin(), side_mass_.end());
    new_node_.clear();
    touched_.clear();
    auto new_id = [this, rest](std::int64_t v) {
        new_node_.push_back(v);
        x_mass_.push_back(0.0);
        return rest + new_node_.size() - 1;
    };
    constexpr std::size_t kNoId = std::numeric_limits<std::size_t>::max();
    auto row_in_rest = [this, rest](std::int64_t v) {
        const std::int32_t r = row_index_.find(v);
        return r != NodeIndexMap::kAbsent && static_cast<std::size_t>(r) < rest ? static_cast<std::size_t>(r) : kNoId;
    };
    // (y's row holds each node once: its nodes need no search of the new ones.)
    for (const auto& [v, mass] : sy.rest) {
        const std::size_t r = row_in_rest(v);
        touched_.push_back(Touched{r != kNoId ? r : new_id(v), v, mass});
    }
    auto id_of = [&](std::int64_t v) {
        const std::size_t r = row_in_rest(v);
        if (r != kNoId) return r;
        for (std::size_t k = 0; k < new_node_.size(); ++k) {
            if (new_node_[k] == v) return rest + k;
        }
        return new_id(v);
    };
    // y's mass at the node, its entry added (at zero) when y's side has none.
    auto y_mass_at = [&](std::int64_t v) -> double& {
        for (Touched& t : touched_) {
            if (t.node == v) return t.y_mass;
        }
        touched_.push_back(Touched{id_of(v), v, 0.0});
        return touched_.back().y_mass;
    };
    auto x_mass_at = [&](std::int64_t v) -> double& { return x_mass_[id_of(v)]; };
    // x's leaves as one position at x, each unit of mass paying its leaf's
    // edge on top (class_x_cost in all); the same for y.
    double class_x = sx.leaf_total;
    double class_y = sy.leaf_total;
    double class_x_cost = sx.leaf_cost;
    double class_y_cost = sy.leaf_cost;
    auto leave_class = [&](double& mass, double& cost, std::int64_t leaf, double amount) {
        mass -= amount;
        cost -= amount * leaf_length(g, lengths, leaf);
    };
    // An end that is a leaf of the other end: what both measures hold there
    // stays; the rest of its mass on the leaf side stays in its class, whose
    // distances it has (it is not on the other side once cancelled). Unless
    // each end is the other's leaf (an edge on its own): the classes would
    // then be one hop apart, not two hops beyond the edge.
    const bool y_leaf = leaf_of(g, y, x);
    const bool x_leaf = leaf_of(g, x, y);
    if (y_leaf && x_leaf) {
        const double at_y = sx.leaves.mass_at(y);
        x_mass_at(y) += at_y;
        leave_class(class_x, class_x_cost, y, at_y);
        const double at_x = sy.leaves.mass_at(x);
        y_mass_at(x) += at_x;
        leave_class(class_y, class_y_cost, x, at_x);
    } else if (y_leaf) {
        double& at_y = y_mass_at(y);
        const double common = std::min(sx.leaves.mass_at(y), at_y);
        at_y -= common;
        leave_class(class_x, class_x_cost, y, common);
    } else if (x_leaf) {
        double& at_x = x_mass_at(x);
        const double common = std::min(sy.leaves.mass_at(x), at_x);
        at_x -= common;
        leave_class(class_y, class_y_cost, x, common);
    }
    // A node of x's row that is a leaf of y: y's side does not list it.
    for (const std::size_t r : side_single_) {
        if (rows_[r] != x && *g.begin(rows_[r]) == y) touched_.push_back(Touched{r, rows_[r], 0.0});
    }
    // New ids with mass of x's (an edge on its own) are touched too.
    for (std::size_t k = 0; k < new_node_.size(); ++k) {
        if (x_mass_[rest + k] > 0) y_mass_at(new_node_[k]);
    }
    std::sort(touched_.begin(), touched_.end(), [](const Touched& a, const Touched& b) { return a.id < b.id; });
    // What both measures hold at a node stays there.
    for (Touched& t : touched_) {
        const std::int64_t v = t.node;
        double& at_x = x_mass_[t.id];
        double& at_y = t.y_mass;
        if (at_x > 0 && v != x && leaf_of(g, v, y)) {
            const double common = std::min(at_x, sy.leaves.mass_at(v));
            at_x -= common;
            leave_class(class_y, class_y_cost, v, common);
        }
        if (at_y > 0 && v != y && leaf_of(g, v, x)) {
            const double common = std::min(at_y, sx.leaves.mass_at(v));
            at_y -= common;
            leave_class(class_x, class_x_cost, v, common);
        }
        const double common = std::min(at_x, at_y);
        at_x -= common;
        at_y -= common;
    }

    // The table's sides are the two rows' nodes (and x and y), not what is
    // left after cancelling: the side of a node shared by consecutive edges
    // is then the same, and the search keeps its labels for it.
    cols_.clear();
    col_index_.clear();
    col_index_.reserve(sy.rest.size() + 3);
    auto place = [](NodeIndexMap& index, std::vector<std::int64_t>& side, std::int64_t v) {
        bool added = false;
        const auto k = static_cast<std::size_t>(index.insert(v, added));
        if (added) side.push_back(v);
        return k;
    };
    for (const auto& [v, mass] : sy.rest) place(col_index_, cols_, v);
    // x joins the rows (for x's leaves and the bounds), x and y the columns.
    const std::size_t x_col = place(col_index_, cols_, x);
    const std::size_t y_col = place(col_index_, cols_, y);
    a_.clear();
    b_.clear();
    supply_.clear();
    demand_.clear();
    for (std::size_t id = 0; id < rest; ++id) {
        if (x_mass_[id] > 0) {
            a_.push_back(id);
            supply_.push_back(x_mass_[id]);
        }
    }
    for (std::size_t k = 0; k < new_node_.size(); ++k) {
        if (x_mass_[rest + k] > 0) {
            // A row x's side does not hold: the kept side is then not x's
            // row alone, and is built again for the next edge.
            a_.push_back(place(row_index_, rows_, new_node_[k]));
            supply_.push_back(x_mass_[rest + k]);
            side_split_ = 0;
        }
    }
    for (const Touched& t : touched_) {
        if (t.y_mass > 0) {
            b_.push_back(place(col_index_, cols_, t.node));
            demand_.push_back(t.y_mass);
        }
    }
    // The classes of leaves stand at their end's row and column.
    const bool has_class_x = class_x > 0;
    const bool has_class_y = class_y > 0;
    if (has_class_x) {
        supply_.push_back(class_x);
        a_.push_back(x_row);
    }
    if (has_class_y) {
        demand_.push_back(class_y);
        b_.push_back(y_col);
    }
    const double leaves = (has_class_x ? class_x_cost : 0.0) + (has_class_y ? class_y_cost : 0.0);
    if (lengths != nullptr) {
        return leaves + transport_on_lengths(g, lengths, components, x_row, y_col, edge_distance);
    }
    return leaves + transport_on_hops(g, components, x, y, x_row, x_col, y_col, edge_distance);
}

// Around a hub, thousands of rows against the other side's columns:
// rather than a table of rows x columns, each row's distances to the
// columns are read off the search's words as one key (two bits per column:
// 0, 1, 2 or beyond, 32 columns to a word), and the rows are grouped by
// key. A row next to x and beyond two hops of a column v is at
// 1 + d(x, v) = 3 when v is within two hops of x; so the keys are exact when
// every column is within two hops of x and every other row within two hops
// of every column. False, with nothing changed, when they are not.
bool ExactScratch::transport_by_patterns(const GraphCsr& g, std::int64_t x, std::int64_t y, std::size_t x_row,
                                         double& edge_distance, double& w1) {
    const std::size_t nb = b_.size();
    const std::size_t num_rows = rows_.size();
    search_.label_side(g, rows_.data(), num_rows);
    const std::size_t width = search_.width();
    auto bit = [](ConstBits words, std::size_t i) { return (words[word_of(i)] & mask_of(i)) != 0; };
    {
        const BoundedHopDistances::NearWords at_y = search_.near_words(g, y);
        if (bit(at_y.near, x_row)) {
            edge_distance = 1;
        } else if (bit(at_y.within_two, x_row)) {
            edge_distance = 2;
        } else {
            return false;
        }
    }
    {
        const BoundedHopDistances::NearWords at_x = search_.near_words(g, x);
        next_to_x_.resize(width);
        for (std::size_t w = 0; w < width; ++w) next_to_x_[w] = at_x.near[w] & ~at_x.own[w];
    }
    // A row's cost to a column is 3 - (own + within one + within two), the
    // three sets nested: its high bit is "not within one", its low bit "not
    // within two, or within one but not its own". The search gives these
    // bits by column, 64 rows to a word: each column's two planes, the rows
    // past the last cleared.
    const std::uint64_t last_rows =
        num_rows % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (num_rows % 64)) - 1;
    planes_.resize(nb * 2 * width);
    auto high_plane = [this, width](std::size_t k) { return planes_.data() + 2 * k * width; };
    auto low_plane = [this, width](std::size_t k) { return planes_.data() + (2 * k + 1) * width; };
    for (std::size_t k = 0; k < nb; ++k) {
        const BoundedHopDistances::NearWords at = search_.near_words(g, cols_[b_[k]]);
        std::uint64_t* const high = high_plane(k);
        std::uint64_t* const low = low_plane(k);
        for (std::size_t w = 0; w < width; ++w) {
            const std::uint64_t own = at.own[w];
            const std::uint64_t near = at.near[w] | own;
            const std::uint64_t two = at.within_two[w] | near;
            high[w] = ~near;
            low[w] = ~two | (near & ~own);
        }
        high[width - 1] &= last_rows;
        low[width - 1] &= last_rows;
    }
    // The ways to each column through x, y and the rows of most
    // neighbours (a hub's rows meet other hubs), read before the planes are
    // cut down to the rows with mass (these may have none left); not where
    // the table of classes, at most rows x columns, is too small for the
    // network.
    through_rows_.clear();
    if (num_rows * nb >= kNetworkCells) {
        through_rows_.push_back(x_row);
        const std::int32_t found_y = row_index_.find(y);
        if (found_y != NodeIndexMap::kAbsent) through_rows_.push_back(static_cast<std::size_t>(found_y));
        // The side's rows of most neighbours, one more than wanted (y may be
        // among them), found once while x's side is kept.
        if (side_split_ == 0 || middles_side_ != side_split_) {
            middles_side_ = side_split_;
            middles_.clear();
            for (std::size_t r = 0; r < num_rows; ++r) {
                const std::int64_t v = rows_[r];
                if (v == x || g.degree(v) < static_cast<std::int64_t>(kHubDegree)) continue;
                middles_.emplace_back(g.degree(v), r);
            }
            const std::size_t kept = std::min(middles_.size(), kMiddles + 1);
            std::partial_sort(middles_.begin(), middles_.begin() + static_cast<std::ptrdiff_t>(kept), middles_.end(),
                              [](const auto& a, const auto& b) {
                                  return a.first > b.first || (a.first == b.first && a.second < b.second);
                              });
            middles_.resize(kept);
        }
        for (const auto& [degree, r] : middles_) {
            if (rows_[r] != y && through_rows_.size() < kMiddles + 2) through_rows_.push_back(r);
        }
    }
    way_out_.resize(through_rows_.size() * nb);
    for (std::size_t t = 0; t < through_rows_.size(); ++t) {
        const std::size_t r = through_rows_[t];
        for (std::size_t k = 0; k < nb; ++k) {
            const auto c = static_cast<std::int8_t>(2 * bit(ConstBits(high_plane(k), width), r) +
                                                    bit(ConstBits(low_plane(k), width), r));
            way_out_[t * nb + k] = c == 3 ? TransitTransport::kNoWay : c;
        }
    }
    // x within two hops of every column (both bits set: beyond).
    for (std::size_t k = 0; k < nb; ++k) {
        if (high_plane(k)[word_of(x_row)] & low_plane(k)[word_of(x_row)] & mask_of(x_row)) return false;
    }
    // Columns at the same distances from every row that has mass to move
    // are merged here, in column order with their masses summed in column
    // order, before the keys, rather than in the table of classes (where
    // they merge the same: rows of one class agree on every column).
    moving_.assign(width, 0);
    for (const std::size_t r : a_) moving_[word_of(r)] |= mask_of(r);
    // (Only those rows' keys are read from here on: the planes are cut down
    // to them in place.)
    column_table_.reset(nb);
    column_first_.clear();
    column_slot_.resize(nb);
    for (std::size_t k = 0; k < nb; ++k) {
        std::uint64_t* const planes = high_plane(k);  // then its low plane
        for (std::size_t w = 0; w < width; ++w) {
            planes[w] &= moving_[w];
            planes[width + w] &= moving_[w];
        }
        const std::size_t c = column_table_.find_or_add(
            hash_words(planes, 2 * width), column_first_.size(), [&](std::size_t j) {
                return std::equal(planes, planes + 2 * width, high_plane(column_first_[j]));
            });
        column_slot_[k] = c;
        if (c == column_first_.size()) column_first_.push_back(k);
    }
    const std::size_t cols = column_first_.size();
    // The keys want the bits by row: 32 columns' planes at a time, 64 rows
    // by 64 bits, are turned round as one bit matrix and each row's halves
    // interleaved into its key word (a bit at a time, each bit cost a
    // memory access). A word of only a few columns (the other end of a
    // hub's edge is mostly of low degree) costs less bit by bit: each
    // plane's bits set, or where most of its rows have them (a column far
    // from most of a hub's rows), every row's field set and the rows
    // without it cleared. (Only the moving rows' keys are read.)
    constexpr std::size_t kTurnedRound = 8;
    const std::size_t key_words = (cols + 31) / 32;
    key_.resize(num_rows * key_words);
    std::size_t moving_count = 0;
    for (std::size_t w = 0; w < width; ++w) moving_count += static_cast<std::size_t>(__builtin_popcountll(moving_[w]));
    for (std::size_t q = 0; q < key_words; ++q) {
        const std::size_t count = std::min<std::size_t>(32, cols - 32 * q);
        if (count < kTurnedRound) {
            std::uint64_t dense = 0;  // the fields set in most rows
            for (std::size_t c = 0; c < count; ++c) {
                const std::size_t k = column_first_[32 * q + c];
                for (const auto& [plane, field] : {std::pair{high_plane(k), 2 * c + 1}, std::pair{low_plane(k), 2 * c}}) {
                    std::size_t set = 0;
                    for (std::size_t w = 0; w < width; ++w) set += static_cast<std::size_t>(__builtin_popcountll(plane[w]));
                    if (2 * set > moving_count) dense |= std::uint64_t{1} << field;
                }
            }
            for (std::size_t r = 0; r < num_rows; ++r) key_[r * key_words + q] = dense;
            for (std::size_t c = 0; c < count; ++c) {
                const std::size_t k = column_first_[32 * q + c];
                for (const auto& [plane, field] : {std::pair{high_plane(k), 2 * c + 1}, std::pair{low_plane(k), 2 * c}}) {
                    const std::uint64_t field_bit = std::uint64_t{1} << field;
                    const bool most = (dense & field_bit) != 0;
                    for (std::size_t w = 0; w < width; ++w) {
                        const std::uint64_t listed = most ? moving_[w] & ~plane[w] : plane[w];
                        for (std::uint64_t bits = listed; bits != 0; bits &= bits - 1) {
                            const std::size_t r = 64 * w + static_cast<std::size_t>(__builtin_ctzll(bits));
                            QUENNET_EXPECT(r < num_rows);
                            key_[r * key_words + q] ^= field_bit;
                        }
                    }
                }
            }
            continue;
        }
        for (std::size_t w = 0; w < width; ++w) {
            if (moving_[w] == 0) continue;
            std::uint64_t block[64] = {};  // columns past the last stay zero
            for (std::size_t c = 0; c < count; ++c) {
                const std::size_t k = column_first_[32 * q + c];
                block[c] = high_plane(k)[w];
                block[32 + c] = low_plane(k)[w];
            }
            transpose_bits(block);
            const std::size_t in_word = std::min<std::size_t>(64, num_rows - 64 * w);
            for (std::size_t i = 0; i < in_word; ++i) {
                key_[(64 * w + i) * key_words + q] = spread_to_even(block[i] >> 32) | (spread_to_even(block[i]) << 1);
            }
        }
    }
    auto key_of = [this, key_words](std::size_t r) { return key_.data() + r * key_words; };
    auto has_beyond = [key_words](const std::uint64_t* key) {
        // A column's two bits both set.
        constexpr std::uint64_t kLow = 0x5555555555555555ull;
        for (std::size_t w = 0; w < key_words; ++w) {
            if ((key[w] & (key[w] >> 1) & kLow) != 0) return true;
        }
        return false;
    };
    // Every row not next to x within two hops of every column.
    for (const std::size_t r : a_) {
        const bool next = bit(ConstBits(next_to_x_.data(), width), r);
        if (!next && has_beyond(key_of(r))) return false;
    }
    class_table_.reset(a_.size());
    class_row_.clear();
    class_supply_.clear();
    for (std::size_t k = 0; k < a_.size(); ++k) {
        const std::uint64_t* const key = key_of(a_[k]);
        const std::size_t c = class_table_.find_or_add(hash_words(key, key_words), class_row_.size(), [&](std::size_t j) {
            return std::equal(key, key + key_words, key_of(class_row_[j]));
        });
        if (c == class_row_.size()) {
            class_row_.push_back(a_[k]);
            class_supply_.push_back(0.0);
        }
        class_supply_[c] = class_supply_[c] + supply_[k];
    }
    const std::size_t rows = class_row_.size();
    supply_.swap(class_supply_);
    if (cols < nb) {
        merged_demand_.assign(cols, 0.0);
        for (std::size_t k = 0; k < nb; ++k) {
            merged_demand_[column_slot_[k]] = merged_demand_[column_slot_[k]] + demand_[k];
        }
        demand_.swap(merged_demand_);
    }
    if (rows * cols >= kNetworkCells && transport_through_ends(g, rows, cols, key_words, w1)) return true;
    key_cost_.resize(rows * cols);
    // A key's byte is four columns' costs: unpacked by a table, four at a
    // time (the table's rows are as large as the rows' keys are many).
    static constexpr auto kFourCosts = [] {
        std::array<std::array<std::int8_t, 4>, 256> four{};
        for (std::size_t b = 0; b < 256; ++b) {
            for (std::size_t f = 0; f < 4; ++f) four[b][f] = static_cast<std::int8_t>((b >> (2 * f)) & 3);
        }
        return four;
    }();
    const std::size_t whole = cols / 4;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint64_t* const key = key_of(class_row_[r]);
        std::int8_t* const out = key_cost_.data() + r * cols;
        for (std::size_t q = 0; q < whole; ++q) {
            const auto byte = static_cast<std::size_t>((key[q / 8] >> (8 * (q % 8))) & 0xFF);
            std::memcpy(out + 4 * q, kFourCosts[byte].data(), 4);
        }
        for (std::size_t k = 4 * whole; k < cols; ++k) {
            out[k] = static_cast<std::int8_t>((key[k / 32] >> (2 * (k % 32))) & 3);
        }
    }
    // (Every pair has an arc: the keys hold no unreachable pair.)
    w1 = key_solver_.solve(key_cost_.data(), rows, cols, supply_.data(), demand_.data(),
                           std::numeric_limits<std::int8_t>::max(), 0.0);
    return true;
}

// The table of classes as a network through x, y and a few hubs among x's
// rows (see transit.hpp): a pair is listed only where it is nearer than
// every way, d(u, t) + d(t, v) for each of them. At a hub that leaves a
// few pairs in a hundred. False, with nothing changed, where it leaves too
// many for the network to pay.
bool ExactScratch::transport_through_ends(const GraphCsr& g, std::size_t rows, std::size_t cols,
                                          std::size_t key_words, double& w1) {
    auto key_of = [this, key_words](std::size_t r) { return key_.data() + r * key_words; };
    const std::size_t transits = through_rows_.size();
    QUENNET_EXPECT(transits > 0);  // found for a table this large
    const std::size_t nb = b_.size();
    // Each class's way into each, by its first row: 0, 1, 2 or none.
    way_in_.resize(transits * rows);
    for (std::size_t t = 0; t < transits; ++t) {
        const BoundedHopDistances::NearWords at = search_.near_words(g, rows_[through_rows_[t]]);
        std::int8_t* const into = way_in_.data() + t * rows;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t w = word_of(class_row_[r]);
            const std::uint64_t m = mask_of(class_row_[r]);
            into[r] = (at.own[w] & m) != 0           ? std::int8_t{0}
                      : (at.near[w] & m) != 0        ? std::int8_t{1}
                      : (at.within_two[w] & m) != 0  ? std::int8_t{2}
                                                     : TransitTransport::kNoWay;
        }
    }
    // Each class of columns' ways out, by its first column.
    way_out_class_.resize(transits * cols);
    for (std::size_t t = 0; t < transits; ++t) {
        for (std::size_t c = 0; c < cols; ++c) way_out_class_[t * cols + c] = way_out_[t * nb + column_first_[c]];
    }
    // Per transit node and way in (0, 1 or 2), 32 columns to a word as the
    // keys hold them: each column's way through it (3 when 3 or more) in its
    // two bits, and a bit where it is more than 3 or missing.
    constexpr std::uint64_t kLow = 0x5555555555555555ull;
    one_way_.assign(transits * 3 * 2 * key_words, 0);
    for (std::size_t t = 0; t < transits; ++t) {
        for (std::size_t in = 0; in < 3; ++in) {
            std::uint64_t* const w = one_way_.data() + (t * 3 + in) * 2 * key_words;
            for (std::size_t c = 0; c < cols; ++c) {
                const std::int8_t out = way_out_class_[t * cols + c];
                const std::size_t way = out == TransitTransport::kNoWay ? 4 : in + static_cast<std::size_t>(out);
                w[2 * (c / 32)] |= static_cast<std::uint64_t>(std::min<std::size_t>(way, 3)) << (2 * (c % 32));
                if (way >= 4) w[2 * (c / 32) + 1] |= std::uint64_t{1} << (2 * (c % 32));
            }
        }
    }
    // a < b in each two-bit field, as its low bit: a lower high bit, or the
    // same high bit and a lower low bit.
    auto less = [](std::uint64_t a, std::uint64_t b) {
        const std::uint64_t a1 = (a >> 1) & kLow;
        const std::uint64_t b1 = (b >> 1) & kLow;
        return ((~a1 & b1) | (~(a1 ^ b1) & ~a & b)) & kLow;
    };
    // The nearest way per column, for each row's ways in: rows share them
    // (most rows are one hop from x and two from y), so each combination
    // is made once, found by its ways in as a number base 4.
    std::size_t combinations = 1;
    for (std::size_t t = 0; t < transits; ++t) combinations *= 4;
    nearest_at_.assign(combinations, -1);
    nearest_.clear();
    arc_start_.resize(rows + 1);
    const std::size_t most = rows * cols / kListedShare;
    // (Written by index with room for a row's columns more, grown by
    // doubling as the pairs come: not to the most, which at two hubs is
    // hundreds of megabytes; the length past arc_start_[rows] is unread.)
    std::uint32_t* arc_col = arc_col_.data();
    std::int8_t* arc_cost = arc_cost_.data();
    std::size_t arcs = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (arc_col_.size() < arcs + cols) {
            arc_col_.resize(std::max(arcs + cols, 2 * arc_col_.size()));
            arc_cost_.resize(arc_col_.size());
            arc_col = arc_col_.data();
            arc_cost = arc_cost_.data();
        }
        arc_start_[r] = static_cast<std::uint32_t>(arcs);
        std::size_t code = 0;
        for (std::size_t t = transits; t-- > 0;) {
            const std::int8_t in = way_in_[t * rows + r];
            code = 4 * code + (in == TransitTransport::kNoWay ? 3 : static_cast<std::size_t>(in));
        }
        if (nearest_at_[code] < 0) {
            nearest_at_[code] = static_cast<std::int32_t>(nearest_.size() / (2 * key_words));
            const std::size_t at = nearest_.size();
            nearest_.resize(at + 2 * key_words);
            for (std::size_t q = 0; q < key_words; ++q) {
                std::uint64_t value = 0;
                std::uint64_t none = kLow;
                for (std::size_t t = 0; t < transits; ++t) {
                    const std::int8_t in = way_in_[t * rows + r];
                    if (in == TransitTransport::kNoWay) continue;
                    const std::uint64_t* const w =
                        one_way_.data() + (t * 3 + static_cast<std::size_t>(in)) * 2 * key_words + 2 * q;
                    // Where this way is nearer, or the nearest so far is none.
                    const std::uint64_t take = (none | less(w[0], value)) & ~w[1] & kLow;
                    const std::uint64_t both = take | (take << 1);
                    value = (w[0] & both) | (value & ~both);
                    none &= w[1];
                }
                nearest_[at + 2 * q] = value;
                nearest_[at + 2 * q + 1] = none;
            }
        }
        const std::uint64_t* const w = nearest_.data() + static_cast<std::size_t>(nearest_at_[code]) * 2 * key_words;
        const std::uint64_t* const key = key_of(class_row_[r]);
        for (std::size_t q = 0; q < key_words; ++q) {
            const std::size_t count = std::min<std::size_t>(32, cols - 32 * q);
            const std::uint64_t fields = count == 32 ? kLow : kLow & ((std::uint64_t{1} << (2 * count)) - 1);
            for (std::uint64_t bits = (less(key[q], w[2 * q]) | w[2 * q + 1]) & fields; bits != 0; bits &= bits - 1) {
                const auto field = static_cast<std::size_t>(__builtin_ctzll(bits));
                arc_col[arcs] = static_cast<std::uint32_t>(32 * q + field / 2);
                arc_cost[arcs] = static_cast<std::int8_t>((key[q] >> field) & 3);
                ++arcs;
            }
        }
        if (arcs > most) return false;
    }
    arc_start_[rows] = static_cast<std::uint32_t>(arcs);
    const std::int8_t* into[TransitTransport::kMostTransits];
    const std::int8_t* out_of[TransitTransport::kMostTransits];
    for (std::size_t t = 0; t < transits; ++t) {
        into[t] = way_in_.data() + t * rows;
        out_of[t] = way_out_class_.data() + t * cols;
    }
    w1 = transit_solver_.solve(arc_start_.data(), arc_col_.data(), arc_cost_.data(), transits, into, out_of, rows,
                               cols, supply_.data(), demand_.data(), 0.0);
    return true;
}

double ExactScratch::transport_on_hops(const GraphCsr& g, const Components& components, std::int64_t x,
                                       std::int64_t y, std::size_t x_row, std::size_t x_col, std::size_t y_col,
                                       double& edge_distance) {
    constexpr std::size_t kManyRows = 256;
    if (rows_.size() >= kManyRows && !a_.empty() && !b_.empty()) {
        double w1 = 0.0;
        if (transport_by_patterns(g, x, y, x_row, edge_distance, w1)) return w1;
    }
    table_.assign(rows_.size() * cols_.size(), kUnknownDistance);
    if (components.count() > 1) {
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            for (std::size_t c = 0; c < cols_.size(); ++c) {
                if (!components.connected(rows_[r], cols_[c])) entry(r, c) = kUnreachable;
            }
        }
    }
    search_.resolve(g, rows_.data(), rows_.size(), cols_.data(), cols_.size(), 2, table_.data());
    std::int32_t& xy = entry(x_row, y_col);
    if (xy < 0) search_.resolve(g, &x, 1, &y, 1, std::numeric_limits<std::int64_t>::max(), &xy);
    edge_distance = xy;
    const std::size_t na = a_.size();
    const std::size_t nb = b_.size();
    if (na == 0 || nb == 0) return 0.0;
    resolve_distances(g, x_row, x_col);
    cost_.resize(na * nb);
    {
        const std::size_t num_cols = cols_.size();
        const std::int32_t* const table = table_.data();
        const std::size_t* const b = b_.data();
        std::int32_t* const cost = cost_.data();
        for (std::size_t r = 0; r < na; ++r) {
            const std::int32_t* const row = table + a_[r] * num_cols;
            for (std::size_t c = 0; c < nb; ++c) cost[r * nb + c] = hop_cost(row[b[c]]);
        }
    }
    const std::size_t rows = hop_rows_.merge(cost_, na, nb, supply_);
    const std::size_t cols = hop_rows_.merge_columns(cost_, rows, nb, demand_);
    return solver_.solve(cost_.data(), rows, cols, supply_.data(), demand_.data(), kNoArc, 0.0);
}

// Shortest-path lengths between the rows and columns the transport reads,
// by searches from both sides that meet halfway: on graphs whose balls grow
// fast (a path of a few lengths reaches most of a random graph), one search
// from a row out to its farthest column would cover the whole graph.
//
// One side's positions first settle a ball of a few nodes each; every node
// nearer than a ball's radius s_b is in it. Then a Dijkstra search from
// each of the other side's, on settling a node w at distance d, meets the
// balls at w and at w's neighbours: m(b) = min(d + d(w, b), d + len(w, w')
// + d(w', b)). A shortest path of length L from the search's source to b
// has a last node w nearer to the source than the search's current
// distance t; the next node w' (or w itself, if w = b) is then nearer to b
// than L - t. So once m(b) < t + s_b, L is below it too, its crossing has
// been met and m(b) = L.
//
// First with balls of a few nodes and searches of a few dozen (enough
// where balls grow slowly, as on grids), unless the first such search is
// left with most of them unmet; the searches left then go on to the end,
// against balls of more nodes.
//
// The balls are around the positions of the end of lower id (the front
// gives an end's edges in a run, and they share its side), unless that
// side has 64 positions or more (a hub's): then around the other end's.
// Which side, which balls and which searches depend on the edge alone, so
// the same edge gives the same bits in any order.
bool ExactScratch::search_to_balls(const GraphCsr& g, const double* lengths, const Components& components,
                                   MeetingBalls& balls, std::int64_t source, std::int64_t budget) {
    unresolved_.clear();
    for (const std::size_t b : ball_wanted_) {
        if (!components.connected(source, ball_side_[b])) continue;
        unresolved_.push_back(b);
        meet_[b] = kFar;
    }
    if (unresolved_.empty()) return true;
    balls.start_search();
    double* const best = meet_.data();
    std::int64_t settled = 0;
    bool over = false;
    const auto hub_degree = static_cast<std::int64_t>(std::max(kHubDegree, balls.size()));
    // Few balls: what a node meets is kept per node, a short row of
    // distances, and read again by the next searches.
    const std::size_t count = balls.size();
    const bool dense = count <= kDenseBalls;
    auto visit = [&](std::int64_t w, double t) {
        // Every node nearer than t has been settled and met.
        for (std::size_t k = 0; k < unresolved_.size();) {
            const std::size_t b = unresolved_[k];
            if (best[b] < t + balls.radius(b)) {
                unresolved_[k] = unresolved_.back();
                unresolved_.pop_back();
            } else {
                ++k;
            }
        }
        if (unresolved_.empty()) return false;
        if (settled++ == budget) {
            over = true;
            return false;
        }
        if (dense) {
            const double* const through = balls.around(g, lengths, w);
            for (std::size_t b = 0; b < count; ++b) {
                const double m = t + through[b];
                best[b] = m < best[b] ? m : best[b];
            }
            return true;
        }
        balls.meet(best, w, t);
        if (g.degree(w) < hub_degree) {
            for (std::int64_t k = g.indptr[w]; k < g.indptr[w + 1]; ++k) balls.meet(best, g.indices[k], t + lengths[k]);
            return true;
        }
        // A hub: its way to each ball over one of its edges, found once for
        // all the searches that reach it.
        const double* const through = balls.hub_meet(g, lengths, w);
        for (const std::size_t b : ball_wanted_) {
            const double m = t + through[b];
            if (m < best[b]) best[b] = m;
        }
        return true;
    };
    // The search as kept from an earlier edge, or searched and kept now,
    // ever longer; beyond the longest kept, searched live from the start,
    // the nodes already visited passed over.
    std::size_t visited = 0;
    std::size_t ask = budget == std::numeric_limits<std::int64_t>::max() ? kFirstAsk
                                                                          : static_cast<std::size_t>(budget) + 1;
    while (true) {
        const SettledPrefixes::Prefix p = prefixes_.first(g, lengths, source, ask);
        bool stopped = false;
        for (; visited < p.size && !stopped; ++visited) {
            stopped = !visit(p.settled[visited].node, p.settled[visited].distance);
        }
        if (stopped || p.whole) break;
        if (p.size >= SettledPrefixes::kLongest) {
            std::size_t seen = 0;
            prefixes_.run(g, lengths, source, [&](std::int64_t w, double t) {
                return seen++ < visited || visit(w, t);
            });
            break;
        }
        ask = 2 * p.size;
    }
    // Resolved, or the component exhausted (every node met).
    return !over;
}

void ExactScratch::distances_from_rows() {
    // From the side with fewer positions, so the fewer rows read: a hub's
    // side would have each of its rows read at y's few, scattered places.
    const std::size_t num_cols = cols_.size();
    const bool from_rows = wanted_row_.size() <= wanted_col_.size();
    const std::vector<std::size_t>& sources = from_rows ? wanted_row_ : wanted_col_;
    const std::vector<std::size_t>& targets = from_rows ? wanted_col_ : wanted_row_;
    const std::vector<std::int64_t>& source_nodes = from_rows ? rows_ : cols_;
    const std::vector<std::int64_t>& target_nodes = from_rows ? cols_ : rows_;
    for (const std::size_t s : sources) {
        const double* const row = all_rows_->row(source_nodes[s], row_search_);
        for (const std::size_t t : targets) {
            lengths_table_[from_rows ? s * num_cols + t : t * num_cols + s] =
                row[static_cast<std::size_t>(target_nodes[t])];
        }
    }
}

void ExactScratch::distances_by_balls(const GraphCsr& g, const double* lengths, const Components& components,
                                      std::int64_t x, std::int64_t y) {
    constexpr std::size_t kFewNodes = 4;
    constexpr std::int64_t kShortSearch = 32;
    constexpr std::size_t kBallNodes = 128;
    // Where most searches are left after the short ones, balls grow fast and
    // each search would be long: the balls take more of the way.
    constexpr std::size_t kLargeBallNodes = SettledPrefixes::kLongest - 1;
    constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
    const std::size_t num_cols = cols_.size();
    const bool balls_on_rows = x < y && rows_.size() < kHubDegree;
    ball_side_ = balls_on_rows ? rows_ : cols_;
    ball_wanted_ = balls_on_rows ? wanted_row_ : wanted_col_;
    const std::vector<std::int64_t>& search_side = balls_on_rows ? cols_ : rows_;
    const std::vector<std::size_t>& searches = balls_on_rows ? wanted_col_ : wanted_row_;
    meet_.assign(ball_side_.size(), kFar);
    auto store = [&](std::size_t k) {
        const std::size_t s = searches[k];
        for (const std::size_t b : ball_wanted_) {
            if (!components.connected(search_side[s], ball_side_[b])) continue;
            const std::size_t r = balls_on_rows ? b : s;
            const std::size_t c = balls_on_rows ? s : b;
            lengths_table_[r * num_cols + c] = meet_[b];
        }
    };
    few_balls_.hold(g, lengths, prefixes_, ball_side_, kFewNodes);
    left_searches_.clear();
    for (std::size_t k = 0; k < searches.size(); ++k) {
        if (search_to_balls(g, lengths, components, few_balls_, search_side[searches[k]], kShortSearch)) {
            store(k);
        } else if (k == 0 && 2 * unresolved_.size() > ball_wanted_.size()) {
            // Where the first search is left with most balls unmet, they
            // grow fast here and the others would be left too (on a random
            // graph, nearly all).
            for (std::size_t j = 0; j < searches.size(); ++j) left_searches_.push_back(j);
            break;
        } else {
            left_searches_.push_back(k);
        }
    }
    if (!left_searches_.empty()) {
        MeetingBalls& balls = 2 * left_searches_.size() > searches.size() ? large_balls_ : balls_;
        balls.hold(g, lengths, prefixes_, ball_side_,
                   2 * left_searches_.size() > searches.size() ? kLargeBallNodes : kBallNodes);
        for (const std::size_t k : left_searches_) {
            search_to_balls(g, lengths, components, balls, search_side[searches[k]], kNoLimit);
            store(k);
        }
    }
}

double ExactScratch::transport_on_lengths(const GraphCsr& g, const double* lengths, const Components& components,
                                          std::size_t x_row, std::size_t y_col, double& edge_distance) {
    const std::size_t num_cols = cols_.size();
    lengths_table_.assign(rows_.size() * num_cols, kFar);
    // The rows to search: x (for d(x, y)) and the transport's; the columns:
    // y and the transport's; each once.
    wanted_row_.clear();
    wanted_col_.clear();
    seen_row_.assign(rows_.size(), 0);
    seen_col_.assign(num_cols, 0);
    auto want = [](std::vector<std::size_t>& list, std::vector<unsigned char>& seen, std::size_t k) {
        if (seen[k]) return;
        seen[k] = 1;
        list.push_back(k);
    };
    want(wanted_row_, seen_row_, x_row);
    for (const std::size_t r : a_) want(wanted_row_, seen_row_, r);
    want(wanted_col_, seen_col_, y_col);
    for (const std::size_t c : b_) want(wanted_col_, seen_col_, c);
    const std::int64_t x = rows_[x_row];
    const std::int64_t y = cols_[y_col];
    if (ball_distances_.ready() && g.degree(x) < BallDistances::kSideDegree &&
        g.degree(y) < BallDistances::kSideDegree) {
        // A pair the balls leave unproven (an edge far longer than those
        // around it): the edge's table searched as below instead.
        if (!ball_distances_.fill(g, lengths, components, rows_, side_split_, cols_, wanted_row_, wanted_col_, x, y,
                                  lengths_table_.data())) {
            distances_by_balls(g, lengths, components, x, y);
        }
    } else if (all_rows_ != nullptr) {
        distances_from_rows();
    } else {
        distances_by_balls(g, lengths, components, x, y);
    }
    edge_distance = lengths_table_[x_row * num_cols + y_col];
    const std::size_t na = a_.size();
    const std::size_t nb = b_.size();
    if (na == 0 || nb == 0) return 0.0;
    real_cost_.resize(na * nb);
    for (std::size_t r = 0; r < na; ++r) {
        for (std::size_t c = 0; c < nb; ++c) real_cost_[r * nb + c] = lengths_table_[a_[r] * num_cols + b_[c]];
    }
    const std::size_t rows = real_rows_.merge(real_cost_, na, nb, supply_);
    const std::size_t cols = real_rows_.merge_columns(real_cost_, rows, nb, demand_);
    // Large and small tables go to the simplex, which needs a finite cost for every
    // pair (a pair in another component has none: rare enough to leave
    // to the primal-dual method).
    if ((rows * cols >= kSimplexPairs || rows * cols <= kSmallSimplexPairs) &&
        std::all_of(real_cost_.begin(), real_cost_.end(), [](double c) { return c != kFar; })) {
        return simplex_.solve(real_cost_.data(), rows, cols, supply_.data(), demand_.data());
    }
    return real_solver_.solve(real_cost_.data(), rows, cols, supply_.data(), demand_.data(), kFar, 0.0);
}

// Every entry the transport reads exact: beyond two hops, from the triangle
// inequality through x, d(u, v) <= d(u, x) + d(x, v), when it allows no
// other value (a pair beyond two hops with that bound at 3), else by
// searching the pairs left up to their largest bound.
void ExactScratch::resolve_distances(const GraphCsr& g, std::size_t x_row, std::size_t x_col) {
    unknown_.clear();
    bound_.clear();
    std::int32_t deepest = 0;
    bool unbounded = false;
    // (Through locals: the pairs' lists grow inside the loop.) The entries
    // at x's row and column change here only from unknown to pending, both
    // below zero, so reading them once per row gives the same bounds.
    const std::size_t num_cols = cols_.size();
    std::int32_t* const table = table_.data();
    const std::int32_t* const at_x = table + x_row * num_cols;
    for (const std::size_t r : a_) {
        std::int32_t* const row = table + r * num_cols;
        const std::int32_t to_x = row[x_col];
        for (const std::size_t c : b_) {
            std::int32_t& d = row[c];
            if (d != kUnknownDistance) continue;
            const std::int32_t from_x = at_x[c];
            const std::int32_t bound = to_x >= 0 && from_x >= 0 ? to_x + from_x : -1;
            // Unknown means beyond two hops: a bound of 3 is the distance.
            if (bound == 3) {
                d = 3;
                continue;
            }
            d = kPending;
            unknown_.emplace_back(r, c);
            bound_.push_back(bound);
            if (bound < 0) unbounded = true;
            deepest = std::max(deepest, bound);
        }
    }
    if (unknown_.empty()) return;
    deep_row_of_.assign(rows_.size(), -1);
    deep_col_of_.assign(cols_.size(), -1);
    deep_rows_.clear();
    deep_cols_.clear();
    for (const auto& [r, c] : unknown_) {
        if (deep_row_of_[r] < 0) {
            deep_row_of_[r] = static_cast<std::int32_t>(deep_rows_.size());
            deep_rows_.push_back(rows_[r]);
        }
        if (deep_col_of_[c] < 0) {
            deep_col_of_[c] = static_cast<std::int32_t>(deep_cols_.size());
            deep_cols_.push_back(cols_[c]);
        }
    }
    // Only the unknown pairs are searched for; the others are marked done.
    deep_table_.assign(deep_rows_.size() * deep_cols_.size(), kUnreachable);
    auto deep = [this](std::size_t r, std::size_t c) -> std::int32_t& {
        return deep_table_[static_cast<std::size_t>(deep_row_of_[r]) * deep_cols_.size() +
                           static_cast<std::size_t>(deep_col_of_[c])];
    };
    for (const auto& [r, c] : unknown_) deep(r, c) = kUnknownDistance;
    // A pair still unknown at its bound minus one is at its bound.
    const std::int64_t limit = unbounded ? std::numeric_limits<std::int64_t>::max() : deepest - 1;
    search_.resolve(g, deep_rows_.data(), deep_rows_.size(), deep_cols_.data(), deep_cols_.size(), limit,
                    deep_table_.data());
    for (std::size_t k = 0; k < unknown_.size(); ++k) {
        const auto [r, c] = unknown_[k];
        const std::int32_t d = deep(r, c);
        entry(r, c) = d >= 0 ? d : bound_[k];
    }
}

}  // namespace quennet
