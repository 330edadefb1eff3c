// A small dense matrix in one contiguous row-major buffer, for the element
// kernels. `assign` reshapes and fills it and keeps the buffer's capacity, so
// a matrix held in a per-thread workspace stops allocating after the first
// cell.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qor_mech {

class SmallMatrix {
public:
    SmallMatrix() = default;
    SmallMatrix(std::size_t rows, std::size_t cols, double value = 0.0) { assign(rows, cols, value); }

    void assign(std::size_t rows, std::size_t cols, double value = 0.0) {
        rows_ = rows;
        cols_ = cols;
        v_.assign(rows * cols, value);
    }
    // rows x cols with unspecified entries, for a caller that writes every one.
    void reshape(std::size_t rows, std::size_t cols) {
        rows_ = rows;
        cols_ = cols;
        v_.resize(rows * cols);
    }
    void fill(double value) { std::fill(v_.begin(), v_.end(), value); }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    double* row(std::size_t i) { return v_.data() + i * cols_; }
    const double* row(std::size_t i) const { return v_.data() + i * cols_; }
    double& operator()(std::size_t i, std::size_t j) { return v_[i * cols_ + j]; }
    double operator()(std::size_t i, std::size_t j) const { return v_[i * cols_ + j]; }
    double* data() { return v_.data(); }
    const double* data() const { return v_.data(); }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<double> v_;
};

}  // namespace qor_mech
