/*
 * Computes one arc's W1 and curvature: merges the two walk rows into supports, fills a cost table
 * with directed distances by searches that stop early, and passes the table to the simplex. The
 * kernel itself stays unchanged during edge; all working state lives in the Scratch passed in.
 * Between steps the per-node arrays of that Scratch rest at kFar or -1, and each step undoes just
 * the entries it set, so an arc costs no pass over the whole graph.
 */
#include "directed/directed_kernel.hpp"

#include <algorithm>

namespace quennet {

// The arrays are sized by the graph's node count, so a Scratch fits kernels over graphs with that
// many nodes.
DirectedKernel::Scratch DirectedKernel::make_scratch() const {
    Scratch s;
    const auto n = static_cast<std::size_t>(graph_.out.num_nodes());
    s.distance.assign(n, kFar);
    s.target.assign(n, -1);
    s.slot.assign(n, -1);
    return s;
}

void DirectedKernel::support(const MeasureCsr& walks, std::int64_t v, std::vector<std::int32_t>& slot,
                             std::vector<std::int64_t>& nodes, std::vector<double>& mass) {
    nodes.clear();
    mass.clear();
    for (std::int64_t k = walks.row_begin(v); k < walks.row_end(v); ++k) {
        const std::int64_t u = walks.indices[k];
        // Clipping comes before merging: entries -0.1 and 0.3 on one node give 0.3, not 0.2.
        const double m = std::max(walks.values[k], 0.0);
        std::int32_t& at = slot[static_cast<std::size_t>(u)];
        if (at < 0) {
            at = static_cast<std::int32_t>(nodes.size());
            nodes.push_back(u);
            mass.push_back(m);
        } else {
            mass[static_cast<std::size_t>(at)] = mass[static_cast<std::size_t>(at)] + m;
        }
    }
    // slot serves both sides of an arc in turn, so it must be back at -1 before the next call.
    for (const std::int64_t u : nodes) slot[static_cast<std::size_t>(u)] = -1;
}

// Targets must be distinct and wanted must be their number, at least 1, since record counts down
// to zero to know when to stop.
void DirectedKernel::search(Scratch& s, const GraphCsr& g, const double* lengths, std::int64_t source,
                            std::size_t place, std::size_t wanted, bool transposed) const {
    const std::size_t width = transposed ? s.rows.size() : s.cols.size();
    auto record = [&](std::int64_t v, double d) {
        const std::int32_t t = s.target[static_cast<std::size_t>(v)];
        if (t < 0) return false;
        const auto c = static_cast<std::size_t>(t);
        if (transposed) {
            // The table is row-major with cols.size() as stride in both directions; here place is
            // the column and c the row. With 5 rows and 3 columns, source column 1 reaching row 4
            // writes entry 4 * 3 + 1 = 13.
            s.cost[c * s.cols.size() + place] = d;
        } else {
            s.cost[place * width + c] = d;
        }
        return --wanted == 0;
    };
    if (lengths != nullptr) {
        s.dijkstra.run(g, lengths, source, [&](std::int64_t v, double d) { return !record(v, d); });
        return;
    }
    // Hop counts: breadth first, a node settled when first reached.
    auto touch = [&](std::int64_t v, double d) {
        s.distance[static_cast<std::size_t>(v)] = d;
        s.touched.push_back(v);
    };
    s.queue.clear();
    s.queue.push_back(source);
    touch(source, 0.0);
    // A node in both supports is source and target at once, at distance 0.
    if (!record(source, 0.0)) {
        for (std::size_t head = 0; head < s.queue.size(); ++head) {
            const std::int64_t u = s.queue[head];
            const double next = s.distance[static_cast<std::size_t>(u)] + 1.0;
            bool finished = false;
            for (const std::int64_t* p = g.begin(u); p != g.end(u) && !finished; ++p) {
                // A finite distance marks a node as reached, so each is queued and recorded once,
                // at its least hop count.
                if (s.distance[static_cast<std::size_t>(*p)] != kFar) continue;
                touch(*p, next);
                s.queue.push_back(*p);
                finished = record(*p, next);
            }
            if (finished) break;
        }
    }
    // Only what this search touched is reset.
    for (const std::int64_t v : s.touched) s.distance[static_cast<std::size_t>(v)] = kFar;
    s.touched.clear();
}

EdgeResult DirectedKernel::edge(Scratch& s, std::int64_t x, std::int64_t y) const {
    support(in_walks_, x, s.slot, s.rows, s.supply);
    support(out_walks_, y, s.slot, s.cols, s.demand);
    // (Walks keeping no mass at home leave an end out: it stands with none,
    // for the arc's own length.)
    if (std::find(s.rows.begin(), s.rows.end(), x) == s.rows.end()) {
        // A mass of zero leaves the totals as they were and only adds a row to the table, from
        // which d is read.
        s.rows.push_back(x);
        s.supply.push_back(0.0);
    }
    if (std::find(s.cols.begin(), s.cols.end(), y) == s.cols.end()) {
        s.cols.push_back(y);
        s.demand.push_back(0.0);
    }
    const std::size_t nr = s.rows.size();
    const std::size_t nc = s.cols.size();
    s.cost.assign(nr * nc, kFar);
    // The arc's own length, from the same searches: x is a row, y a column.
    const bool forward = nr <= nc;
    // Searching from the smaller side saves work: 3 rows against 40 columns take 3 searches, not
    // 40. Going backward over in from a column v still measures d(u -> v), as each arc is followed
    // from head to tail.
    const std::vector<std::int64_t>& sources = forward ? s.rows : s.cols;
    const std::vector<std::int64_t>& targets = forward ? s.cols : s.rows;
    for (std::size_t t = 0; t < targets.size(); ++t) s.target[static_cast<std::size_t>(targets[t])] =
        static_cast<std::int32_t>(t);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (forward) {
            search(s, graph_.out, graph_.out_lengths, sources[k], k, targets.size(), false);
        } else {
            search(s, graph_.in, graph_.in_lengths, sources[k], k, targets.size(), true);
        }
    }
    // Cleared only after the last source, since all the searches share these marks.
    for (const std::int64_t t : targets) s.target[static_cast<std::size_t>(t)] = -1;
    // Both scans end because x and y were added above if absent.
    std::size_t x_row = 0;
    std::size_t y_col = 0;
    while (s.rows[x_row] != x) ++x_row;
    while (s.cols[y_col] != y) ++y_col;
    // This is the shortest distance, which can be less than the arc's stored length: an arc of
    // length 5 beside a path of 2 + 2 gives 4.
    const double d = s.cost[x_row * nc + y_col];
    const double w1 = s.simplex.solve(s.cost.data(), nr, nc, s.supply.data(), s.demand.data());
    // With d = 1, a W1 of 0.5 gives curvature 0.5 and a W1 of 2 gives -1.
    return {w1, 1.0 - w1 / d};
}

}  // namespace quennet
