#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <new>

namespace quennet {

// An edge that could not get the memory its computation needed. pybind11
// turns a std::bad_alloc into a MemoryError with its what(): this one names
// the edge and its ends' degrees, rather than a bare "std::bad_alloc" that
// leaves the caller to guess which of millions. The message lives in the
// object, so building it allocates nothing when memory has run out.
class EdgeOutOfMemory : public std::bad_alloc {
public:
    EdgeOutOfMemory(std::int64_t x, std::int64_t y, std::int64_t degree_x, std::int64_t degree_y) {
        std::snprintf(message_, sizeof message_,
                      "not enough memory for the edge (%" PRId64 ", %" PRId64 "), between nodes of %" PRId64
                      " and %" PRId64 " neighbours",
                      x, y, degree_x, degree_y);
    }
    const char* what() const noexcept override { return message_; }

private:
    char message_[160];
};

}  // namespace quennet
