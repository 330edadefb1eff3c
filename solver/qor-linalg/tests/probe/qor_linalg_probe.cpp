// Test-only driver: runs one solver of qor_linalg on data read from stdin and
// prints the outcome, so that Python tests can compare it with SciPy/NumPy.
//
//   qor-linalg-probe pcg|bicgstab KIND TOL MAXIT   stdin: matrix, b
//   qor-linalg-probe eigen                         stdin: n, n*n values
//   qor-linalg-probe subspace P TOL MAXIT          stdin: matrix K, matrix B
//
// A matrix is "nrows ncols nnz" followed by nnz triples "row col value".
// KIND: none, jacobi, ssor:OMEGA, amg, amg-system:BLOCK, ilu0.
// subspace solves B x = mu K x with K factorised densely (K must be small).
// Output: "key value" lines, then vectors one value per line (%.17g).
#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/dense.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/subspace_iteration.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

using namespace qor_linalg;

namespace {

CsrMatrix read_matrix() {
    std::size_t nrows = 0, ncols = 0, nnz = 0;
    if (!(std::cin >> nrows >> ncols >> nnz)) throw std::runtime_error("bad matrix header");
    auto t = Triplets::with_capacity(nrows, ncols, nnz);
    for (std::size_t k = 0; k < nnz; ++k) {
        std::size_t i = 0, j = 0;
        double v = 0.0;
        if (!(std::cin >> i >> j >> v)) throw std::runtime_error("bad matrix entry");
        t.push(i, j, v);
    }
    return t.to_csr();
}

std::vector<double> read_values(std::size_t n) {
    std::vector<double> v(n);
    for (auto& x : v)
        if (!(std::cin >> x)) throw std::runtime_error("bad vector value");
    return v;
}

PrecondKind parse_kind(const std::string& s) {
    if (s == "none") return PrecondKind::none();
    if (s == "jacobi") return PrecondKind::jacobi();
    if (s == "amg") return PrecondKind::amg_scalar();
    if (s == "ilu0") return PrecondKind::ilu0();
    if (s.rfind("ssor:", 0) == 0) return PrecondKind::ssor(std::stod(s.substr(5)));
    if (s.rfind("amg-system:", 0) == 0) return PrecondKind::amg_system(std::stoul(s.substr(11)));
    throw std::runtime_error("unknown preconditioner " + s);
}

void print_values(const std::vector<double>& v) {
    for (double x : v) std::printf("%.17g\n", x);
}

int run(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if ((cmd == "pcg" || cmd == "bicgstab") && argc == 5) {
        CsrMatrix a = read_matrix();
        std::vector<double> b = read_values(a.nrows), x(a.nrows, 0.0);
        const auto solver = cmd == "pcg" ? &pcg : &bicgstab;
        SolveStats s = solver(a, b, x, std::stod(argv[3]), parse_kind(argv[2]), std::stoul(argv[4]));
        std::printf("iterations %zu\nresidual %.17g\nconverged %d\n", s.iterations, s.residual, s.converged ? 1 : 0);
        print_values(x);
        return 0;
    }
    if (cmd == "eigen" && argc == 2) {
        std::size_t n = 0;
        std::cin >> n;
        DenseMatrix a(n);
        for (auto& row : a) row = read_values(n);
        SymmetricEigen e = symmetric_eigen(a);
        print_values(e.values);
        for (const auto& row : e.vectors) print_values(row);
        return 0;
    }
    if (cmd == "subspace" && argc == 5) {
        CsrMatrix k = read_matrix();
        CsrMatrix b = read_matrix();
        const std::size_t n = k.nrows;
        DenseMatrix kd(n, std::vector<double>(n, 0.0));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t p = k.row_ptr[i]; p < k.row_ptr[i + 1]; ++p) kd[i][k.col_idx[p]] = k.values[p];
        auto l = cholesky(kd);
        if (!l) throw std::runtime_error("K is not positive definite");
        EigenSolve solve = [&](std::span<const double> y, std::span<const double>) {
            std::vector<double> z(y.begin(), y.end());
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t m = 0; m < i; ++m) z[i] -= (*l)[i][m] * z[m];
                z[i] /= (*l)[i][i];
            }
            for (std::size_t i = n; i-- > 0;) {
                for (std::size_t m = i + 1; m < n; ++m) z[i] -= (*l)[m][i] * z[m];
                z[i] /= (*l)[i][i];
            }
            return z;
        };
        EigenProduct product = [&](std::span<const double> x) { return b.matvec(x); };
        EigenResult r = subspace_iteration(n, std::stoul(argv[2]), product, solve, std::stod(argv[3]),
                                           std::stoul(argv[4]));
        std::printf("iterations %zu\nconverged %d\n", r.iterations, r.converged ? 1 : 0);
        print_values(r.eigenvalues);
        for (const auto& v : r.eigenvectors) print_values(v);
        return 0;
    }
    std::fprintf(stderr, "usage: qor-linalg-probe pcg|bicgstab KIND TOL MAXIT | eigen | subspace P TOL MAXIT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor-linalg-probe: %s\n", e.what());
        return 1;
    }
}
