// Test probe: solves A x = b with the sparse Cholesky solver.
//
// Usage: sparse_chol_probe A.mtx b.txt x.txt [workers]
// A: Matrix Market coordinate file (real, symmetric lower triangle or
// general); b: one value per line. Writes x one value per line (%.17g) and
// prints "factor_entries=<k>" on stdout; a matrix that is not positive
// definite prints the solver's text on stderr and exits with 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"

using namespace qor_linalg;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: sparse_chol_probe A.mtx b.txt x.txt [workers]\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string line;
    std::getline(in, line);
    const bool symmetric = line.find("symmetric") != std::string::npos;
    while (std::getline(in, line) && (line.empty() || line[0] == '%')) {
    }
    std::size_t nr = 0, nc = 0, nnz = 0;
    std::istringstream(line) >> nr >> nc >> nnz;
    auto t = Triplets::with_capacity(nr, nc, 2 * nnz);
    for (std::size_t k = 0; k < nnz; ++k) {
        std::size_t i = 0, j = 0;
        double v = 0.0;
        in >> i >> j >> v;
        t.push(i - 1, j - 1, v);
        if (symmetric && i != j) t.push(j - 1, i - 1, v);
    }
    const CsrMatrix a = t.to_csr();
    std::vector<double> b;
    std::ifstream bin(argv[2]);
    for (double v; bin >> v;) b.push_back(v);
    const unsigned workers = argc > 4 ? unsigned(std::strtoul(argv[4], nullptr, 10)) : 1;

    const auto sym = sparse_chol::Symbolic::analyse(a);
    auto res = sparse_chol::SparseCholesky::factor_symbolic(a, sym, workers);
    if (auto* err = std::get_if<std::string>(&res)) {
        std::fprintf(stderr, "%s\n", err->c_str());
        return 1;
    }
    const std::vector<double> x = std::get<sparse_chol::SparseCholesky>(res).solve(b);
    FILE* out = std::fopen(argv[3], "w");
    for (double v : x) std::fprintf(out, "%.17g\n", v);
    std::fclose(out);
    std::printf("factor_entries=%zu\n", sym.factor_entries);
    return 0;
}
