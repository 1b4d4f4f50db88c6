// Open-addressing map from node index to a dense 32-bit index (the order in
// which nodes were first added), for per-edge work on a few nodes of a large
// graph: clearing touches nothing (each slot carries the generation that
// wrote it), and the table grows with what one edge adds, never with n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quennet {

class NodeIndexMap {
public:
    static constexpr std::int32_t kAbsent = -1;

    void clear() {
        count_ = 0;
        if (++generation_ == 0) {
            // After 2^32 clears the generations wrap: forget them all, once.
            for (Slot& s : slots_) s.generation = 0;
            generation_ = 1;
        }
    }

    // Makes room for `entries` nodes in all without growing on the way.
    void reserve(std::size_t entries) {
        if (2 * entries + 1 > slots_.size()) rehash(2 * entries + 1);
    }

    NodeIndexMap() { rehash(16); }

    std::int32_t find(std::int64_t node) const {
        for (std::size_t slot = home(node);; slot = (slot + 1) & mask_) {
            const Slot& s = slots_[slot];
            if (s.generation != generation_) return kAbsent;
            if (s.node == node) return s.index;
        }
    }

    // The node's index, adding it with the next index when absent; `added`
    // tells which.
    std::int32_t insert(std::int64_t node, bool& added) {
        if (2 * (count_ + 1) > slots_.size()) rehash(2 * (count_ + 1) + 1);
        for (std::size_t slot = home(node);; slot = (slot + 1) & mask_) {
            Slot& s = slots_[slot];
            if (s.generation != generation_) {
                s = Slot{node, static_cast<std::int32_t>(count_), generation_};
                ++count_;
                added = true;
                return s.index;
            }
            if (s.node == node) {
                added = false;
                return s.index;
            }
        }
    }

    std::size_t size() const { return count_; }

private:
    struct Slot {
        std::int64_t node;
        std::int32_t index;
        std::uint32_t generation;  // in use when this is the map's generation
    };

    // Fibonacci hashing: the top bits of the product spread consecutive node
    // numbers across the table.
    std::size_t home(std::int64_t node) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void rehash(std::size_t at_least) {
        unsigned bits = 4;
        while ((std::size_t{1} << bits) < at_least) ++bits;
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(std::size_t{1} << bits, Slot{0, 0, 0});
        mask_ = slots_.size() - 1;
        shift_ = 64 - bits;
        const std::uint32_t old_generation = generation_;
        generation_ = 1;
        for (const Slot& s : old) {
            if (s.generation != old_generation) continue;
            std::size_t slot = home(s.node);
            while (slots_[slot].generation == generation_) slot = (slot + 1) & mask_;
            slots_[slot] = Slot{s.node, s.index, generation_};
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::uint32_t generation_ = 1;  // slots start at 0: empty
};

}  // namespace quennet
