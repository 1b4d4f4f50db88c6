// Exact transport on a table whose pairs mostly cost what a way through
// one of a few nodes costs, listing only the pairs that are cheaper:
// around a hub x, a row u and a column v are mostly as far apart as the
// way through x, d(u, x) + d(x, v), through y, or through another hub
// among x's neighbours, and nearer only where they share some other
// neighbour (a few in a hundred pairs of a hub's table, against more than
// half that are nearer than three hops).
//
// The network: a row reaches each transit node t at its cost into t, a
// transit node each column at its cost out of t, and a listed pair is an
// arc of its own. The ways through a transit node are paths in the graph,
// never shorter than the pair's distance; a pair not listed is at the
// cost of one of them. So shortest paths in the network are the table's
// costs, and its least-cost flow is the transport's.
//
// The same primal-dual method as the dense solver, on this network: node
// potentials keep every reduced cost non-negative; each phase moves as
// much as the arcs of reduced cost zero allow (Dinic's method), then a
// Dijkstra search on buckets of integer distances raises the potentials.
// A phase costs the rows, the columns and the listed pairs, not rows x
// columns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "batch/expect.hpp"
#include "exact/transport.hpp"

namespace quennet {

class TransitTransport {
public:
    static constexpr std::size_t kMostTransits = 8;  // (a bit each in a byte per row)
    static_assert(kMostTransits <= 8, "a row keeps a bit per transit node in one byte");
    static constexpr std::int8_t kNoWay = -1;  // a node without an arc to or from a transit node

    // Row i's listed pairs: columns arc_col[arc_start[i] .. arc_start[i +
    // 1]) at costs arc_cost[...]. Transit node t: row i reaches it at
    // into[t][i], it reaches column j at out_of[t][j] (kNoWay: no arc).
    // The least sum of cost x flow moving each row's supply onto the
    // columns' demand; amounts of `eps` or less count as moved; if the
    // totals differ, the smaller is moved. Every pair must have a way.
    double solve(const std::uint32_t* arc_start, const std::uint32_t* arc_col, const std::int8_t* arc_cost,
                 std::size_t transits, const std::int8_t* const* into, const std::int8_t* const* out_of,
                 std::size_t rows, std::size_t cols, const double* supply, const double* demand, double eps) {
        QUENNET_EXPECT(transits <= kMostTransits);
        transit_count_ = transits;
        arc_start_ = arc_start;
        arc_col_ = arc_col;
        arc_cost_ = arc_cost;
        rows_ = rows;
        cols_ = cols;
        eps_ = eps;
        const std::size_t arcs = arc_start[rows];
        supply_.assign(supply, supply + rows);
        demand_.assign(demand, demand + cols);
        arc_flow_.assign(arcs, 0.0);
        arc_row_.resize(arcs);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t a = arc_start[i]; a < arc_start[i + 1]; ++a) arc_row_[a] = static_cast<std::uint32_t>(i);
        }
        for (std::size_t t = 0; t < transit_count_; ++t) {
            Transit& tr = transits_[t];
            tr.into = into[t];
            tr.out_of = out_of[t];
            tr.row_flow.assign(rows, 0.0);
            tr.col_flow.assign(cols, 0.0);
            tr.at.assign(rows, kNotListed);
            tr.rows_with_flow.clear();
        }
        if (senders_.size() < cols) senders_.resize(cols);
        for (std::size_t j = 0; j < cols; ++j) senders_[j].clear();
        if (sends_.size() < rows) sends_.resize(rows);
        sends_through_.assign(rows, 0);
        listed_sends_.assign(rows, 0);
        for (std::size_t i = 0; i < rows; ++i) sends_[i].clear();
        // The transit nodes at 0, each column at its cheapest way in, then
        // each row down to its cheapest reduced cost: every reduced cost
        // >= 0, and every row has an arc of reduced cost zero.
        potential_.assign(rows + transit_count_ + cols, 0);
        for (std::size_t j = 0; j < cols; ++j) {
            std::int32_t least = kInfinite;
            for (std::size_t t = 0; t < transit_count_; ++t) {
                const Transit& tr = transits_[t];
                if (tr.out_of[j] != kNoWay) least = std::min(least, static_cast<std::int32_t>(tr.out_of[j]));
            }
            potential_[col_node(j)] = least;
        }
        for (std::size_t a = 0; a < arcs; ++a) {
            QUENNET_EXPECT(arc_col[a] < cols && arc_cost[a] >= 0);
            std::int32_t& p = potential_[col_node(arc_col[a])];
            p = std::min(p, static_cast<std::int32_t>(arc_cost[a]));
        }
        for (std::size_t j = 0; j < cols; ++j) QUENNET_EXPECT(potential_[col_node(j)] != kInfinite);
        for (std::size_t i = 0; i < rows; ++i) {
            std::int32_t least = kInfinite;
            for (std::size_t a = arc_start[i]; a < arc_start[i + 1]; ++a) least = std::min(least, arc_reduced(a));
            for (std::size_t t = 0; t < transit_count_; ++t) {
                if (transits_[t].into[i] != kNoWay) least = std::min(least, to_transit_reduced(t, i));
            }
            QUENNET_EXPECT(least != kInfinite && least >= 0);
            potential_[i] = -least;
        }
        while (true) {
            max_flow_on_tight_arcs();
            if (!has(supply_)) break;
            const std::int32_t reach = shortest_paths();
            // With no column with demand left to reach, what is left of the
            // supply is the totals' rounding.
            if (reach == kInfinite) break;
            for (std::size_t v = 0; v < potential_.size(); ++v) {
                potential_[v] = potential_[v] + std::min(distance_[v], reach);
            }
        }
        double total = 0.0;
        for (std::size_t a = 0; a < arcs; ++a) total = total + static_cast<double>(arc_cost[a]) * arc_flow_[a];
        for (std::size_t t = 0; t < transit_count_; ++t) {
            const Transit& tr = transits_[t];
            for (std::size_t i = 0; i < rows; ++i) {
                if (tr.row_flow[i] > 0) total = total + static_cast<double>(tr.into[i]) * tr.row_flow[i];
            }
            for (std::size_t j = 0; j < cols; ++j) {
                if (tr.col_flow[j] > 0) total = total + static_cast<double>(tr.out_of[j]) * tr.col_flow[j];
            }
        }
        return total;
    }

private:
    static constexpr std::int32_t kInfinite = std::numeric_limits<std::int32_t>::max() / 4;
    static constexpr std::uint32_t kNotListed = ~std::uint32_t{0};

    struct Transit {
        const std::int8_t* into = nullptr;
        const std::int8_t* out_of = nullptr;
        std::vector<double> row_flow;  // row -> t
        std::vector<double> col_flow;  // t -> column
        std::vector<std::uint32_t> rows_with_flow;
        std::vector<std::uint32_t> at;  // a row's place in rows_with_flow
        std::vector<std::uint32_t> tight_cols;  // this phase's columns at reduced cost zero from t
        std::vector<std::uint32_t> tight_rows;  // this phase's rows at reduced cost zero into t
    };

    // Nodes: rows 0..rows-1, the transit nodes, then the columns.
    std::size_t transit_node(std::size_t t) const { return rows_ + t; }
    std::size_t col_node(std::size_t j) const { return rows_ + transit_count_ + j; }
    bool is_col(std::size_t v) const { return v >= rows_ + transit_count_; }
    std::int32_t arc_reduced(std::size_t a) const {
        return static_cast<std::int32_t>(arc_cost_[a]) + potential_[arc_row_[a]] - potential_[col_node(arc_col_[a])];
    }
    std::int32_t to_transit_reduced(std::size_t t, std::size_t i) const {
        return static_cast<std::int32_t>(transits_[t].into[i]) + potential_[i] - potential_[transit_node(t)];
    }
    std::int32_t from_transit_reduced(std::size_t t, std::size_t j) const {
        return static_cast<std::int32_t>(transits_[t].out_of[j]) + potential_[transit_node(t)] - potential_[col_node(j)];
    }
    // (As listed for this phase.)
    bool to_transit_tight(std::size_t t, std::size_t i) const { return ((transit_tight_[i] >> t) & 1) != 0; }

    bool has(const std::vector<double>& left) const {
        for (const double m : left) {
            if (m > eps_) return true;
        }
        return false;
    }

    // ---------------------------------------------------------- the flows

    void add_arc_flow(std::size_t a, double amount) {
        double& f = arc_flow_[a];
        if (!(f > eps_)) {
            senders_[arc_col_[a]].push_back(ArcEnd{static_cast<std::uint32_t>(a), arc_row_[a]});
            sends_[arc_row_[a]].push_back(ArcEnd{static_cast<std::uint32_t>(a), arc_col_[a]});
            ++listed_sends_[arc_row_[a]];
        }
        f = f + amount;
    }
    // A flow that falls to eps or less is gone.
    void take_arc_flow(std::size_t a, double amount) {
        double& f = arc_flow_[a];
        f = f - amount;
        if (f > eps_) return;
        f = 0.0;
        auto is_a = [a](const ArcEnd& e) { return e.arc == a; };
        std::vector<ArcEnd>& list = senders_[arc_col_[a]];
        list.erase(std::find_if(list.begin(), list.end(), is_a));
        std::vector<ArcEnd>& own = sends_[arc_row_[a]];
        own.erase(std::find_if(own.begin(), own.end(), is_a));
        --listed_sends_[arc_row_[a]];
    }
    void add_row_transit(std::size_t t, std::size_t i, double amount) {
        Transit& tr = transits_[t];
        double& f = tr.row_flow[i];
        if (!(f > eps_)) {
            tr.at[i] = static_cast<std::uint32_t>(tr.rows_with_flow.size());
            tr.rows_with_flow.push_back(static_cast<std::uint32_t>(i));
            sends_through_[i] = static_cast<std::uint8_t>(sends_through_[i] | (1u << t));
        }
        f = f + amount;
    }
    void take_row_transit(std::size_t t, std::size_t i, double amount) {
        Transit& tr = transits_[t];
        double& f = tr.row_flow[i];
        f = f - amount;
        if (f > eps_) return;
        f = 0.0;
        // (Order in the list does not matter: swapped with the last.)
        const std::uint32_t at = tr.at[i];
        const std::uint32_t last = tr.rows_with_flow.back();
        tr.rows_with_flow[at] = last;
        tr.at[last] = at;
        tr.rows_with_flow.pop_back();
        tr.at[i] = kNotListed;
        sends_through_[i] = static_cast<std::uint8_t>(sends_through_[i] & ~(1u << t));
    }
    void add_col_transit(std::size_t t, std::size_t j, double amount) {
        double& f = transits_[t].col_flow[j];
        f = f + amount;
    }
    void take_col_transit(std::size_t t, std::size_t j, double amount) {
        double& f = transits_[t].col_flow[j];
        f = f - amount;
        if (!(f > eps_)) f = 0.0;
    }

    // ----------------------------------------------------------- max flow

    // The arcs of reduced cost zero, listed once per phase: each row's
    // listed pairs, and each transit node's columns.
    void list_tight() {
        const std::size_t rows = rows_;
        tight_start_.resize(rows + 1);
        // (Room for every pair, written by index and cut to the count: the
        // loop runs over every listed pair each phase.)
        tight_arcs_.resize(arc_start_[rows]);
        tight_cols_.resize(arc_start_[rows]);
        std::uint32_t* const tight_arc = tight_arcs_.data();
        std::uint32_t* const tight_col = tight_cols_.data();
        std::size_t count = 0;
        const std::int32_t* const col_potential = potential_.data() + rows + transit_count_;
        for (std::size_t i = 0; i < rows; ++i) {
            tight_start_[i] = count;
            const std::int32_t own = potential_[i];
            for (std::size_t a = arc_start_[i]; a < arc_start_[i + 1]; ++a) {
                tight_arc[count] = static_cast<std::uint32_t>(a);
                tight_col[count] = arc_col_[a];
                count += static_cast<std::size_t>(static_cast<std::int32_t>(arc_cost_[a]) + own == col_potential[arc_col_[a]]);
            }
        }
        tight_start_[rows] = count;
        tight_arcs_.resize(count);
        tight_cols_.resize(count);
        // Each row's tight ways into the transit nodes, a bit each: read at
        // every visit of the row; and, for the search from the columns,
        // each transit node's tight rows.
        transit_tight_.assign(rows, 0);
        for (std::size_t t = 0; t < transit_count_; ++t) {
            Transit& tr = transits_[t];
            const std::int32_t at_t = potential_[transit_node(t)];
            tr.tight_rows.clear();
            for (std::size_t i = 0; i < rows; ++i) {
                if (tr.into[i] != kNoWay && static_cast<std::int32_t>(tr.into[i]) + potential_[i] == at_t) {
                    transit_tight_[i] = static_cast<std::uint8_t>(transit_tight_[i] | (1u << t));
                    tr.tight_rows.push_back(static_cast<std::uint32_t>(i));
                }
            }
        }
        // Each transit node's tight columns, and per column the transit
        // nodes tight to it.
        col_transit_tight_.assign(cols_, 0);
        for (std::size_t t = 0; t < transit_count_; ++t) {
            Transit& tr = transits_[t];
            tr.tight_cols.clear();
            for (std::size_t j = 0; j < cols_; ++j) {
                if (tr.out_of[j] != kNoWay && from_transit_reduced(t, j) == 0) {
                    tr.tight_cols.push_back(static_cast<std::uint32_t>(j));
                    col_transit_tight_[j] = static_cast<std::uint8_t>(col_transit_tight_[j] | (1u << t));
                }
            }
        }
    }

    // The tight pairs' rows seen from their columns, for the search from
    // the columns: only when the cheap start leaves supply to search for.
    void tight_by_column() {
        col_tight_start_.assign(cols_ + 1, 0);
        for (const std::uint32_t j : tight_cols_) ++col_tight_start_[j + 1];
        for (std::size_t j = 0; j < cols_; ++j) col_tight_start_[j + 1] += col_tight_start_[j];
        col_tight_rows_.resize(tight_arcs_.size());
        col_fill_.assign(col_tight_start_.begin(), col_tight_start_.end() - 1);
        for (std::size_t i = 0; i < rows_; ++i) {
            for (std::size_t k = tight_start_[i]; k < tight_start_[i + 1]; ++k) {
                col_tight_rows_[col_fill_[tight_cols_[k]]++] = static_cast<std::uint32_t>(i);
            }
        }
    }

    // Dinic's method on the tight arcs (forward, unbounded) and the flows
    // (backward): levels by breadth-first search back from the columns with
    // demand left, then blocking flows down the levels from the nearest
    // rows with supply.
    void max_flow_on_tight_arcs() {
        list_tight();
        // The cheap start: each row along its tight pairs, then through each
        // transit node to its tight columns in turn.
        for (std::size_t i = 0; i < rows_; ++i) {
            for (std::size_t k = tight_start_[i]; k < tight_start_[i + 1] && supply_[i] > eps_; ++k) {
                const std::size_t a = tight_arcs_[k];
                const std::size_t j = arc_col_[a];
                if (!(demand_[j] > eps_)) continue;
                const double amount = std::min(supply_[i], demand_[j]);
                supply_[i] = supply_[i] - amount;
                demand_[j] = demand_[j] - amount;
                add_arc_flow(a, amount);
            }
        }
        for (std::size_t t = 0; t < transit_count_; ++t) {
            const std::vector<std::uint32_t>& out = transits_[t].tight_cols;
            std::size_t next = 0;
            for (std::size_t i = 0; i < rows_ && next < out.size(); ++i) {
                if (!to_transit_tight(t, i)) continue;
                while (supply_[i] > eps_ && next < out.size()) {
                    const std::size_t j = out[next];
                    if (!(demand_[j] > eps_)) {
                        ++next;
                        continue;
                    }
                    const double amount = std::min(supply_[i], demand_[j]);
                    supply_[i] = supply_[i] - amount;
                    demand_[j] = demand_[j] - amount;
                    add_row_transit(t, i, amount);
                    add_col_transit(t, j, amount);
                }
            }
        }
        if (has(supply_)) tight_by_column();
        while (has(supply_) && levels()) {
            next_arc_.assign(potential_.size(), 0);
            for (std::size_t r = 0; r < roots_.size() && sinks_left_ > 0; ++r) {
                const std::size_t i = roots_[r];
                while (level_[i] >= 0 && supply_[i] > eps_ && blocking_path(i)) {
                }
            }
        }
    }

    // The arcs out of node v in the tight part of the residual network, in
    // a fixed order, numbered by k: a row's tight pairs, then its transit
    // nodes; a transit node's tight columns, then back along its rows'
    // flows; a column's senders' flows back, then back into the transit
    // nodes that feed it. Only rows start paths, and a path ends at a
    // column with demand left.
    struct Step {
        enum Kind : std::uint8_t { kArc, kToTransit, kFromTransit, kArcBack, kBackFromCol, kBackToRow };
        std::size_t to;
        Kind kind;
        std::uint8_t transit;
        std::size_t item;  // the pair; or the row or column of a way through a transit node
    };

    // From step k of v on, the first that leads to a node for which
    // `wanted(node)` holds: k is left at it (true), or past the last.
    // (One loop per kind of node: these are most of the solver's reads.)
    template <class Wanted>
    bool next_step(std::size_t v, std::size_t& k, Wanted wanted, Step& s) const {
        if (v < rows_) {
            const std::size_t begin = tight_start_[v];
            const std::size_t listed = tight_start_[v + 1] - begin;
            const std::uint32_t* const tight_col = tight_cols_.data() + begin;
            const std::size_t first_col = rows_ + transit_count_;
            for (; k < listed; ++k) {
                if (wanted(first_col + tight_col[k])) {
                    s = Step{first_col + tight_col[k], Step::kArc, 0, tight_arcs_[begin + k]};
                    return true;
                }
            }
            for (; k < listed + transit_count_; ++k) {
                const std::size_t t = k - listed;
                if (to_transit_tight(t, v) && wanted(transit_node(t))) {
                    s = Step{transit_node(t), Step::kToTransit, static_cast<std::uint8_t>(t), v};
                    return true;
                }
            }
            return false;
        }
        if (!is_col(v)) {
            const std::size_t t = v - rows_;
            const Transit& tr = transits_[t];
            const std::size_t out = tr.tight_cols.size();
            for (; k < out; ++k) {
                const std::size_t j = tr.tight_cols[k];
                if (wanted(col_node(j))) {
                    s = Step{col_node(j), Step::kFromTransit, static_cast<std::uint8_t>(t), j};
                    return true;
                }
            }
            for (; k < out + tr.rows_with_flow.size(); ++k) {
                const std::size_t i = tr.rows_with_flow[k - out];
                if (wanted(i)) {
                    s = Step{i, Step::kBackToRow, static_cast<std::uint8_t>(t), i};
                    return true;
                }
            }
            return false;
        }
        const std::size_t j = v - rows_ - transit_count_;
        const std::vector<ArcEnd>& back = senders_[j];
        for (; k < back.size(); ++k) {
            const std::size_t i = back[k].node;
            if (wanted(i)) {
                s = Step{i, Step::kArcBack, 0, back[k].arc};
                return true;
            }
        }
        for (; k < back.size() + transit_count_; ++k) {
            const std::size_t t = k - back.size();
            if (transits_[t].col_flow[j] > eps_ && wanted(transit_node(t))) {
                s = Step{transit_node(t), Step::kBackFromCol, static_cast<std::uint8_t>(t), j};
                return true;
            }
        }
        return false;
    }

    bool is_sink(std::size_t v) const { return is_col(v) && demand_[v - rows_ - transit_count_] > eps_; }

    // Each node's level: its distance to a column with demand left along
    // the tight arcs and the flows' reverses, searched from those columns
    // back to the nearest rows with supply, listed in roots_ in order.
    // False when no column with demand left can be reached.
    //
    // (From the columns, not the rows: at a hub a phase ends with a few
    // columns short and a thousand rows with supply, and levels to the
    // sinks send each search of a round straight down to one.)
    bool levels() {
        constexpr std::int32_t kNone = -1;
        root_bits_.assign((rows_ + 63) / 64, 0);
        level_.assign(potential_.size(), kNone);
        std::int32_t* const level = level_.data();
        queue_.clear();
        std::size_t sinks = 0;
        for (std::size_t j = 0; j < cols_; ++j) {
            if (!(demand_[j] > eps_)) continue;
            level[col_node(j)] = 0;
            queue_.push_back(col_node(j));
            ++sinks;
        }
        sinks_left_ = sinks;
        std::int32_t found = kNone;
        auto reach = [&](std::size_t u, std::int32_t next) {
            if (level[u] != kNone) return;
            level[u] = next;
            queue_.push_back(u);
            if (u < rows_ && supply_[u] > eps_) {
                // (None is farther: the search stops before the next level.)
                found = next;
                root_bits_[u / 64] |= std::uint64_t{1} << (u % 64);
            }
        };
        for (std::size_t head = 0; head < queue_.size(); ++head) {
            const std::size_t v = queue_[head];
            if (found != kNone && level[v] >= found) break;
            const std::int32_t next = level[v] + 1;
            if (v < rows_) {
                // Back along its flows: from the columns and transit nodes it sends to.
                if (listed_sends_[v] != 0) {
                    for (const ArcEnd& e : sends_[v]) reach(col_node(e.node), next);
                }
                for (unsigned t = sends_through_[v]; t != 0; t &= t - 1) {
                    reach(transit_node(static_cast<std::size_t>(__builtin_ctz(t))), next);
                }
            } else if (!is_col(v)) {
                const std::size_t t = v - rows_;
                const Transit& tr = transits_[t];
                for (const std::uint32_t i : tr.tight_rows) reach(i, next);
                for (std::size_t j = 0; j < cols_; ++j) {
                    if (tr.col_flow[j] > eps_) reach(col_node(j), next);
                }
            } else {
                const std::size_t j = v - rows_ - transit_count_;
                for (std::size_t k = col_tight_start_[j]; k < col_tight_start_[j + 1]; ++k) {
                    reach(col_tight_rows_[k], next);
                }
                for (std::size_t t = 0; t < transit_count_; ++t) {
                    if (((col_transit_tight_[j] >> t) & 1) != 0) reach(transit_node(t), next);
                }
            }
        }
        // Taken in the rows' order: read back from their bits (a round can
        // have thousands).
        roots_.clear();
        for (std::size_t w = 0; w < root_bits_.size(); ++w) {
            for (std::uint64_t bits = root_bits_[w]; bits != 0; bits &= bits - 1) {
                roots_.push_back(64 * w + static_cast<std::size_t>(__builtin_ctzll(bits)));
            }
        }
        return found != kNone;
    }

    // One path from `root` along the levels to a column with demand left,
    // by depth-first search with a current arc per node; augments it.
    bool blocking_path(std::size_t root) {
        const std::int32_t* const level = level_.data();
        path_.clear();
        nodes_.clear();
        nodes_.push_back(root);
        while (!nodes_.empty()) {
            const std::size_t v = nodes_.back();
            const std::int32_t next = level[v] - 1;
            Step s{};
            if (!next_step(v, next_arc_[v], [level, next](std::size_t u) { return level[u] == next; }, s)) {
                level_[v] = -1;  // a dead end for the rest of this round
                nodes_.pop_back();
                if (!path_.empty()) {
                    path_.pop_back();
                    ++next_arc_[nodes_.back()];
                }
                continue;
            }
            path_.push_back(s);
            nodes_.push_back(s.to);
            if (next == 0) {
                augment();
                return true;
            }
        }
        return false;
    }

    double capacity(const Step& s) const {
        switch (s.kind) {
            case Step::kArcBack:
                return arc_flow_[s.item];
            case Step::kBackFromCol:
                return transits_[s.transit].col_flow[s.item];
            case Step::kBackToRow:
                return transits_[s.transit].row_flow[s.item];
            default:
                return std::numeric_limits<double>::infinity();
        }
    }

    void augment() {
        const std::size_t root = nodes_.front();
        const std::size_t last = nodes_.back() - rows_ - transit_count_;
        double amount = std::min(supply_[root], demand_[last]);
        for (const Step& s : path_) amount = std::min(amount, capacity(s));
        supply_[root] = supply_[root] - amount;
        demand_[last] = demand_[last] - amount;
        if (!(demand_[last] > eps_)) {
            --sinks_left_;
            level_[col_node(last)] = -1;  // no longer an end
        }
        for (const Step& s : path_) {
            switch (s.kind) {
                case Step::kArc:
                    add_arc_flow(s.item, amount);
                    break;
                case Step::kToTransit:
                    add_row_transit(s.transit, s.item, amount);
                    break;
                case Step::kFromTransit:
                    add_col_transit(s.transit, s.item, amount);
                    break;
                case Step::kArcBack:
                    take_arc_flow(s.item, amount);
                    break;
                case Step::kBackFromCol:
                    take_col_transit(s.transit, s.item, amount);
                    break;
                case Step::kBackToRow:
                    take_row_transit(s.transit, s.item, amount);
                    break;
            }
        }
    }

    // ----------------------------------------------------- shortest paths

    // Dijkstra over reduced costs from every row with supply left, to the
    // first column with demand left; returns its distance (infinite when
    // there is none).
    std::int32_t shortest_paths() {
        distance_.assign(potential_.size(), kInfinite);
        for (std::size_t i = 0; i < rows_; ++i) {
            if (supply_[i] > eps_) push(i, 0);
        }
        while (true) {
            std::size_t v = 0;
            std::int32_t d = 0;
            if (!pop(v, d)) return kInfinite;
            // (Buckets pop in order of distance and a node is pushed only
            // nearer than before: an entry is stale exactly when farther than
            // its node's distance, and a settled node is never pushed again.)
            if (d > distance_[v]) continue;
            if (v < rows_) {
                const std::int32_t* const col_potential = potential_.data() + rows_ + transit_count_;
                const std::int32_t own = d + potential_[v];
                for (std::size_t a = arc_start_[v]; a < arc_start_[v + 1]; ++a) {
                    relax(col_node(arc_col_[a]), own + static_cast<std::int32_t>(arc_cost_[a]) - col_potential[arc_col_[a]]);
                }
                for (std::size_t t = 0; t < transit_count_; ++t) {
                    if (transits_[t].into[v] != kNoWay) relax(transit_node(t), d + to_transit_reduced(t, v));
                }
                continue;
            }
            if (!is_col(v)) {
                const std::size_t t = v - rows_;
                const Transit& tr = transits_[t];
                for (std::size_t j = 0; j < cols_; ++j) {
                    if (tr.out_of[j] != kNoWay) relax(col_node(j), d + from_transit_reduced(t, j));
                }
                for (const std::uint32_t i : tr.rows_with_flow) relax(i, d);
                continue;
            }
            const std::size_t j = v - rows_ - transit_count_;
            if (demand_[j] > eps_) {
                buckets_.clear();
                return d;
            }
            // Back along the flows, whose reduced cost is zero.
            for (const ArcEnd& e : senders_[j]) relax(e.node, d);
            for (std::size_t t = 0; t < transit_count_; ++t) {
                if (transits_[t].col_flow[j] > eps_) relax(transit_node(t), d);
            }
        }
    }

    void relax(std::size_t v, std::int32_t d) {
        QUENNET_EXPECT(d >= 0);
        if (d < distance_[v]) push(v, d);
    }

    void push(std::size_t v, std::int32_t d) {
        distance_[v] = d;
        buckets_.push(v, static_cast<std::size_t>(d));
    }

    bool pop(std::size_t& v, std::int32_t& d) {
        std::size_t b = 0;
        if (!buckets_.pop(v, b)) return false;
        d = static_cast<std::int32_t>(b);
        return true;
    }

    const std::uint32_t* arc_start_ = nullptr;
    const std::uint32_t* arc_col_ = nullptr;
    const std::int8_t* arc_cost_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    double eps_ = 0.0;
    std::vector<double> supply_;
    std::vector<double> demand_;
    std::vector<std::uint32_t> arc_row_;
    std::vector<double> arc_flow_;
    std::size_t transit_count_ = 0;
    Transit transits_[kMostTransits];
    // A pair with a flow, seen from one end: its other end beside it, not
    // read from the pairs' arrays (megabytes at a hub, read at random).
    struct ArcEnd {
        std::uint32_t arc;
        std::uint32_t node;
    };
    std::vector<std::vector<ArcEnd>> senders_;  // per column: its pairs with a flow, and their rows
    std::vector<std::vector<ArcEnd>> sends_;    // per row: the same pairs, and their columns
    std::vector<std::uint8_t> sends_through_;           // per row: the transit nodes it sends through, a bit each
    // Per row: how many pairs it sends along, read before its list (most
    // rows send through the transit nodes alone).
    std::vector<std::uint32_t> listed_sends_;
    std::vector<std::int32_t> potential_;

    std::vector<std::size_t> tight_start_;
    std::vector<std::uint8_t> transit_tight_;  // per row: its tight ways into the transit nodes
    static_assert(kMostTransits <= 8, "a row's tight ways are the bits of a byte");
    std::vector<std::uint32_t> tight_arcs_;
    std::vector<std::uint32_t> tight_cols_;  // their columns, side by side with them
    std::vector<std::int32_t> level_;
    std::vector<std::size_t> col_tight_start_;  // per column: its tight pairs' rows, col_tight_rows_[start[j] .. start[j + 1])
    std::vector<std::uint32_t> col_tight_rows_;
    std::vector<std::size_t> col_fill_;
    std::vector<std::uint8_t> col_transit_tight_;  // per column: the transit nodes tight to it, a bit each
    std::vector<std::size_t> queue_;
    std::vector<std::size_t> roots_;  // the round's rows with supply, nearest to the columns with demand
    std::vector<std::uint64_t> root_bits_;
    std::size_t sinks_left_ = 0;
    std::vector<std::size_t> next_arc_;
    std::vector<std::size_t> nodes_;
    std::vector<Step> path_;

    std::vector<std::int32_t> distance_;
    DistanceBuckets buckets_;
};

}  // namespace quennet
