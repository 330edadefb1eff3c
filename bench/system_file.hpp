// The linear system as the library solves it, written for a reference solver:
// int64 rows, cols, nnz, row_ptr, col_idx, then float64 values and b.
#pragma once

#include "qor_linalg/csr_matrix.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// False (after saying so on stderr) when `path` cannot be written.
inline bool write_system_file(const std::string& path, const qor_linalg::CsrMatrix& k,
                              const std::vector<double>& rhs) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    const std::int64_t hdr[3] = {std::int64_t(k.nrows), std::int64_t(k.ncols), std::int64_t(k.nnz())};
    std::fwrite(hdr, 8, 3, f);
    std::vector<std::int64_t> v(k.row_ptr.begin(), k.row_ptr.end());
    std::fwrite(v.data(), 8, v.size(), f);
    v.assign(k.col_idx.begin(), k.col_idx.end());
    std::fwrite(v.data(), 8, v.size(), f);
    std::fwrite(k.values.data(), 8, k.values.size(), f);
    std::fwrite(rhs.data(), 8, rhs.size(), f);
    return std::fclose(f) == 0;
}
