// Open-addressing map from node index to accumulated mass, made for one job:
// holding the measure of one edge endpoint, then being cleared for the next
// edge by the same worker.
//
// The cost of an edge depends only on that edge's rows. A worker that once
// met a hub keeps the hub's storage, but:
//   - clear() and iteration touch only the slots in use (a list of them),
//   - the probed table is sized to the current row (reserve()), not to the
//     largest row seen, so probing stays within a small, cache-resident prefix.
// Iteration follows first insertion, so the result of a walk does not depend
// on the map's history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quennet {

class NodeMassMap {
public:
    // Makes the probed table hold at least 4 * entries slots (and never fewer
    // than the 2 * entries + 1 that keep the load below one half), so that
    // `entries` insertions never rehash. Only valid on an empty map; storage
    // only ever grows.
    void reserve(std::int64_t entries) {
        const std::size_t count = static_cast<std::size_t>(entries > 0 ? entries : 0);
        std::size_t size = kMinSlots;
        unsigned bits = kMinBits;
        while (size < 4 * count) {
            size <<= 1;
            ++bits;
        }
        if (slots_.size() < size) slots_.resize(size, Slot{kEmpty, 0.0});
        if (used_.size() < count) used_.resize(count);
        mask_ = size - 1;
        shift_ = 64 - bits;
    }

    void clear() {
        Slot* const slots = slots_.data();
        const std::size_t* const used = used_.data();
        const std::size_t count = count_;
        for (std::size_t t = 0; t < count; ++t) slots[used[t]].node = kEmpty;
        count_ = 0;
    }

    // For j in [begin, end): adds mass(j) to node(j), which enters with 0.0
    // when it is not present. At most `entries` of the last reserve() may be
    // added since the last clear().
    template <class NodeAt, class MassAt>
    void add_all(std::int64_t begin, std::int64_t end, NodeAt node_at, MassAt mass_at) {
        // Locals: stores into the slots could otherwise alias the members.
        Slot* const slots = slots_.data();
        std::size_t* const used = used_.data();
        const std::size_t mask = mask_;
        std::size_t count = count_;
        for (std::int64_t j = begin; j < end; ++j) {
            const std::int64_t node = node_at(j);
            const double mass = mass_at(j);
            std::size_t slot = home(node);
            while (true) {
                Slot& s = slots[slot];
                if (s.node == node) {
                    s.mass = s.mass + mass;
                    break;
                }
                if (s.node == kEmpty) {
                    s.node = node;
                    s.mass = 0.0 + mass;
                    used[count++] = slot;
                    break;
                }
                slot = (slot + 1) & mask;
            }
        }
        count_ = count;
    }

    // The node's mass, or nullptr when it is absent. Never inserts.
    const double* find(std::int64_t node) const {
        const Slot* const slots = slots_.data();
        std::size_t slot = home(node);
        while (true) {
            const Slot& s = slots[slot];
            if (s.node == node) return &s.mass;
            if (s.node == kEmpty) return nullptr;
            slot = (slot + 1) & mask_;
        }
    }

    double mass_at(std::int64_t node) const {
        const double* m = find(node);
        return m ? *m : 0.0;
    }

    // Number of present nodes.
    std::size_t size() const { return count_; }

    // Calls f(node, mass) for every present node, in order of first insertion.
    template <class F>
    void for_each(F&& f) const {
        const Slot* const slots = slots_.data();
        const std::size_t* const used = used_.data();
        const std::size_t count = count_;
        for (std::size_t t = 0; t < count; ++t) f(slots[used[t]].node, slots[used[t]].mass);
    }

private:
    struct Slot {
        std::int64_t node;
        double mass;
    };
    // Valid node indices are never negative.
    static constexpr std::int64_t kEmpty = -1;
    static constexpr unsigned kMinBits = 4;
    static constexpr std::size_t kMinSlots = std::size_t{1} << kMinBits;

    // Fibonacci hashing: the top bits of the product spread consecutive node
    // numbers across the table.
    std::size_t home(std::int64_t node) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::vector<Slot> slots_;
    std::vector<std::size_t> used_;  // slot of each present node, first insertion first
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace quennet
