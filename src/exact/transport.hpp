// Exact optimal transport between two small weighted point sets, for one
// edge at a time inside a worker: the primal-dual method (successive
// shortest paths with node potentials, augmenting every shortest path of
// one length at once).
//
// Why this method: the costs here are hop counts (small integers) or path
// lengths, between supports of tens to thousands of nodes. With integer
// costs of at most D the shortest augmenting path lengthens by at least
// one per phase, so there are at most D + 1 phases (3 or 4 for walks of
// one hop), each a Dijkstra over the pairs and a few augmentations on the
// pairs whose reduced cost is zero. With real costs the same phases run,
// about one per augmentation, which on these sizes still costs less than a
// generic network simplex.
//
// The cost matrix is dense (rows x cols); a pair whose cost is `unreachable`
// has no arc. Flows are kept per column, as only a few pairs carry flow.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "batch/expect.hpp"

namespace quennet {

template <class Cost>
struct TransportCosts;

// Hop counts: potentials and reduced costs are exact integers.
template <>
struct TransportCosts<std::int32_t> {
    using Potential = std::int64_t;
    static constexpr Potential kInfinite = std::numeric_limits<Potential>::max() / 4;
    static bool zero(Potential reduced, Potential) { return reduced == 0; }
};

// Path lengths: a reduced cost counts as zero within a few ulps of the
// largest cost, which is what the potentials' rounding can leave.
template <>
struct TransportCosts<double> {
    using Potential = double;
    static constexpr Potential kInfinite = std::numeric_limits<double>::infinity();
    static bool zero(Potential reduced, Potential scale) { return reduced <= 1e-12 * scale; }
};

template <class Cost>
class TransportSolver {
public:
    using Potential = typename TransportCosts<Cost>::Potential;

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
        flows_.resize(cols);
        for (std::size_t j = 0; j < cols; ++j) flows_[j].clear();
        initial_potentials();
        push_on_tight_pairs();
        while (has_supply()) {
            const Potential reach = shortest_paths();
            if (reach == TransportCosts<Cost>::kInfinite) {
                if (has_demand()) return std::numeric_limits<double>::infinity();
                break;  // the totals differed by rounding
            }
            update_potentials(reach);
            augment_on_tight_pairs();
        }
        double total = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            for (const Flow& f : flows_[j]) total = total + static_cast<double>(at(f.row, j)) * f.amount;
        }
        return total;
    }

private:
    struct Flow {
        std::size_t row;
        double amount;
    };

    Cost at(std::size_t i, std::size_t j) const {
        QUENNET_EXPECT(i < rows_ && j < cols_);
        return cost_[i * cols_ + j];
    }
    bool arc(std::size_t i, std::size_t j) const { return at(i, j) != unreachable_; }
    Potential reduced(std::size_t i, std::size_t j) const {
        return static_cast<Potential>(at(i, j)) + row_potential_[i] - col_potential_[j];
    }
    bool tight(std::size_t i, std::size_t j) const {
        return arc(i, j) && TransportCosts<Cost>::zero(reduced(i, j), scale_);
    }
    bool has_supply() const {
        for (const double s : supply_) {
            if (s > eps_) return true;
        }
        return false;
    }
    bool has_demand() const {
        for (const double t : demand_) {
            if (t > eps_) return true;
        }
        return false;
    }

    // Rows at 0, each column at its cheapest arc: every reduced cost >= 0.
    void initial_potentials() {
        row_potential_.assign(rows_, Potential{0});
        col_potential_.assign(cols_, Potential{0});
        scale_ = Potential{0};
        for (std::size_t j = 0; j < cols_; ++j) {
            Potential least = TransportCosts<Cost>::kInfinite;
            for (std::size_t i = 0; i < rows_; ++i) {
                if (!arc(i, j)) continue;
                least = std::min(least, static_cast<Potential>(at(i, j)));
                scale_ = std::max(scale_, static_cast<Potential>(at(i, j)));
            }
            col_potential_[j] = least == TransportCosts<Cost>::kInfinite ? Potential{0} : least;
        }
    }

    void move(std::size_t i, std::size_t j, double amount) {
        for (Flow& f : flows_[j]) {
            if (f.row == i) {
                f.amount = f.amount + amount;
                return;
            }
        }
        flows_[j].push_back(Flow{i, amount});
    }

    // The cheap start: each row sends what it can along its tight pairs.
    void push_on_tight_pairs() {
        for (std::size_t i = 0; i < rows_; ++i) {
            for (std::size_t j = 0; j < cols_ && supply_[i] > eps_; ++j) {
                if (demand_[j] <= eps_ || !tight(i, j)) continue;
                const double amount = std::min(supply_[i], demand_[j]);
                supply_[i] = supply_[i] - amount;
                demand_[j] = demand_[j] - amount;
                move(i, j, amount);
            }
        }
    }

    // Dijkstra over reduced costs from every row with supply left; stops at
    // the first column with demand left, which it keeps as target_, and
    // returns its distance (infinite when there is none). Nodes: rows
    // 0..rows-1, columns rows..rows+cols-1.
    Potential shortest_paths() {
        const std::size_t nodes = rows_ + cols_;
        distance_.assign(nodes, TransportCosts<Cost>::kInfinite);
        settled_.assign(nodes, 0);
        previous_.assign(nodes, nodes);
        queue_ = {};
        for (std::size_t i = 0; i < rows_; ++i) {
            if (supply_[i] > eps_) {
                distance_[i] = Potential{0};
                queue_.push({Potential{0}, i});
            }
        }
        while (!queue_.empty()) {
            const auto [d, v] = queue_.top();
            queue_.pop();
            if (settled_[v] || d > distance_[v]) continue;
            settled_[v] = 1;
            if (v < rows_) {
                for (std::size_t j = 0; j < cols_; ++j) {
                    if (!arc(v, j) || settled_[rows_ + j]) continue;
                    const Potential next = d + std::max(reduced(v, j), Potential{0});
                    if (next < distance_[rows_ + j]) {
                        distance_[rows_ + j] = next;
                        previous_[rows_ + j] = v;
                        queue_.push({next, rows_ + j});
                    }
                }
                continue;
            }
            const std::size_t j = v - rows_;
            if (demand_[j] > eps_) {
                target_ = j;
                return d;
            }
            // Back along the pairs that carry flow, whose reduced cost is zero.
            for (const Flow& f : flows_[j]) {
                if (f.amount > eps_ && !settled_[f.row] && d < distance_[f.row]) {
                    distance_[f.row] = d;
                    previous_[f.row] = v;
                    queue_.push({d, f.row});
                }
            }
        }
        return TransportCosts<Cost>::kInfinite;
    }

    void update_potentials(Potential reach) {
        for (std::size_t i = 0; i < rows_; ++i) row_potential_[i] = row_potential_[i] + std::min(distance_[i], reach);
        for (std::size_t j = 0; j < cols_; ++j) {
            col_potential_[j] = col_potential_[j] + std::min(distance_[rows_ + j], reach);
        }
    }

    // The shortest path just found, then every other augmenting path along
    // tight pairs (forward) and flows (backward), depth first from each row
    // with supply left, until none is left.
    void augment_on_tight_pairs() {
        path_rows_.clear();
        path_cols_.clear();
        for (std::size_t v = rows_ + target_; v != rows_ + cols_; v = previous_[v]) {
            if (v < rows_) {
                path_rows_.push_back(v);
            } else {
                path_cols_.push_back(v - rows_);
            }
        }
        std::reverse(path_rows_.begin(), path_rows_.end());
        std::reverse(path_cols_.begin(), path_cols_.end());
        apply_path();
        for (std::size_t root = 0; root < rows_; ++root) {
            while (supply_[root] > eps_ && augment_from(root)) {
            }
        }
    }

    // One augmenting path from `root` by depth-first search over frames that
    // alternate rows and columns; false when there is none.
    bool augment_from(std::size_t root) {
        row_seen_.assign(rows_, 0);
        col_seen_.assign(cols_, 0);
        frames_.clear();
        frames_.push_back(Frame{root, 0, true});
        row_seen_[root] = 1;
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            if (top.row) {
                // A tight pair from the row to a column not yet seen.
                std::size_t& j = top.next;
                while (j < cols_ && (col_seen_[j] || !tight(top.node, j))) ++j;
                if (j == cols_) {
                    frames_.pop_back();
                    continue;
                }
                const std::size_t col = j++;
                col_seen_[col] = 1;
                if (demand_[col] > eps_) {
                    path_rows_.clear();
                    path_cols_.clear();
                    for (const Frame& f : frames_) (f.row ? path_rows_ : path_cols_).push_back(f.node);
                    path_cols_.push_back(col);
                    apply_path();
                    return true;
                }
                frames_.push_back(Frame{col, 0, false});
                continue;
            }
            // On from the column, back along a flow to a row not yet seen.
            const std::vector<Flow>& column = flows_[top.node];
            std::size_t& k = top.next;
            while (k < column.size() && (!(column[k].amount > eps_) || row_seen_[column[k].row])) ++k;
            if (k == column.size()) {
                frames_.pop_back();
                continue;
            }
            const std::size_t row = column[k++].row;
            row_seen_[row] = 1;
            frames_.push_back(Frame{row, 0, true});
        }
        return false;
    }

    // path_rows_[0] -> path_cols_[0] <- path_rows_[1] -> path_cols_[1] ... -> the last column.
    void apply_path() {
        QUENNET_EXPECT(!path_rows_.empty() && path_rows_.size() == path_cols_.size());
        double amount = std::min(supply_[path_rows_.front()], demand_[path_cols_.back()]);
        for (std::size_t k = 1; k < path_rows_.size(); ++k) {
            amount = std::min(amount, flow(path_rows_[k], path_cols_[k - 1]));
        }
        supply_[path_rows_.front()] = supply_[path_rows_.front()] - amount;
        demand_[path_cols_.back()] = demand_[path_cols_.back()] - amount;
        for (std::size_t k = 0; k < path_rows_.size(); ++k) {
            move(path_rows_[k], path_cols_[k], amount);
            if (k > 0) take_back(path_rows_[k], path_cols_[k - 1], amount);
        }
    }

    double flow(std::size_t i, std::size_t j) const {
        for (const Flow& f : flows_[j]) {
            if (f.row == i) return f.amount;
        }
        return 0.0;
    }

    void take_back(std::size_t i, std::size_t j, double amount) {
        std::vector<Flow>& column = flows_[j];
        for (std::size_t k = 0; k < column.size(); ++k) {
            if (column[k].row != i) continue;
            column[k].amount = column[k].amount - amount;
            if (!(column[k].amount > eps_)) column.erase(column.begin() + static_cast<std::ptrdiff_t>(k));
            return;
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
    std::vector<std::vector<Flow>> flows_;  // per column
    std::vector<Potential> row_potential_;
    std::vector<Potential> col_potential_;
    std::vector<Potential> distance_;
    std::vector<unsigned char> settled_;
    std::priority_queue<std::pair<Potential, std::size_t>, std::vector<std::pair<Potential, std::size_t>>,
                        std::greater<>>
        queue_;
    std::vector<std::size_t> previous_;  // on the shortest paths: the node before, or rows + cols
    std::size_t target_ = 0;
    struct Frame {
        std::size_t node;
        std::size_t next;  // the next column (of a row) or flow (of a column) to try
        bool row;
    };
    std::vector<Frame> frames_;
    std::vector<unsigned char> row_seen_;
    std::vector<unsigned char> col_seen_;
    std::vector<std::size_t> path_rows_;
    std::vector<std::size_t> path_cols_;
};

}  // namespace quennet
