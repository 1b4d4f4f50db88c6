// The transport with hop counts: the table of distances, resolved by the
// triangle inequality through x where it allows one value, else searched.
#include "exact/exact_kernel.hpp"
#include "exact/kernel_parts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quennet {

using namespace exact_parts;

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
