/*
 * Labels nodes by breadth-first search from each node that has no label yet, in increasing id,
 * which makes every start the smallest node of its component.
 */
#include "graph/components.hpp"

namespace quennet {

Components connected_components(const GraphCsr& g) {
    const std::int64_t n = g.num_nodes();
    Components c;
    c.label.assign(static_cast<std::size_t>(n), -1);
    // Nodes are labelled as they are queued, so none enters twice and n slots are enough for any
    // component; each search reuses the queue from its start.
    std::vector<std::int64_t> queue(static_cast<std::size_t>(n));
    for (std::int64_t s = 0; s < n; ++s) {
        if (c.label[static_cast<std::size_t>(s)] >= 0) continue;
        const auto id = static_cast<std::int32_t>(c.size.size());
        std::size_t head = 0;
        std::size_t tail = 0;
        queue[tail++] = s;
        c.label[static_cast<std::size_t>(s)] = id;
        while (head < tail) {
            const std::int64_t v = queue[head++];
            for (const std::int64_t* p = g.begin(v); p != g.end(v); ++p) {
                std::int32_t& l = c.label[static_cast<std::size_t>(*p)];
                if (l < 0) {
                    l = id;
                    queue[tail++] = *p;
                }
            }
        }
        // tail has counted every node queued, so an isolated node gives size 1.
        c.size.push_back(static_cast<std::int64_t>(tail));
        c.first.push_back(s);
    }
    return c;
}

}  // namespace quennet
