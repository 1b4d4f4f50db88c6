// The transport at hubs with hop counts: rows grouped by their pattern of
// distances, and the network through x, y and a few hubs.
#include "exact/exact_kernel.hpp"
#include "exact/kernel_parts.hpp"
#include "exact/bit_matrix.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quennet {

using namespace exact_parts;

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
                if (v == x || g.degree(v) < static_cast<std::int64_t>(kMiddleDegree)) continue;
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
    // Arcs, rows and columns are numbered in 32 bits: no network that
    // could wrap them (two hubs of some hundred thousand neighbours each).
    constexpr std::size_t kMostNumbered = std::numeric_limits<std::uint32_t>::max();
    if (rows >= kMostNumbered || cols >= kMostNumbered) return false;
    const std::size_t most = std::min(rows * cols / kListedShare, kMostNumbered - cols);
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

}  // namespace quennet
