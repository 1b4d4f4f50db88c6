// Raw, unchecked views of the caller's arrays.
//
// Workers read inputs and write results through these while the interpreter
// lock is released, so they hold nothing but addresses, extents and byte
// strides. Every index a worker uses has been proven in range by the input
// checks before the parallel region starts; the views never check.
#pragma once

#include <cstdint>

namespace quennet {

// Shape and address of one array, as handed over by the binding layer.
// Arrays of any dimension count arrive here: the checks reject the wrong ones,
// so only the first two extents and strides are kept.
template <class T>
struct ArrayRef {
    const T* data = nullptr;
    int ndim = 0;
    std::int64_t extent[2] = {0, 0};
    std::int64_t stride[2] = {0, 0};  // bytes
};

template <class T>
class View1D {
public:
    View1D() = default;
    explicit View1D(const ArrayRef<T>& a)
        : data_(reinterpret_cast<const char*>(a.data)), size_(a.extent[0]), stride_(a.stride[0]) {}

    T operator[](std::int64_t i) const {
        return *reinterpret_cast<const T*>(data_ + i * stride_);
    }
    std::int64_t size() const { return size_; }
    const char* address(std::int64_t i) const { return data_ + i * stride_; }

private:
    const char* data_ = nullptr;
    std::int64_t size_ = 0;
    std::int64_t stride_ = 0;
};

template <class T>
class View2D {
public:
    View2D() = default;
    explicit View2D(const ArrayRef<T>& a)
        : data_(reinterpret_cast<const char*>(a.data)),
          rows_(a.extent[0]),
          cols_(a.extent[1]),
          stride0_(a.stride[0]),
          stride1_(a.stride[1]) {}

    T operator()(std::int64_t i, std::int64_t j) const {
        return *reinterpret_cast<const T*>(data_ + i * stride0_ + j * stride1_);
    }
    // Start of row i, for loops that walk one row with column() below.
    const char* row(std::int64_t i) const { return data_ + i * stride0_; }
    T column(const char* row, std::int64_t j) const {
        return *reinterpret_cast<const T*>(row + j * stride1_);
    }
    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    std::int64_t column_stride() const { return stride1_; }

private:
    const char* data_ = nullptr;
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
    std::int64_t stride0_ = 0;
    std::int64_t stride1_ = 0;
};

// A result array: one float64 slot per edge, each written by exactly one worker.
class ResultView {
public:
    ResultView() = default;
    ResultView(double* data, std::int64_t stride) : data_(reinterpret_cast<char*>(data)), stride_(stride) {}

    double& operator[](std::int64_t i) const { return *reinterpret_cast<double*>(data_ + i * stride_); }

private:
    char* data_ = nullptr;
    std::int64_t stride_ = 0;
};

}  // namespace quennet
