// Connected components of a graph: which pairs of nodes have a finite hop
// distance.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph_csr.hpp"

namespace quennet {

struct Components {
    std::vector<std::int32_t> label;  // per node; components numbered in order of their smallest node
    std::vector<std::int64_t> size;   // per component
    std::vector<std::int64_t> first;  // per component: its smallest node

    std::size_t count() const { return size.size(); }
    bool connected(std::int64_t u, std::int64_t v) const {
        return label[static_cast<std::size_t>(u)] == label[static_cast<std::size_t>(v)];
    }
};

Components connected_components(const GraphCsr& g);

}  // namespace quennet
