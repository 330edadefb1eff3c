// Benchmark driver of the linear algebra (run by bench_linalg.py).
//
//   linalg_bench spmv N REPS TRIAD_LEN   y = A x on the 7-point 3D Poisson N^3
//                                        and a STREAM-style triad, same threads
//   linalg_bench pcg N KIND TOL MAXIT    PCG on 3D Poisson N^3, b = 1, x = 0
//   linalg_bench system FILE TOL REPS    PCG with the scalar smoothed multigrid on a
//                                        system file (bench/system_file.hpp)
//
// KIND: jacobi, ssor, amg. Output: "key value" lines; times are the best of
// the repetitions (spmv) or one run (pcg), in seconds.
#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/preconditioner.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace qor_linalg;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CsrMatrix poisson3d(std::size_t n) {
    const std::size_t m = n * n * n;
    auto columns = [n](std::size_t r, std::vector<std::size_t>& cols) {
        const std::size_t i = r % n, j = (r / n) % n, k = r / (n * n);
        if (k > 0) cols.push_back(r - n * n);
        if (j > 0) cols.push_back(r - n);
        if (i > 0) cols.push_back(r - 1);
        cols.push_back(r);
        if (i + 1 < n) cols.push_back(r + 1);
        if (j + 1 < n) cols.push_back(r + n);
        if (k + 1 < n) cols.push_back(r + n * n);
    };
    CsrMatrix a = CsrMatrix::with_pattern(m, m, columns);
    for (std::size_t r = 0; r < m; ++r)
        for (std::size_t p = a.row_ptr[r]; p < a.row_ptr[r + 1]; ++p) a.values[p] = a.col_idx[p] == r ? 6.0 : -1.0;
    return a;
}

int spmv(std::size_t n, int reps, std::size_t triad_len) {
    const unsigned threads = par::n_threads();
    CsrMatrix a = poisson3d(n);
    std::vector<double> x(a.ncols), y(a.nrows);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0 + static_cast<double>(i % 7);
    a.matvec(x, y);
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < reps; ++r) {
        const double t0 = now();
        a.matvec(x, y);
        best = std::min(best, now() - t0);
    }
    // values + column indices + row pointers + x + y, each touched once
    const double bytes = static_cast<double>(a.nnz()) * (sizeof(double) + sizeof(std::size_t)) +
                         static_cast<double>(a.nrows + 1) * sizeof(std::size_t) +
                         static_cast<double>(a.ncols + a.nrows) * sizeof(double);

    // Triad a = b + s c over the same worker threads, first touch by the workers.
    std::vector<double> ta(triad_len), tb(triad_len), tc(triad_len);
    const std::size_t parts = threads;
    par::par_chunks_mut(std::span<double>(ta), parts, [&](std::size_t first, std::span<double> chunk) {
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            chunk[k] = 0.0;
            tb[first + k] = 1.0;
            tc[first + k] = 2.0;
        }
    });
    const double s = 3.0;
    double triad = std::numeric_limits<double>::infinity();
    for (int r = 0; r < reps + 1; ++r) {
        const double t0 = now();
        par::par_chunks_mut(std::span<double>(ta), parts, [&](std::size_t first, std::span<double> chunk) {
            const double* b = tb.data() + first;
            const double* c = tc.data() + first;
            double* out = chunk.data();
            for (std::size_t k = 0; k < chunk.size(); ++k) out[k] = b[k] + s * c[k];
        });
        if (r > 0) triad = std::min(triad, now() - t0);
    }
    std::printf("threads %u\nrows %zu\nnnz %zu\nspmv_parts %zu\n", threads, a.nrows, a.nnz(),
                CsrMatrix::product_parts(a.nnz(), a.nrows, threads));
    std::printf("spmv_seconds %.6e\nspmv_bytes %.6e\n", best, bytes);
    std::printf("triad_seconds %.6e\ntriad_bytes %.6e\n", triad, 3.0 * sizeof(double) * static_cast<double>(triad_len));
    std::printf("check %.17g\n", y[y.size() / 2] + ta[triad_len / 2]);
    return 0;
}

int run_pcg(std::size_t n, const std::string& kind_name, double tol, std::size_t maxit) {
    PrecondKind kind = kind_name == "amg"    ? PrecondKind::amg_scalar()
                       : kind_name == "ssor" ? PrecondKind::ssor(1.2)
                                             : PrecondKind::jacobi();
    CsrMatrix a = poisson3d(n);
    std::vector<double> b(a.nrows, 1.0), x(a.nrows, 0.0);
    double t0 = now();
    { Preconditioner setup(a, kind); }
    const double setup = now() - t0;
    t0 = now();
    SolveStats s = pcg(a, b, x, tol, kind, maxit);
    const double total = now() - t0;
    // ||b - A x|| / ||b|| of the x returned, after the clock: the answer, not the recurrence's
    std::vector<double> ax(a.nrows);
    a.matvec(x, ax);
    double rr = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < a.nrows; ++i) {
        rr += (b[i] - ax[i]) * (b[i] - ax[i]);
        bb += b[i] * b[i];
    }
    std::printf("threads %u\nrows %zu\nkind %s\n", par::n_threads(), a.nrows, kind_name.c_str());
    std::printf("iterations %zu\nresidual %.6e\nconverged %d\n", s.iterations, s.residual, s.converged ? 1 : 0);
    std::printf("true_residual %.6e\n", std::sqrt(rr / bb));
    std::printf("setup_seconds %.6e\ntotal_seconds %.6e\n", setup, total);
    std::printf("iteration_seconds %.6e\n", (total - setup) / static_cast<double>(std::max<std::size_t>(1, s.iterations)));
    return 0;
}

// The system of write_system_file; false when the file cannot be read.
bool read_system(const std::string& path, CsrMatrix& a, std::vector<double>& b) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::int64_t hdr[3];
    bool ok = std::fread(hdr, 8, 3, f) == 3;
    if (ok) {
        const auto n = static_cast<std::size_t>(hdr[0]), nnz = static_cast<std::size_t>(hdr[2]);
        std::vector<std::int64_t> v(n + 1);
        ok = std::fread(v.data(), 8, v.size(), f) == v.size();
        a.nrows = n;
        a.ncols = static_cast<std::size_t>(hdr[1]);
        a.row_ptr.assign(v.begin(), v.end());
        v.resize(nnz);
        ok = ok && std::fread(v.data(), 8, nnz, f) == nnz;
        a.col_idx.assign(v.begin(), v.end());
        a.values.resize(nnz);
        b.resize(n);
        ok = ok && std::fread(a.values.data(), 8, nnz, f) == nnz && std::fread(b.data(), 8, n, f) == n;
    }
    std::fclose(f);
    return ok;
}

// Set-up and PCG to TOL from x = 0, the best of REPS, and a hash of x's bits
// (equal for any thread count).
int run_system(const std::string& path, double tol, int reps) {
    CsrMatrix a;
    std::vector<double> b;
    if (!read_system(path, a, b)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    double best_setup = std::numeric_limits<double>::infinity(), best_pcg = best_setup;
    SolveStats s{};
    std::uint64_t hash = 0;
    for (int r = 0; r < reps; ++r) {
        std::vector<double> x(a.nrows, 0.0);
        double t0 = now();
        const Preconditioner prec(a, PrecondKind::amg_smoothed());
        const double t1 = now();
        s = pcg_with(a, b, x, tol, prec, 500);
        const double t2 = now();
        best_setup = std::min(best_setup, t1 - t0);
        best_pcg = std::min(best_pcg, t2 - t1);
        hash = 1469598103934665603ull;
        for (double v : x) hash = (hash ^ std::bit_cast<std::uint64_t>(v)) * 1099511628211ull;
    }
    std::printf("threads %u\nrows %zu\niterations %zu\nresidual %.6e\n", par::n_threads(), a.nrows, s.iterations,
                s.residual);
    std::printf("setup_seconds %.6e\npcg_seconds %.6e\nx_hash %016llx\n", best_setup, best_pcg,
                static_cast<unsigned long long>(hash));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "spmv" && argc == 5)
        return spmv(std::stoul(argv[2]), std::stoi(argv[3]), std::stoul(argv[4]));
    if (cmd == "pcg" && argc == 6)
        return run_pcg(std::stoul(argv[2]), argv[3], std::stod(argv[4]), std::stoul(argv[5]));
    if (cmd == "system" && argc == 5) return run_system(argv[2], std::stod(argv[3]), std::stoi(argv[4]));
    std::fprintf(stderr, "usage: linalg_bench spmv N REPS TRIAD_LEN | pcg N KIND TOL MAXIT | system FILE TOL REPS\n");
    return 2;
}
