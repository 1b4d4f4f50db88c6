// Raw, unchecked views of the caller's arrays.
//
// Workers read inputs and write results through these while the interpreter
// lock is released, so they hold nothing but addresses and extents. Every
// index a worker uses has been proven in range by the input checks before the
// parallel region starts; the views never check.
//
// The binding converts every array argument to a C-contiguous array, so
// element (i, j) of a two-dimensional view is at data + i * cols + j. (Byte
// strides are not used: numpy may report any stride for an axis of length 1
// of a contiguous array, and plain offsets are cheaper in the inner loops.)
#pragma once

#include <cstdint>

namespace quennet {

// One C-contiguous array as the binding layer hands it over. Arrays of any
// dimension count arrive here: the checks reject the wrong ones, so only the
// first two extents are kept. Indexing reads the flat data.
template <class T>
struct ArrayRef {
    const T* data = nullptr;
    int ndim = 0;
    std::int64_t extent[2] = {0, 0};

    T operator[](std::int64_t i) const { return data[i]; }
    std::int64_t size() const { return extent[0]; }
    const T* address(std::int64_t i) const { return data + i; }
};

template <class T>
class View2D {
public:
    View2D() = default;
    explicit View2D(const ArrayRef<T>& a) : data_(a.data), rows_(a.extent[0]), cols_(a.extent[1]) {}

    T operator()(std::int64_t i, std::int64_t j) const { return data_[i * cols_ + j]; }
    // Start of row i, for loops that walk one row.
    const T* row(std::int64_t i) const { return data_ + i * cols_; }
    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }

private:
    const T* data_ = nullptr;
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
};

// A result array: one float64 slot per edge, each written by exactly one worker.
class ResultView {
public:
    ResultView() = default;
    explicit ResultView(double* data) : data_(data) {}

    double& operator[](std::int64_t i) const { return data_[i]; }

private:
    double* data_ = nullptr;
};

}  // namespace quennet
