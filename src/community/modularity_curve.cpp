/*
 * Builds the curve with a union of parts that keeps explicit member lists. Edges are first packed
 * by node, and each node starts as a part of its own with its strength. Then edges are taken in
 * sorted order, and those that join two parts call merge, which updates the running inside weight,
 * the sum of squared strengths and the part count. After each group of equal lengths the
 * modularity follows from these sums alone, without another pass over the graph.
 */
#include "community/modularity_curve.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace quennet {

ModularityCurve modularity_curve(const std::int64_t* edges, const double* lengths, const double* weights,
                                 std::int64_t num_edges, std::int64_t num_nodes) {
    ModularityCurve curve;
    const auto n = static_cast<std::size_t>(num_nodes);
    const auto m = static_cast<std::size_t>(num_edges);
    auto weight = [weights](std::size_t e) { return weights == nullptr ? 1.0 : weights[e]; };

    // Each node's edges (both ends of an edge, a self-loop once), with
    // their weights.
    std::vector<std::size_t> start(n + 1, 0);
    // Counts go one place to the right so that the running sum turns them into offsets. Edges (0,
    // 1) and (1, 1) on two nodes give counts 0, 1, 2 and then starts 0, 1, 3: node 1 owns entries
    // 1 and 2.
    for (std::size_t e = 0; e < m; ++e) {
        const auto u = static_cast<std::size_t>(edges[2 * e]);
        const auto v = static_cast<std::size_t>(edges[2 * e + 1]);
        ++start[u + 1];
        if (v != u) ++start[v + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<std::pair<std::int64_t, double>> adjacent(start[n]);
    {
        // A separate write cursor per node leaves start intact for merge to read.
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (std::size_t e = 0; e < m; ++e) {
            const std::int64_t u = edges[2 * e];
            const std::int64_t v = edges[2 * e + 1];
            adjacent[at[static_cast<std::size_t>(u)]++] = {v, weight(e)};
            if (v != u) adjacent[at[static_cast<std::size_t>(v)]++] = {u, weight(e)};
        }
    }

    // Per part (named by one of its nodes): its strength (the weights of
    // its nodes' edges, a self-loop twice), its edges' ends, and its nodes
    // as a list threaded through next.
    std::vector<std::int64_t> part(n);
    std::iota(part.begin(), part.end(), std::int64_t{0});
    std::vector<double> strength(n, 0.0);
    std::vector<std::size_t> ends(n);
    std::vector<std::int64_t> next(n, -1);
    std::vector<std::int64_t> last(n);
    std::iota(last.begin(), last.end(), std::int64_t{0});
    double total = 0.0;   // m: the weight of every edge
    double inside = 0.0;  // the weight of the edges inside parts
    for (std::size_t e = 0; e < m; ++e) {
        const auto u = static_cast<std::size_t>(edges[2 * e]);
        const auto v = static_cast<std::size_t>(edges[2 * e + 1]);
        total += weight(e);
        strength[u] += weight(e);
        strength[v] += weight(e);
        if (u == v) inside += weight(e);
    }
    for (std::size_t v = 0; v < n; ++v) ends[v] = start[v + 1] - start[v];
    // Returns before the divisions by total, so nodes without edges give an empty curve as well.
    if (m == 0) return curve;
    double squares = 0.0;  // the sum over parts of their strength squared
    for (std::size_t v = 0; v < n; ++v) squares += strength[v] * strength[v];
    auto num_parts = static_cast<std::int64_t>(n);

    // Needs the current names of two different parts. The name of the larger survives, and on
    // equal ends the larger name does.
    auto merge = [&](std::int64_t a, std::int64_t b) {
        auto& sa = ends[static_cast<std::size_t>(a)];
        auto& sb = ends[static_cast<std::size_t>(b)];
        if (sa > sb || (sa == sb && a > b)) std::swap(a, b);
        // a is the smaller: the weight between the two from its side.
        double between = 0.0;
        // This must run before the relabelling below: afterwards a's own edges would also match b.
        // Each edge between the two parts appears once on a's side, so it is not counted twice.
        for (std::int64_t s = a; s >= 0; s = next[static_cast<std::size_t>(s)]) {
            const auto at = static_cast<std::size_t>(s);
            for (std::size_t k = start[at]; k < start[at + 1]; ++k) {
                if (part[static_cast<std::size_t>(adjacent[k].first)] == b) between += adjacent[k].second;
            }
        }
        for (std::int64_t s = a; s >= 0; s = next[static_cast<std::size_t>(s)]) part[static_cast<std::size_t>(s)] = b;
        const auto ia = static_cast<std::size_t>(a);
        const auto ib = static_cast<std::size_t>(b);
        inside += between;
        // (x + y)^2 exceeds x^2 + y^2 by 2xy, so this needs both strengths as they were before the
        // merge.
        squares += 2.0 * strength[ia] * strength[ib];
        strength[ib] += strength[ia];
        ends[ib] += ends[ia];
        // A part's list starts at the node that names it, so appending a's list at b's tail keeps
        // b as the head.
        next[static_cast<std::size_t>(last[ib])] = a;
        last[ib] = last[ia];
        --num_parts;
    };

    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [lengths](std::size_t a, std::size_t b) { return lengths[a] < lengths[b] || (lengths[a] == lengths[b] && a < b); });
    for (std::size_t i = 0; i < m;) {
        const double cutoff = lengths[order[i]];
        for (; i < m && lengths[order[i]] == cutoff; ++i) {
            // Names are looked up again per edge, as an earlier merge in the same group may have
            // changed them. An edge already within one part is skipped: its weight was added when
            // its ends came together, even if it is longer than that cutoff.
            const std::int64_t a = part[static_cast<std::size_t>(edges[2 * order[i]])];
            const std::int64_t b = part[static_cast<std::size_t>(edges[2 * order[i] + 1])];
            if (a != b) merge(a, b);
        }
        curve.cutoffs.push_back(cutoff);
        // With unit edges (0, 1) of length 1 and (2, 3) of length 2, total is 2 and squares starts
        // at 4. Cutoff 1 gives 1/2 - 6/16 = 0.125 with 3 parts, cutoff 2 gives 2/2 - 8/16 = 0.5
        // with 2.
        curve.modularity.push_back(inside / total - squares / (4.0 * total * total));
        curve.communities.push_back(num_parts);
    }
    return curve;
}

}  // namespace quennet
