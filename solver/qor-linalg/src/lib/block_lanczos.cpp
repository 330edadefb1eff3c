#include "qor_linalg/block_lanczos.hpp"

#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"
#include "eigen_steps.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

namespace qor_linalg {

namespace {

using Block = std::vector<std::vector<double>>;

// Rows of a chunk: the inner products are sums of per-chunk sums added in
// chunk order, and each chunk's rows are updated and then read while they are
// still in the cache.
constexpr std::size_t kChunkRows = 1024;

using detail::chunk_dot;
using detail::chunk_dot4;
using detail::take_out4;
using detail::take_out4x4;

std::size_t n_chunks(std::size_t n) { return std::max<std::size_t>(1, (n + kChunkRows - 1) / kChunkRows); }

// Inner products a[i] . b[j] summed chunk by chunk (only j >= i, mirrored, where `upper`).
class Cross {
public:
    Cross(const Block* a, const Block* b, std::size_t chunks, bool upper)
        : a_(a), b_(b), upper_(upper), na_(a ? a->size() : 0), nb_(b ? b->size() : 0),
          sums_(chunks * na_ * nb_, 0.0) {}
    // The chunk k's terms, rows [e0, e1).
    void add(std::size_t k, std::size_t e0, std::size_t e1) {
        double* out = sums_.data() + k * na_ * nb_;
        const double* b4[4];
        for (std::size_t i = 0; i < na_; ++i) {
            std::size_t j = upper_ ? i : 0;
            // Four at a time (the same sums, a's row read once); a short row
            // of the upper triangle from column nb - 4, its entries left of
            // the diagonal computed too and never read.
            if (upper_ && nb_ >= 4 && nb_ - j < 4 && nb_ - j > 1) j = nb_ - 4;
            for (; j + 4 <= nb_; j += 4) {
                for (std::size_t q = 0; q < 4; ++q) b4[q] = (*b_)[j + q].data();
                double d[4];
                chunk_dot4((*a_)[i].data(), b4, e0, e1, d);
                for (std::size_t q = 0; q < 4; ++q) out[i * nb_ + j + q] = d[q];
            }
            for (; j < nb_; ++j) out[i * nb_ + j] = chunk_dot((*a_)[i].data(), (*b_)[j].data(), e0, e1);
        }
    }
    DenseMatrix sums() const {
        const std::size_t chunks = na_ * nb_ == 0 ? 0 : sums_.size() / (na_ * nb_);
        DenseMatrix m(na_, std::vector<double>(nb_, 0.0));
        for (std::size_t i = 0; i < na_; ++i)
            for (std::size_t j = upper_ ? i : 0; j < nb_; ++j) {
                double s = -0.0;
                for (std::size_t k = 0; k < chunks; ++k) s += sums_[k * na_ * nb_ + i * nb_ + j];
                m[i][j] = s;
                if (upper_) m[j][i] = s;
            }
        return m;
    }

private:
    const Block* a_;
    const Block* b_;
    bool upper_;
    std::size_t na_, nb_;
    std::vector<double> sums_;
};

// f(k, e0, e1) for every chunk k of n rows, the chunks spread over the workers.
template <class F>
void for_chunks(std::size_t n, F&& f) {
    par::par_map_ranges<int>(par::ranges(n_chunks(n), par::n_threads()), [&](par::Range r) {
        for (std::size_t k = r.first; k < r.second; ++k) f(k, k * kChunkRows, std::min(n, (k + 1) * kChunkRows));
        return 0;
    });
}

// Rows [e0, e1) of z[j] -= sum over i of c[i][j] basis[i], and of kz with the K images of the basis.
void take_out(const Block& basis, const Block& k_basis, const DenseMatrix& c, Block& z, Block& kz, std::size_t e0,
              std::size_t e1) {
    // Four columns of z at once, basis vector by basis vector (each read
    // once), where all four coefficients are nonzero, four basis vectors at
    // a time where all sixteen are: each entry gets the same terms in the
    // same order as column by column.
    if (z.size() == 4) {
        double* z0 = z[0].data();
        double* z1 = z[1].data();
        double* z2 = z[2].data();
        double* z3 = z[3].data();
        double* k0 = kz[0].data();
        double* k1 = kz[1].data();
        double* k2 = kz[2].data();
        double* k3 = kz[3].data();
        for (std::size_t i = 0; i < basis.size(); ++i) {
            // Four basis vectors at once where all their coefficients are nonzero.
            if (i + 4 <= basis.size()) {
                double f[4][4];
                bool full = true;
                for (std::size_t g = 0; g < 4; ++g)
                    for (std::size_t j = 0; j < 4; ++j) {
                        f[g][j] = c[i + g][j];
                        full = full && f[g][j] != 0.0;
                    }
                if (full) {
                    const double* q[4] = {basis[i].data(), basis[i + 1].data(), basis[i + 2].data(),
                                          basis[i + 3].data()};
                    const double* kq[4] = {k_basis[i].data(), k_basis[i + 1].data(), k_basis[i + 2].data(),
                                           k_basis[i + 3].data()};
                    take_out4x4(z0, z1, z2, z3, q, f, e0, e1);
                    take_out4x4(k0, k1, k2, k3, kq, f, e0, e1);
                    i += 3;
                    continue;
                }
            }
            const double f0 = c[i][0], f1 = c[i][1], f2 = c[i][2], f3 = c[i][3];
            const double* qi = basis[i].data();
            const double* kqi = k_basis[i].data();
            if (f0 != 0.0 && f1 != 0.0 && f2 != 0.0 && f3 != 0.0) {
                take_out4(z0, z1, z2, z3, qi, f0, f1, f2, f3, e0, e1);
                take_out4(k0, k1, k2, k3, kqi, f0, f1, f2, f3, e0, e1);
                continue;
            }
            for (std::size_t j = 0; j < 4; ++j) {
                const double f = c[i][j];
                if (f == 0.0) continue;
                double* zj = z[j].data();
                double* kzj = kz[j].data();
                for (std::size_t e = e0; e < e1; ++e) zj[e] -= f * qi[e];
                for (std::size_t e = e0; e < e1; ++e) kzj[e] -= f * kqi[e];
            }
        }
        return;
    }
    for (std::size_t j = 0; j < z.size(); ++j) {
        double* zj = z[j].data();
        double* kzj = kz[j].data();
        for (std::size_t i = 0; i < basis.size(); ++i) {
            const double f = c[i][j];
            if (f == 0.0) continue;
            const double* qi = basis[i].data();
            const double* kqi = k_basis[i].data();
            for (std::size_t e = e0; e < e1; ++e) zj[e] -= f * qi[e];
            for (std::size_t e = e0; e < e1; ++e) kzj[e] -= f * kqi[e];
        }
    }
}

// Rows [e0, e1) of x <- x L^-T, L lower triangular: column j = (x_j - sum_{m<j} L[j][m] new x_m) / L[j][j].
void times_inverse_transpose(const DenseMatrix& l, Block& x, std::size_t e0, std::size_t e1) {
    for (std::size_t j = 0; j < x.size(); ++j) {
        double* xj = x[j].data();
        for (std::size_t m = 0; m < j; ++m) {
            const double f = l[j][m];
            if (f == 0.0) continue;
            const double* xm = x[m].data();
            for (std::size_t e = e0; e < e1; ++e) xj[e] -= f * xm[e];
        }
        const double d = l[j][j];
        for (std::size_t e = e0; e < e1; ++e) xj[e] /= d;
    }
}

// Relative size below which a column's K norm left after the basis is taken out counts as nothing.
constexpr double kDependent = 1e-20;

Block checked(Block b, std::size_t cols, std::size_t n, const char* what) {
    QOR_CHECK(b.size() == cols, std::string("the block ") + what + " must return one vector per column");
    for (const auto& v : b)
        QOR_CHECK(v.size() == n, std::string("lengths must be equal: the block ") + what + " returned " +
                                     std::to_string(v.size()) + " values for " + std::to_string(n) + " unknowns");
    return b;
}

}  // namespace

EigenResult block_lanczos(std::size_t n, std::size_t p, std::size_t block, std::size_t max_basis,
                          const EigenBlockSolve& block_product, const EigenBlockSolve& block_solve,
                          double tolerance, std::size_t max_steps) {
    EigenResult result;
    const std::size_t q = std::min(n, std::max(2 * p, p + 8));
    if (p == 0 || block == 0 || n == 0) return result;
    Block basis, k_basis;  // Q and K Q
    // The right-hand sides of the next step: B times the newest block (the start block first).
    Block rhs = checked(block_product(subspace_start_vectors(n, block)), block, n, "product");
    DenseMatrix h;  // Q^T B Q
    std::vector<double> previous;
    for (std::size_t step = 1; step <= max_steps; ++step) {
        qor::poll_interrupt();
        if (basis.size() + block > max_basis || basis.size() + block > n) break;
        Block z = checked(block_solve(rhs), block, n, "solve");
        Block kz = std::move(rhs);
        const std::size_t chunks = n_chunks(n), m0 = basis.size();
        // The earlier blocks out, twice: the first time with the newest block's column of
        // H (Q^T K K^-1 B Q_last = Q^T B Q_last), the second with the products left, which
        // each chunk forms right after its rows are updated; the lengths before, for the
        // test of dependence.
        DenseMatrix first(m0, std::vector<double>(block, 0.0));
        for (std::size_t i = 0; i < m0; ++i)
            for (std::size_t j = 0; j < block; ++j) first[i][j] = h[i][m0 - block + j];
        Cross lengths(&z, &kz, chunks, true), left(&k_basis, &z, chunks, false);
        for_chunks(n, [&](std::size_t k, std::size_t e0, std::size_t e1) {
            lengths.add(k, e0, e1);
            if (m0 == 0) return;
            take_out(basis, k_basis, first, z, kz, e0, e1);
            left.add(k, e0, e1);
        });
        std::vector<double> before(block);
        {
            const DenseMatrix g = lengths.sums();
            for (std::size_t j = 0; j < block; ++j) before[j] = g[j][j];
        }
        const DenseMatrix second = left.sums();
        Cross gram(&z, &kz, chunks, true);
        for_chunks(n, [&](std::size_t k, std::size_t e0, std::size_t e1) {
            if (m0 > 0) take_out(basis, k_basis, second, z, kz, e0, e1);
            gram.add(k, e0, e1);
        });
        // The block's own columns K-orthonormal: Cholesky QR, twice.
        bool dependent = false;
        DenseMatrix g = gram.sums();
        for (std::size_t j = 0; j < block; ++j)
            if (!(g[j][j] > kDependent * before[j])) dependent = true;
        for (int pass = 0; pass < 2 && !dependent; ++pass) {
            const std::optional<DenseMatrix> l = cholesky(g);
            if (!l) {
                dependent = true;
                break;
            }
            Cross again(&z, &kz, chunks, true);
            for_chunks(n, [&](std::size_t k, std::size_t e0, std::size_t e1) {
                times_inverse_transpose(*l, z, e0, e1);
                times_inverse_transpose(*l, kz, e0, e1);
                if (pass == 0) again.add(k, e0, e1);
            });
            if (pass == 0) g = again.sums();
        }
        if (dependent) break;
        rhs = checked(block_product(z), block, n, "product");
        // The new columns of H: every basis block against B times the new one.
        const std::size_t m = m0 + block;
        for (std::size_t j = 0; j < block; ++j) {
            basis.push_back(std::move(z[j]));
            k_basis.push_back(std::move(kz[j]));
        }
        Cross products(&basis, &rhs, chunks, false);
        for_chunks(n, [&](std::size_t k, std::size_t e0, std::size_t e1) { products.add(k, e0, e1); });
        const DenseMatrix hc = products.sums();
        h.resize(m);
        for (auto& row : h) row.resize(m, 0.0);
        for (std::size_t j = 0; j < block; ++j) {
            for (std::size_t i = 0; i < m0; ++i) h[i][m0 + j] = h[m0 + j][i] = hc[i][j];
            for (std::size_t i = m0; i <= m0 + j; ++i) {
                // the new block against itself: the mean of its two products, exactly symmetric
                const double v = i == m0 + j ? hc[i][j] : 0.5 * (hc[i][j] + hc[m0 + j][i - m0]);
                h[i][m0 + j] = h[m0 + j][i] = v;
            }
        }
        SymmetricEigen eig = symmetric_eigen(h);
        const std::vector<std::size_t> order = detail::descending_order(eig.values);
        std::vector<double> mu(std::min(m, p));
        for (std::size_t r = 0; r < mu.size(); ++r) mu[r] = eig.values[order[r]];
        bool converged = false;
        if (m >= q && previous.size() == p && mu.size() == p) {
            std::size_t passed = 0;
            while (passed < p && std::abs(mu[passed] - previous[passed]) <= tolerance * std::abs(mu[passed])) ++passed;
            converged = passed == p;
        }
        previous = mu;
        result.iterations = step;
        if (!converged && step < max_steps) continue;
        // The Ritz vectors X = Q U of the first p values.
        result.eigenvalues = mu;
        result.eigenvectors.assign(mu.size(), std::vector<double>(n, 0.0));
        for_chunks(n, [&](std::size_t, std::size_t e0, std::size_t e1) {
            for (std::size_t r = 0; r < mu.size(); ++r) {
                double* x = result.eigenvectors[r].data();
                for (std::size_t i = 0; i < m; ++i) {
                    const double c = eig.vectors[i][order[r]];
                    if (c == 0.0) continue;
                    const double* qi = basis[i].data();
                    for (std::size_t e = e0; e < e1; ++e) x[e] += c * qi[e];
                }
            }
        });
        result.converged = converged;
        return result;
    }
    result.converged = false;
    result.eigenvalues.clear();
    result.eigenvectors.clear();
    return result;
}

}  // namespace qor_linalg
