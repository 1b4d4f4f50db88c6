// Positions of one side whose costs to every position of the other side are
// the same can travel as one, with their summed mass, without changing the
// optimum: around a hub most positions are alike (the hub's neighbours, all
// two or three hops from the other side), and the transport then runs on a
// few classes instead of thousands of rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace quennet {

// A hash of `count` values' bits, for grouping rows that are the same.
template <class Value>
std::uint64_t hash_words(const Value* values, std::size_t count) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::size_t c = 0; c < count; ++c) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, values + c, sizeof(Value));
        h = (h ^ bits) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return h;
}

template <class Cost>
class IdenticalRows {
public:
    // Merges the identical rows of cost (rows x cols, row-major) in place:
    // afterwards rows() rows hold one row per class, in the order of their
    // first row, and mass holds each class's summed mass (added in row order).
    std::size_t merge(std::vector<Cost>& cost, std::size_t rows, std::size_t cols, std::vector<double>& mass) {
        if (rows < 2 || cols == 0) return rows;
        hash_.resize(rows);
        for (std::size_t r = 0; r < rows; ++r) hash_[r] = hash_words(cost.data() + r * cols, cols);
        order_.resize(rows);
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
            return hash_[a] != hash_[b] ? hash_[a] < hash_[b] : a < b;
        });
        // Each row's class: the first row (in row order) it equals.
        class_of_.assign(rows, rows);
        for (std::size_t k = 0; k < rows; ++k) {
            const std::size_t r = order_[k];
            if (class_of_[r] != rows) continue;
            class_of_[r] = r;
            for (std::size_t m = k + 1; m < rows && hash_[order_[m]] == hash_[r]; ++m) {
                const std::size_t other = order_[m];
                if (class_of_[other] == rows && same(cost.data() + r * cols, cost.data() + other * cols, cols))
                    class_of_[other] = r;
            }
        }
        // Classes numbered by their first row; rows moved down in place.
        slot_.assign(rows, 0);
        std::size_t classes = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            if (class_of_[r] != r) continue;
            slot_[r] = classes;
            if (classes != r) std::copy_n(cost.begin() + static_cast<std::ptrdiff_t>(r * cols), cols,
                                          cost.begin() + static_cast<std::ptrdiff_t>(classes * cols));
            ++classes;
        }
        merged_.assign(classes, 0.0);
        for (std::size_t r = 0; r < rows; ++r) {
            double& m = merged_[slot_[class_of_[r]]];
            m = m + mass[r];
        }
        cost.resize(classes * cols);
        mass = merged_;
        return classes;
    }

private:
    static bool same(const Cost* a, const Cost* b, std::size_t cols) {
        return std::memcmp(a, b, cols * sizeof(Cost)) == 0;
    }

    std::vector<std::uint64_t> hash_;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> class_of_;
    std::vector<std::size_t> slot_;
    std::vector<double> merged_;
};

// The same for columns: the matrix transposed, merged by rows, transposed back.
template <class Cost>
std::size_t merge_identical_columns(IdenticalRows<Cost>& rows_merger, std::vector<Cost>& cost,
                                    std::vector<Cost>& transposed, std::size_t rows, std::size_t cols,
                                    std::vector<double>& mass) {
    if (cols < 2 || rows == 0) return cols;
    transposed.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) transposed[c * rows + r] = cost[r * cols + c];
    }
    const std::size_t classes = rows_merger.merge(transposed, cols, rows, mass);
    if (classes == cols) return cols;
    cost.resize(rows * classes);
    for (std::size_t c = 0; c < classes; ++c) {
        for (std::size_t r = 0; r < rows; ++r) cost[r * classes + c] = transposed[c * rows + r];
    }
    return classes;
}

}  // namespace quennet
