// Open-addressing map from node index to accumulated mass, made for one job:
// holding the measure of one edge endpoint, then being cleared for the next
// edge by the same worker.
//
// The cost of an edge depends only on that edge's rows. A worker that once
// met a hub keeps the hub's storage, but:
//   - clear() touches nothing: every slot carries the generation that wrote
//     it, and a slot of an older generation is empty;
//   - iteration walks a list of the slots in use, not the table;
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
        unsigned bits = kMinBits;
        while ((std::size_t{1} << bits) < 4 * count) ++bits;
        const std::size_t size = std::size_t{1} << bits;
        if (slots_.size() < size) slots_.resize(size, Slot{0, 0.0, 0});
        if (used_.size() < count) used_.resize(count);
        mask_ = size - 1;
        shift_ = 64 - bits;
    }

    void clear() {
        count_ = 0;
        if (++generation_ == 0) {
            // After 2^32 clears the generations wrap: forget them all, once.
            for (Slot& s : slots_) s.generation = 0;
            generation_ = 1;
        }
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
        const std::uint32_t generation = generation_;
        std::size_t count = count_;
        for (std::int64_t j = begin; j < end; ++j) {
            const std::int64_t node = node_at(j);
            const double mass = mass_at(j);
            std::size_t slot = home(node);
            while (true) {
                Slot& s = slots[slot];
                if (s.generation != generation) {
                    s = Slot{node, 0.0 + mass, generation};
                    used[count++] = slot;
                    break;
                }
                if (s.node == node) {
                    s.mass = s.mass + mass;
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
            if (s.generation != generation_) return nullptr;
            if (s.node == node) return &s.mass;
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
        std::uint32_t generation;  // the slot is in use when this is the map's generation
    };
    static constexpr unsigned kMinBits = 4;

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
    std::uint32_t generation_ = 1;  // slots start at 0: empty
};

}  // namespace quennet
