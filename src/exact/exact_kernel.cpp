// The exact kernel's orchestration: the two sides with their common mass
// cancelled, the classes of leaves, and the choice of the transport.
#include "exact/exact_kernel.hpp"
#include "exact/kernel_parts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quennet {

using namespace exact_parts;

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

}  // namespace quennet
