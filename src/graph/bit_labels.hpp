// Sets of the nodes of one side of an edge, one bit per node (bit i for
// its i-th node) in words of 64: the one place where the search works out
// widths and word indices. Every access goes through here and is checked
// in debug builds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch/expect.hpp"

namespace quennet {

// Words needed for `bits` bits.
inline std::size_t words_for(std::size_t bits) { return (bits + 63) / 64; }

inline std::size_t word_of(std::size_t bit) { return bit / 64; }
inline std::uint64_t mask_of(std::size_t bit) { return std::uint64_t{1} << (bit % 64); }

// One set: `width` words.
template <class Word>
class WordSpan {
public:
    WordSpan(Word* words, std::size_t width) : words_(words), width_(width) {}

    Word& operator[](std::size_t w) const {
        QUENNET_EXPECT(w < width_);
        return words_[w];
    }
    std::size_t width() const { return width_; }

private:
    Word* words_;
    std::size_t width_;
};

using Bits = WordSpan<std::uint64_t>;
using ConstBits = WordSpan<const std::uint64_t>;

// Rows of one width, each a set of the same `num_bits` bits.
class BitRows {
public:
    // Zeroed, `rows` of them.
    void reset(std::size_t num_bits, std::size_t rows) {
        num_bits_ = num_bits;
        width_ = words_for(num_bits);
        words_.assign(width_ * rows, 0);
    }
    std::size_t width() const { return width_; }
    std::size_t size() const { return width_ == 0 ? 0 : words_.size() / width_; }

    Bits operator[](std::size_t row) {
        QUENNET_EXPECT(row < size());
        return Bits(words_.data() + width_ * row, width_);
    }
    ConstBits operator[](std::size_t row) const {
        QUENNET_EXPECT(row < size());
        return ConstBits(words_.data() + width_ * row, width_);
    }
    // A copy of `bits` as the last row; its index.
    std::size_t append(ConstBits bits) {
        QUENNET_EXPECT(bits.width() == width_);
        const std::size_t row = size();
        for (std::size_t w = 0; w < width_; ++w) words_.push_back(bits[w]);
        return row;
    }
    void clear_row(std::size_t row) {
        const Bits bits = (*this)[row];
        for (std::size_t w = 0; w < width_; ++w) bits[w] = 0;
    }

private:
    std::size_t num_bits_ = 0;
    std::size_t width_ = 0;
    std::vector<std::uint64_t> words_;
};

// The labels of the search within two hops. A labelled node carries two
// sets: its own bit (when it is a bit-side node) and the bits within one hop
// of it. Label 0 is the empty label, that of every node not labelled; nodes
// find their label in an array over all nodes, so that a scan reads one
// entry per neighbour and never branches on whether it is labelled.
class NearLabels {
public:
    // A new labelling of `num_bits` bits of a graph of `num_nodes` nodes, with
    // room for `capacity` labelled nodes. Only the nodes labelled last time
    // are cleared.
    void reset(std::size_t num_nodes, std::size_t num_bits, std::size_t capacity) {
        // Every word past the labels' own is zero: the last labelling's
        // are cleared here, before its labels are forgotten. (The capacity
        // counts a node once per neighbour that reaches it: around a hub,
        // many times the nodes actually labelled, and zeroing room for all
        // of them cost gigabytes.)
        std::fill(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(words_in_use()), 0);
        if (label_of_.size() != num_nodes) {
            label_of_.assign(num_nodes, 0);
            node_of_.clear();
        }
        for (const std::int64_t node : node_of_) {
            if (node >= 0) label_of_[static_cast<std::size_t>(node)] = 0;
        }
        node_of_.assign(1, -1);
        num_bits_ = num_bits;
        width_ = words_for(num_bits);
        capacity_ = 1 + capacity;
        if (words_.size() < words_in_use()) words_.resize(words_in_use(), 0);
        sealed_ = false;
    }

    std::size_t width() const { return width_; }
    std::size_t num_bits() const { return num_bits_; }
    // Labels in use, the empty one included.
    std::size_t size() const { return node_of_.size(); }
    std::int64_t node(std::size_t label) const {
        QUENNET_EXPECT(label < size());
        return node_of_[label];
    }
    // The node's label, 0 when it has none.
    std::int32_t find(std::int64_t node) const {
        QUENNET_EXPECT(static_cast<std::size_t>(node) < label_of_.size());
        return label_of_[static_cast<std::size_t>(node)];
    }
    // The whole node-to-label array, for scans that read one entry per
    // neighbour.
    const std::int32_t* labels_by_node() const { return label_of_.data(); }

    // Bit `bit` in the node's own set and within one hop of it.
    void mark_own(std::int64_t node, std::size_t bit) {
        const std::size_t l = label(node);
        own_words(l)[word_of(bit)] |= checked_mask(bit);
        near_words(l)[word_of(bit)] |= checked_mask(bit);
    }
    // Bit `bit` within one hop of the node.
    void mark_near(std::int64_t node, std::size_t bit) {
        near_words(label(node))[word_of(bit)] |= checked_mask(bit);
    }

    ConstBits own(std::size_t label) const {
        QUENNET_EXPECT(label < size());
        return ConstBits(words_.data() + 2 * width_ * label, width_);
    }
    ConstBits near(std::size_t label) const {
        QUENNET_EXPECT(label < size());
        return ConstBits(words_.data() + 2 * width_ * label + width_, width_);
    }
    // With one-word labels: label's near word, for the scan that ORs them.
    std::uint64_t near_word(std::size_t label) const {
        QUENNET_EXPECT(width_ == 1 && label < size());
        return words_[2 * label + 1];
    }

    // Once every bit is marked: lists the non-zero near words of wider
    // labels (a node near a wide side is reached by few of its words).
    void seal() {
        sparse_.clear();
        sparse_start_.assign(1, 0);
        if (width_ > 1) {
            for (std::size_t l = 0; l < size(); ++l) {
                const ConstBits reached = near(l);
                for (std::size_t w = 0; w < width_; ++w) {
                    if (reached[w] != 0) sparse_.push_back(Word{w, reached[w]});
                }
                sparse_start_.push_back(sparse_.size());
            }
        }
        sealed_ = true;
    }

    // into |= near(label), whatever the width.
    void or_near(std::size_t label, Bits into) const {
        QUENNET_EXPECT(sealed_ && into.width() == width_ && label < size());
        if (width_ == 1) {
            into[0] |= words_[2 * label + 1];
            return;
        }
        const Word* const end = sparse_.data() + sparse_start_[label + 1];
        for (const Word* w = sparse_.data() + sparse_start_[label]; w != end; ++w) into[w->index] |= w->bits;
    }

private:
    struct Word {
        std::size_t index;
        std::uint64_t bits;
    };

    std::uint64_t checked_mask(std::size_t bit) const {
        QUENNET_EXPECT(bit < num_bits_);
        return mask_of(bit);
    }
    std::size_t label(std::int64_t node) {
        QUENNET_EXPECT(static_cast<std::size_t>(node) < label_of_.size());
        std::int32_t& l = label_of_[static_cast<std::size_t>(node)];
        if (l == 0) {
            QUENNET_EXPECT(node_of_.size() < capacity_);
            l = static_cast<std::int32_t>(node_of_.size());
            node_of_.push_back(node);
            // (The words are kept from labelling to labelling, grown 64
            // labels at a time: a resize per label cost more than the
            // labelling around nodes of a few dozen neighbours. Not by
            // doubling: around a hub the words are hundreds of megabytes,
            // and zeroed room is memory in use.)
            if (words_.size() < words_in_use()) words_.resize(words_in_use() + 2 * width_ * 63, 0);
        }
        return static_cast<std::size_t>(l);
    }
    std::size_t words_in_use() const { return 2 * width_ * node_of_.size(); }
    Bits own_words(std::size_t label) { return Bits(words_.data() + 2 * width_ * label, width_); }
    Bits near_words(std::size_t label) { return Bits(words_.data() + 2 * width_ * label + width_, width_); }

    std::vector<std::int32_t> label_of_;  // per node of the graph
    std::vector<std::int64_t> node_of_;   // per label
    std::size_t num_bits_ = 0;
    std::size_t width_ = 0;
    std::size_t capacity_ = 0;
    bool sealed_ = false;
    std::vector<std::uint64_t> words_;  // per label: its own words, then its near words
    std::vector<Word> sparse_;
    std::vector<std::size_t> sparse_start_;  // label l's non-zero near words: sparse_[start[l]:start[l + 1]]
};

}  // namespace quennet
