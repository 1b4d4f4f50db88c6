/*
 * Fills the table cells that still hold kUnknownDistance with hop distances up to a radius,
 * carrying up to 64 source nodes at once as the bits of a word. One side of the table gets the
 * bits and the other collects them, chosen by estimated cost or by what can be reused. resolve
 * passes radii up to 2 to resolve_near, which keeps its labelling for later calls with the same
 * nodes, and larger radii to one breadth-first Chunk per 64 bits. label_side, then near_words,
 * gives the short-range words without a table. All of them work in storage held by the
 * BoundedHopDistances object, so calls on one object must not overlap.
 */
#include "graph/hop_distances.hpp"

#include <algorithm>
#include <utility>

#include "batch/expect.hpp"

namespace quennet {

namespace {

// A neighbour shared by two of the nodes counts twice, so the sum is an upper bound on their
// distinct neighbours. That is why it can size storage as well as estimate work.
double degree_sum(const GraphCsr& g, const std::int64_t* nodes, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(g.degree(nodes[i]));
    return sum;
}

// Rounds up to whole words: 64 nodes make 1 chunk, 65 make 2.
double chunks(std::size_t count) { return static_cast<double>((count + 63) / 64); }

// The side whose nodes get the bits, the other side, and the row-major
// table of rows x cols that both index: the entry of the pair (bit i,
// other j), checked against both sides in debug builds.
struct Sides {
    const std::int64_t* bit_nodes;
    std::size_t num_bits;
    const std::int64_t* other_nodes;
    std::size_t num_other;
    std::int32_t* table;
    // The strides let the same code run with the bits on either side. In a table of 3 rows and 4
    // columns with the bits on the columns they are 1 and 4, so bit 2 and other 1 give entry 2 * 1
    // + 1 * 4 = 6, which is row 1, column 2.
    std::size_t bit_stride;
    std::size_t other_stride;

    static Sides of(const std::int64_t* rows, std::size_t num_rows, const std::int64_t* cols, std::size_t num_cols,
                    std::int32_t* table, bool on_rows) {
        if (on_rows) return Sides{rows, num_rows, cols, num_cols, table, num_cols, 1};
        return Sides{cols, num_cols, rows, num_rows, table, 1, num_cols};
    }

    std::int32_t& cell(std::size_t bit, std::size_t other) const {
        QUENNET_EXPECT(bit < num_bits && other < num_other);
        return table[bit * bit_stride + other * other_stride];
    }
};

// A neighbour scan longer than this many times the labelled nodes is replaced
// by one adjacency test (a binary search) per labelled node.
constexpr double kScanRatio = 16;

// Scans of nodes with at least this many neighbours are remembered.
constexpr std::int64_t kMemoDegree = 48;

}  // namespace

// The search from one chunk of up to 64 bit-side nodes: bit i of a word
// stands for bit-side node base + i.
class BoundedHopDistances::Chunk {
public:
    Chunk(BoundedHopDistances& s, const GraphCsr& g, const Sides& side, std::size_t base)
        : s_(s), g_(g), side_(side), base_(base), count_(std::min<std::size_t>(64, side.num_bits - base)) {
        QUENNET_EXPECT(base < side.num_bits);
        const std::int64_t* const bit_nodes = side.bit_nodes + base;
        const std::size_t num_other = side.num_other;
        // A shift by 64 is undefined for a 64-bit word, so a full chunk takes all ones directly. A
        // chunk of 3 nodes gets binary 111.
        mask_ = count_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count_) - 1;
        for (std::size_t i = 0; i < count_; ++i) {
            for (std::size_t j = 0; j < num_other; ++j) pending_ += cell(i, j) == kUnknownDistance;
        }
        // With nothing left to fill, the shared labels and frontier still belong to an earlier
        // chunk. search does not look at them, because it tests pending_ first.
        if (pending_ == 0) return;

        s_.index_.clear();
        s_.labels_.clear();
        s_.index_.reserve(num_other + static_cast<std::size_t>(degree_sum(g, bit_nodes, count_)) + count_);
        s_.other_label_.resize(num_other);
        // The other side is labelled before the search starts, so that spread can tell from a
        // label alone whether a reached node has a place in the table. These labels have no
        // reached bits yet and are not in labelled_.
        for (std::size_t j = 0; j < num_other; ++j) {
            const std::int32_t l = label_of(side.other_nodes[j]);
            s_.labels_[static_cast<std::size_t>(l)].other = static_cast<std::int32_t>(j);
            s_.other_label_[j] = l;
        }
        s_.frontier_.clear();
        s_.labelled_.clear();
        for (std::size_t i = 0; i < count_; ++i) {
            const std::int32_t l = label_of(bit_nodes[i]);
            Label& e = s_.labels_[static_cast<std::size_t>(l)];
            // A node listed twice on the bit side has one label carrying both bits, and must enter
            // the lists once.
            if (e.reached == 0) {
                s_.frontier_.push_back(l);
                s_.labelled_.push_back(l);
            }
            e.reached |= std::uint64_t{1} << i;
            e.fresh |= std::uint64_t{1} << i;
        }
        // A node on both sides is at distance 0 from itself. It has to be recorded here, since
        // spread only records bits that arrive over an edge.
        for (const std::int32_t l : s_.frontier_) {
            const Label& e = s_.labels_[static_cast<std::size_t>(l)];
            if (e.other >= 0) record(e.fresh, static_cast<std::size_t>(e.other), 0);
        }
    }

    // For radius 3 this runs spread(1), spread(2) and last_level(3). It ends early once no cell is
    // pending or the frontier is empty, and pairs farther apart than the radius keep
    // kUnknownDistance.
    void search(std::int64_t radius) {
        for (std::int64_t level = 0; pending_ > 0 && level < radius && !s_.frontier_.empty(); ++level) {
            if (level + 1 == radius) {
                last_level(static_cast<std::int32_t>(radius));
                return;
            }
            spread(static_cast<std::int32_t>(level + 1));
        }
    }

private:
    std::int32_t& cell(std::size_t bit, std::size_t other) const {
        QUENNET_EXPECT(bit < count_);
        return side_.cell(base_ + bit, other);
    }

    // Labels are positions in labels_, so a node new to the index must append its entry at once to
    // keep the two in step.
    std::int32_t label_of(std::int64_t node) {
        bool added = false;
        const std::int32_t l = s_.index_.insert(node, added);
        if (added) s_.labels_.emplace_back(node);
        return l;
    }

    // Each round takes the lowest set bit and clears it: binary 1010 yields bit 1, then bit 3.
    // Levels come in increasing order and only unknown cells are written, so the first distance
    // stays, as do values the caller had filled in. pending_ must drop exactly once per cell
    // filled.
    void record(std::uint64_t bits, std::size_t other, std::int32_t distance) {
        for (; bits != 0; bits &= bits - 1) {
            std::int32_t& c = cell(static_cast<std::size_t>(__builtin_ctzll(bits)), other);
            if (c == kUnknownDistance) {
                c = distance;
                --pending_;
            }
        }
    }

    // Bits of the current level move one step out.
    void spread(std::int32_t distance) {
        s_.next_frontier_.clear();
        for (const std::int32_t l : s_.frontier_) {
            // Node and bits are copied rather than held by reference, because label_of below may
            // append to labels_ and move its entries.
            const std::int64_t v = s_.labels_[static_cast<std::size_t>(l)].node;
            const std::uint64_t bits = s_.labels_[static_cast<std::size_t>(l)].fresh;
            for (const std::int64_t* p = g_.begin(v); p != g_.end(v); ++p) {
                const std::int32_t t = label_of(*p);
                Label& e = s_.labels_[static_cast<std::size_t>(t)];
                // Bits that reached this node at an earlier level, or through another neighbour at
                // this one, are dropped here, so each bit passes through a node once.
                const std::uint64_t arriving = bits & ~e.reached;
                if (arriving == 0) continue;
                if (e.next == 0) s_.next_frontier_.push_back(t);
                if (e.reached == 0) s_.labelled_.push_back(t);
                e.reached |= arriving;
                // Arrivals wait in next, not fresh. A node of the current frontier that is still
                // to be handled would otherwise send them on in the same level, one step too far.
                e.next |= arriving;
            }
        }
        // A node of both frontiers is cleared first, then refilled.
        for (const std::int32_t l : s_.frontier_) s_.labels_[static_cast<std::size_t>(l)].fresh = 0;
        for (const std::int32_t l : s_.next_frontier_) {
            Label& e = s_.labels_[static_cast<std::size_t>(l)];
            e.fresh = e.next;
            e.next = 0;
            if (e.other >= 0) record(e.fresh, static_cast<std::size_t>(e.other), distance);
        }
        s_.frontier_.swap(s_.next_frontier_);
    }

    // The other side's nodes collect the bits of their neighbours.
    void last_level(std::int32_t distance) {
        for (std::size_t j = 0; j < side_.num_other && pending_ > 0; ++j) {
            const std::uint64_t want = mask_ & ~s_.labels_[static_cast<std::size_t>(s_.other_label_[j])].reached;
            if (want == 0) continue;
            const std::int64_t q = side_.other_nodes[j];
            std::uint64_t found = 0;
            // With 10 labelled nodes, a q of up to 160 neighbours is scanned, and a larger one is
            // tested against the 10.
            if (static_cast<double>(g_.degree(q)) <= kScanRatio * static_cast<double>(s_.labelled_.size())) {
                for (const std::int64_t* p = g_.begin(q); p != g_.end(q) && (found & want) != want; ++p) {
                    const std::int32_t l = s_.index_.find(*p);
                    if (l >= 0) found |= s_.labels_[static_cast<std::size_t>(l)].reached;
                }
            } else {
                for (const std::int32_t l : s_.labelled_) {
                    const Label& e = s_.labels_[static_cast<std::size_t>(l)];
                    // The bit test comes first as the cheap one: a binary search is spent only on
                    // a node that could add a wanted bit.
                    if ((e.reached & want & ~found) != 0 && g_.adjacent(q, e.node)) found |= e.reached;
                    if ((found & want) == want) break;
                }
            }
            record(found & want, j, distance);
        }
    }

    BoundedHopDistances& s_;
    const GraphCsr& g_;
    const Sides& side_;
    std::size_t base_;
    std::size_t count_;
    std::uint64_t mask_ = 0;
    // Cells of this chunk that are still unknown; at zero the search can stop.
    std::int64_t pending_ = 0;
};

namespace {

// Order counts, since bit i stands for the node at position i: the same nodes in another order
// need a new labelling.
bool same_nodes(const std::int64_t* nodes, std::size_t count, const std::vector<std::int64_t>& other) {
    return count == other.size() && std::equal(nodes, nodes + count, other.begin());
}

}  // namespace

void BoundedHopDistances::label_near(const GraphCsr& g, const std::int64_t* bit_nodes, std::size_t count) {
    // Room for every node the labelling can reach, zeroed once.
    const std::size_t most = count + static_cast<std::size_t>(degree_sum(g, bit_nodes, count));
    near_.reset(static_cast<std::size_t>(g.num_nodes()), count, most);
    // Bit i is set as own at node i of the side, and below as near at each of its neighbours.
    // Later lookups read distances 0 and 1 straight from these words.
    for (std::size_t i = 0; i < count; ++i) near_.mark_own(bit_nodes[i], i);
    for (std::size_t i = 0; i < count; ++i) __builtin_prefetch(g.begin(bit_nodes[i]));
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t* const last = g.end(bit_nodes[i]);
        for (const std::int64_t* p = g.begin(bit_nodes[i]); p != last; ++p) near_.mark_near(*p, i);
    }
    near_.seal();
    found_.reset(count, 1);
    // Remembered two-hop words are built from the labelling, so they must go whenever it is
    // replaced.
    near_memo_index_.clear();
    near_memo_.reset(count, 0);
    near_nodes_.assign(bit_nodes, bit_nodes + count);
}

void BoundedHopDistances::resolve_near(const GraphCsr& g, const std::int64_t* rows, std::size_t num_rows,
                                       const std::int64_t* cols, std::size_t num_cols, std::int64_t radius,
                                       std::int32_t* table) {
    bool on_rows = false;
    // A side that is already labelled saves the labelling altogether. Failing that, if just one
    // side is repeated from the last call it gets the bits, so that a further repeat finds it
    // labelled.
    if (same_nodes(rows, num_rows, near_nodes_)) {
        on_rows = true;
    } else if (same_nodes(cols, num_cols, near_nodes_)) {
        on_rows = false;
    } else if (same_nodes(rows, num_rows, last_rows_) != same_nodes(cols, num_cols, last_cols_)) {
        on_rows = same_nodes(rows, num_rows, last_rows_);
    } else {
        // Labelling and scanning cost about the same either way, but every
        // labelled node found by the scan costs a word per 64 bits.
        on_rows = num_rows <= num_cols;
    }
    last_rows_.assign(rows, rows + num_rows);
    last_cols_.assign(cols, cols + num_cols);
    const Sides side = Sides::of(rows, num_rows, cols, num_cols, table, on_rows);
    // Only node lists are compared, not graphs, so a kept labelling is meant for calls on the same
    // graph.
    if (!same_nodes(side.bit_nodes, side.num_bits, near_nodes_)) label_near(g, side.bit_nodes, side.num_bits);

    const std::size_t width = near_.width();
    auto record = [&side](std::size_t word, std::uint64_t bits, std::size_t j, std::int32_t distance) {
        for (; bits != 0; bits &= bits - 1) {
            std::int32_t& c = side.cell(64 * word + static_cast<std::size_t>(__builtin_ctzll(bits)), j);
            if (c == kUnknownDistance) c = distance;
        }
    };
    // The other side's rows come from random places of a large graph: the
    // first line of each is asked for up front, the next ones a node ahead.
    const std::int64_t* const other_nodes = side.other_nodes;
    const std::size_t num_other = side.num_other;
    for (std::size_t j = 0; j < num_other; ++j) __builtin_prefetch(g.begin(other_nodes[j]));
    for (std::size_t j = 0; j < num_other; ++j) {
        if (j + 1 < num_other) {
            // Cast to char so that the offsets count bytes: 64 and 128 are 8 and 16 neighbours
            // further on.
            const char* const row = reinterpret_cast<const char*>(g.begin(other_nodes[j + 1]));
            __builtin_prefetch(row + 64);
            __builtin_prefetch(row + 128);
        }
        const std::int64_t q = other_nodes[j];
        const auto label = static_cast<std::size_t>(near_.find(q));
        const ConstBits own = near_.own(label);
        const ConstBits near = near_.near(label);
        // Distances 0, 1 and 2 are recorded in that order, each without the bits of the step
        // before, and a cell already filled is left alone, so the shortest one stands.
        for (std::size_t w = 0; w < width; ++w) {
            record(w, own[w], j, 0);
            record(w, near[w] & ~own[w], j, 1);
        }
        if (radius < 2) continue;
        const ConstBits within_two = two_hops(g, q);
        for (std::size_t w = 0; w < width; ++w) record(w, within_two[w] & ~near[w], j, 2);
    }
}

void BoundedHopDistances::label_side(const GraphCsr& g, const std::int64_t* bits, std::size_t num_bits) {
    if (!same_nodes(bits, num_bits, near_nodes_)) label_near(g, bits, num_bits);
}

// Needs label_side first. The two-hop words may lie in the shared scratch row, which a later call
// overwrites, so use them before asking for another node.
BoundedHopDistances::NearWords BoundedHopDistances::near_words(const GraphCsr& g, std::int64_t q) {
    const auto label = static_cast<std::size_t>(near_.find(q));
    return NearWords{near_.own(label), near_.near(label), two_hops(g, q)};
}

// A bit-side node next to a neighbour of q is within two hops of q, so the near words of q's
// neighbours are ORed together. The result also holds closer nodes, even q itself if it has a bit
// and a neighbour; callers mask those out.
ConstBits BoundedHopDistances::two_hops(const GraphCsr& g, std::int64_t q) {
    bool remember = false;
    std::size_t memo = 0;
    if (g.degree(q) >= kMemoDegree) {
        // insert tells whether q is new. A known q returns its stored words; a new one is computed
        // below and appended.
        memo = static_cast<std::size_t>(near_memo_index_.insert(q, remember));
        if (!remember) return std::as_const(near_memo_)[memo];
    }
    const Bits found = found_[0];
    const std::size_t width = found.width();
    for (std::size_t w = 0; w < width; ++w) found[w] = 0;
    const std::int64_t* const first = g.begin(q);
    const std::int64_t* const last = g.end(q);
    const std::size_t num_labels = near_.size();
    // With 5 labels, a q of more than 80 neighbours takes this branch: 4 binary searches instead
    // of a walk over them all. Label 0 is left out.
    if (static_cast<double>(last - first) > kScanRatio * static_cast<double>(num_labels)) {
        for (std::size_t label = 1; label < num_labels; ++label) {
            if (std::binary_search(first, last, near_.node(label))) near_.or_near(label, found);
        }
    } else if (width == 1) {
        // One word: the dense labels themselves, no list to walk.
        const std::int32_t* const label_of = near_.labels_by_node();
        std::uint64_t word = 0;
        for (const std::int64_t* p = first; p != last; ++p) {
            word |= near_.near_word(static_cast<std::size_t>(label_of[*p]));
        }
        found[0] = word;
    } else {
        const std::int32_t* const label_of = near_.labels_by_node();
        for (const std::int64_t* p = first; p != last; ++p) near_.or_near(static_cast<std::size_t>(label_of[*p]), found);
    }
    if (!remember) return std::as_const(found_)[0];
    // Index and rows are cleared together and grow by one together, so the new row's number must
    // equal the one insert gave.
    const std::size_t row = near_memo_.append(std::as_const(found_)[0]);
    QUENNET_EXPECT(row == memo);
    return std::as_const(near_memo_)[row];
}

void BoundedHopDistances::resolve(const GraphCsr& g, const std::int64_t* rows, std::size_t num_rows,
                                  const std::int64_t* cols, std::size_t num_cols, std::int64_t radius,
                                  std::int32_t* table) {
    if (num_rows == 0 || num_cols == 0 || radius < 0) return;
    if (radius <= 2) {
        resolve_near(g, rows, num_rows, cols, num_cols, radius, table);
        return;
    }
    const double row_degrees = degree_sum(g, rows, num_rows);
    const double col_degrees = degree_sum(g, cols, num_cols);
    // The bit side spreads its bits radius - 1 levels, the other side scans
    // its neighbours once per chunk of 64 bits; counted for radius 2.
    const double spread = radius >= 2 ? 1.0 : 0.0;
    // One pass over the bit side's neighbours plus one pass over the other side's per chunk. With
    // 100 rows and 10 columns, all of degree 10, bits on rows cost 1000 + 2 * 100 = 1200 and bits
    // on columns 100 + 1 * 1000 = 1100, so the columns get them.
    const double bits_on_rows = spread * row_degrees + chunks(num_rows) * col_degrees;
    const double bits_on_cols = spread * col_degrees + chunks(num_cols) * row_degrees;
    const Sides side = Sides::of(rows, num_rows, cols, num_cols, table, bits_on_rows <= bits_on_cols);
    // 130 bit-side nodes make chunks at 0, 64 and 128, the last with 2 bits. Chunks share the
    // object's labels and frontiers, so each must finish before the next is built.
    for (std::size_t base = 0; base < side.num_bits; base += 64) {
        Chunk chunk(*this, g, side, base);
        chunk.search(radius);
    }
}

}  // namespace quennet
