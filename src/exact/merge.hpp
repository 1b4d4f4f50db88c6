// Positions of one side whose costs to every position of the other side are
// the same can travel as one, with their summed mass, without changing the
// optimum: around a hub most positions are alike (the hub's neighbours, all
// two or three hops from the other side), and the transport then runs on a
// few classes instead of thousands of rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quennet {

constexpr std::uint64_t kHashSeed = 0x9E3779B97F4A7C15ull;

// One value's step of a column's hash, built a row at a time. The class
// table compares the contents of equal hashes and mixes the high bits into
// its slots, so a weak step costs a comparison, never a wrong class.
template <class Value>
std::uint64_t hash_step(std::uint64_t h, Value value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(Value));
    return (h ^ bits) * 0x100000001B3ull;
}

// One step of a row's hash: the product's high bits rotated down, so that
// every bit of a word reaches every bit of the hash. (A multiply alone
// carries a bit only upwards: keys of two-bit fields that differ in the
// top fields of two words then collide far more often than chance.)
inline std::uint64_t hash_word(std::uint64_t h, std::uint64_t word) {
    const std::uint64_t p = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return (p << 29) | (p >> 35);
}

// A hash of `count` values' bits, for grouping rows that are the same: the
// bytes eight at a time, in four chains over every fourth word so that the
// multiplies overlap, then mixed.
template <class Value>
std::uint64_t hash_words(const Value* values, std::size_t count) {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(values);
    const std::size_t size = count * sizeof(Value);
    std::uint64_t lane[4] = {kHashSeed, kHashSeed + 1, kHashSeed + 2, kHashSeed + 3};
    auto word_at = [bytes](std::size_t at, std::size_t length) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, length);
        return word;
    };
    std::size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        for (std::size_t k = 0; k < 4; ++k) lane[k] = hash_word(lane[k], word_at(at + 8 * k, 8));
    }
    for (; at < size; at += 8) lane[0] = hash_word(lane[0], word_at(at, std::min<std::size_t>(8, size - at)));
    std::uint64_t h = lane[0];
    for (std::size_t k = 1; k < 4; ++k) h = hash_word(h, lane[k]);
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

// A small open-addressing table from hashes to classes, for grouping a few
// rows or columns in one pass (sorting them by hash cost more than finding
// the few that repeat).
class ClassTable {
public:
    void reset(std::size_t items) {
        std::size_t size = 16;
        while (size < 2 * items) size *= 2;
        mask_ = size - 1;
        slots_.assign(size, Slot{0, kEmpty});
    }
    // The class of `hash` among those equal in content (`same(k)` for the
    // class k's first member), or `fresh` added as a new one.
    template <class Same>
    std::size_t find_or_add(std::uint64_t hash, std::size_t fresh, Same same) {
        for (std::size_t i = static_cast<std::size_t>(hash ^ (hash >> 32)) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.item == kEmpty) {
                s = Slot{hash, fresh};
                return fresh;
            }
            if (s.hash == hash && same(s.item)) return s.item;
        }
    }

private:
    static constexpr std::size_t kEmpty = ~std::size_t{0};
    struct Slot {
        std::uint64_t hash;
        std::size_t item;
    };
    std::size_t mask_ = 0;
    std::vector<Slot> slots_;
};

template <class Cost>
class IdenticalRows {
public:
    // Merges the identical rows of cost (rows x cols, row-major) in place:
    // afterwards rows() rows hold one row per class, in the order of their
    // first row, and mass holds each class's summed mass (added in row order).
    std::size_t merge(std::vector<Cost>& cost, std::size_t rows, std::size_t cols, std::vector<double>& mass) {
        if (rows < 2 || cols == 0) return rows;
        table_.reset(rows);
        slot_.resize(rows);
        merged_.clear();
        std::size_t classes = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            const Cost* const row = cost.data() + r * cols;
            // A class's first row is already in its place below this one.
            const std::size_t c = table_.find_or_add(hash_words(row, cols), classes, [&](std::size_t k) {
                return std::memcmp(cost.data() + k * cols, row, cols * sizeof(Cost)) == 0;
            });
            slot_[r] = c;
            if (c == classes) {
                if (classes != r) std::copy_n(row, cols, cost.data() + classes * cols);
                merged_.push_back(0.0);
                ++classes;
            }
        }
        for (std::size_t r = 0; r < rows; ++r) merged_[slot_[r]] = merged_[slot_[r]] + mass[r];
        cost.resize(classes * cols);
        mass = merged_;
        return classes;
    }

    // The same for the columns, in place, without transposing: each
    // column's hash built row by row, every column at once.
    std::size_t merge_columns(std::vector<Cost>& cost, std::size_t rows, std::size_t cols, std::vector<double>& mass) {
        if (cols < 2 || rows == 0) return cols;
        column_hash_.assign(cols, kHashSeed);
        std::uint64_t* const h = column_hash_.data();
        for (std::size_t r = 0; r < rows; ++r) {
            const Cost* const row = cost.data() + r * cols;
            for (std::size_t c = 0; c < cols; ++c) h[c] = hash_step(h[c], row[c]);
        }
        table_.reset(cols);
        slot_.resize(cols);
        first_.clear();
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t k = table_.find_or_add(h[c], first_.size(), [&](std::size_t earlier) {
                const std::size_t other = first_[earlier];
                for (std::size_t r = 0; r < rows; ++r) {
                    if (!same_bits(cost[r * cols + other], cost[r * cols + c])) return false;
                }
                return true;
            });
            slot_[c] = k;
            if (k == first_.size()) first_.push_back(c);
        }
        const std::size_t classes = first_.size();
        if (classes == cols) return cols;
        merged_.assign(classes, 0.0);
        for (std::size_t c = 0; c < cols; ++c) merged_[slot_[c]] = merged_[slot_[c]] + mass[c];
        // Each row's kept columns moved down in place; a class's first
        // column is never to the left of its place.
        for (std::size_t r = 0; r < rows; ++r) {
            const Cost* const from = cost.data() + r * cols;
            Cost* const to = cost.data() + r * classes;
            for (std::size_t k = 0; k < classes; ++k) to[k] = from[first_[k]];
        }
        cost.resize(rows * classes);
        mass = merged_;
        return classes;
    }

private:
    static bool same_bits(Cost a, Cost b) { return std::memcmp(&a, &b, sizeof(Cost)) == 0; }

    ClassTable table_;
    std::vector<std::size_t> slot_;   // each row's (column's) class
    std::vector<std::size_t> first_;  // each class's first column
    std::vector<std::uint64_t> column_hash_;
    std::vector<double> merged_;
};

}  // namespace quennet
