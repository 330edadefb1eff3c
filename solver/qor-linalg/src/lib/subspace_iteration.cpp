/*
 * Finds the largest eigenvalues mu of B x = mu K x, where the caller supplies B as a product
 * callback and the inverse of K as a solve callback. Each round applies the solve to B X, projects
 * both matrices onto the resulting block Z, solves that small dense problem and recombines Z into
 * the next X. The public entry points differ only in whether products and solves go vector by
 * vector or as whole blocks; all run the same loop. B X is carried along with X, so a round needs
 * one block of solves and one of products.
 */
#include "qor_linalg/subspace_iteration.hpp"

#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"
#include "eigen_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

namespace qor_linalg {

// A xorshift generator with a fixed seed fills the block, so equal n and q give identical start
// vectors and runs can be repeated. The seed must not be zero, because xorshift never leaves the
// zero state.
std::vector<std::vector<double>> subspace_start_vectors(std::size_t n, std::size_t q) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<std::vector<double>> x(q, std::vector<double>(n));
    for (auto& vec : x) {
        for (double& value : vec) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // The top 53 bits scaled by 2^-53 lie in [0, 1), so the values lie in [-0.5, 0.5) and
            // take both signs.
            value = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
        }
    }
    return x;
}

namespace {

using detail::chunk_dot;

// kr[i][j] = a[i] . b[j] and br[i][j] = a[i] . c[j] for j >= i (mirrored): in
// one pass from -0.0 below tuning::kDotMinTerms terms, else chunks of
// tuning::kDotTermsPerPart (each summed by chunk_dot) added in chunk order
// from -0.0. The chunks run on the workers, so one parallel loop serves every
// pair, and the sums do not depend on the number of workers.
void gram_pairs(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b,
                const std::vector<std::vector<double>>& c, std::size_t n, DenseMatrix& kr, DenseMatrix& br) {
    const std::size_t q = a.size();
    // Pairs with j >= i: q = 3 gives 6.
    const std::size_t pairs = q * (q + 1) / 2;
    if (n < tuning::kDotMinTerms) {
        for (std::size_t i = 0; i < q; ++i)
            for (std::size_t j = i; j < q; ++j) {
                // -0.0 is the exact identity of addition: starting from +0.0 would turn a sum of
                // negative zeros into +0.0.
                double s = -0.0, t = -0.0;
                for (std::size_t e = 0; e < n; ++e) s += a[i][e] * b[j][e];
                for (std::size_t e = 0; e < n; ++e) t += a[i][e] * c[j][e];
                kr[i][j] = kr[j][i] = s;
                br[i][j] = br[j][i] = t;
            }
        return;
    }
    const std::size_t chunk = tuning::kDotTermsPerPart;
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    // Chunk k owns the 2 * pairs slots from k * 2 * pairs on, holding the kr and br terms of each
    // pair side by side. Workers therefore write disjoint slots and need no lock.
    std::vector<double> sums(n_chunks * 2 * pairs);
    par::par_map_ranges<int>(par::ranges(n_chunks, par::n_threads()), [&](par::Range r) {
        for (std::size_t k = r.first; k < r.second; ++k) {
            const std::size_t e0 = k * chunk, e1 = std::min(n, e0 + chunk);
            double* out = sums.data() + k * 2 * pairs;
            for (std::size_t i = 0; i < q; ++i)
                for (std::size_t j = i; j < q; ++j) {
                    *out++ = chunk_dot(a[i].data(), b[j].data(), e0, e1);
                    *out++ = chunk_dot(a[i].data(), c[j].data(), e0, e1);
                }
        }
        return 0;
    });
    // idx walks the pairs in the same i, j order as the workers filled them; changing one loop
    // means changing the other.
    std::size_t idx = 0;
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = i; j < q; ++j, idx += 2) {
            double s = -0.0, t = -0.0;
            for (std::size_t k = 0; k < n_chunks; ++k) {
                s += sums[k * 2 * pairs + idx];
                t += sums[k * 2 * pairs + idx + 1];
            }
            kr[i][j] = kr[j][i] = s;
            br[i][j] = br[j][i] = t;
        }
}

EigenResult result_of(const std::vector<double>& mu, const std::vector<std::vector<double>>& x, std::size_t p,
                      std::size_t iterations, bool converged) {
    EigenResult r;
    r.eigenvalues.assign(mu.begin(), mu.begin() + static_cast<std::ptrdiff_t>(p));
    r.eigenvectors.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(p));
    r.iterations = iterations;
    r.converged = converged;
    return r;
}

// The iteration with one solve per vector (solve) or the block solve.
EigenResult run_iteration(std::size_t n, std::size_t p, const EigenProduct& product,
                          const EigenBlockSolve& block_solve, double tolerance, std::size_t max_iter,
                          const EigenSolve* solve, const EigenBlockSolve* block_product = nullptr) {
    // The block carries more vectors than asked for, since extra directions speed up convergence
    // of the wanted ones, but never more than n. For p = 3 it has 11, for p = 10 it has 20, and
    // with n = 5 and p = 3 it has 5.
    const std::size_t q = std::min(n, std::max(2 * p, p + 8));
    // Only q pairs exist when p > n.
    const std::size_t pairs = std::min(p, q);
    std::vector<std::vector<double>> x = subspace_start_vectors(n, q);
    std::vector<std::vector<double>> z(q, std::vector<double>(n, 0.0));
    std::vector<double> mu_prev(q, 0.0);
    // Without iterations the result is zero eigenvalues with the raw start vectors, marked as not
    // converged.
    if (max_iter == 0) return result_of(mu_prev, x, pairs, 0, false);

    // Lengths are checked here because gram_pairs and the tile loop read n entries of every column
    // through raw pointers or unchecked indices.
    auto checked = [n](std::vector<double> v, const char* what) {
        QOR_CHECK(v.size() == n, std::string("lengths must be equal: the ") + what + " callback returned " +
                                     std::to_string(v.size()) + " values for " + std::to_string(n) + " unknowns");
        return v;
    };
    std::vector<std::vector<double>> w(q), v(q);
    // B applied to every column of a block: at once where the caller gives a block product.
    auto products = [&](const std::vector<std::vector<double>>& in, std::vector<std::vector<double>>& out) {
        if (block_product == nullptr) {
            for (std::size_t j = 0; j < q; ++j) out[j] = checked(product(in[j]), "product");
            return;
        }
        out = (*block_product)(in);
        QOR_CHECK(out.size() == q, "the block product must return one vector per column");
        for (std::size_t j = 0; j < q; ++j) out[j] = checked(std::move(out[j]), "product");
    };
    DenseMatrix kr(q, std::vector<double>(q)), br(q, std::vector<double>(q));
    // The next X and B X are formed in these, kept from one iteration to the next.
    std::vector<std::vector<double>> x_new(q, std::vector<double>(n)), w_new(q, std::vector<double>(n));
    for (std::size_t k = 1;; ++k) {
        qor::poll_interrupt();
        // Only the first round computes B X directly; later rounds get w from the recombination of
        // V below.
        if (k == 1) products(x, w);
        if (solve != nullptr) {
            // The previous z[j] goes in as the second argument, which is all zeros in the first
            // round.
            for (std::size_t j = 0; j < q; ++j) z[j] = checked((*solve)(w[j], z[j]), "solve");
        } else {
            z = block_solve(w);
            QOR_CHECK(z.size() == q, "the block solve must return one vector per right-hand side");
            for (std::size_t j = 0; j < q; ++j) z[j] = checked(std::move(z[j]), "solve");
        }
        products(z, v);
        // With Z = K^-1 W, the products Z'W equal Z'KZ, so the projection of K needs no product
        // with K itself. Mirroring one triangle relies on K and B being symmetric.
        gram_pairs(z, w, v, n, kr, br);
        auto l = cholesky(kr);
        // When the projected K has no Cholesky factor, as with dependent columns in Z, the last
        // completed round's mu and X are returned; in round 1 these are zeros and the start
        // vectors.
        if (!l) return result_of(mu_prev, x, pairs, k, false);

        // Forward substitution on each unit column c. Rows must run downwards, since row r uses
        // the entries of rows above it; entries above the diagonal come out zero.
        DenseMatrix linv(q, std::vector<double>(q, 0.0));
        for (std::size_t c = 0; c < q; ++c) {
            for (std::size_t r = 0; r < q; ++r) {
                double s = r == c ? 1.0 : 0.0;
                for (std::size_t m = 0; m < r; ++m) s -= (*l)[r][m] * linv[m][c];
                linv[r][c] = s / (*l)[r][r];
            }
        }
        // C = (L^-1 B_r) L^-T
        DenseMatrix t(q, std::vector<double>(q, 0.0)), cmat(q, std::vector<double>(q, 0.0));
        for (std::size_t i = 0; i < q; ++i)
            for (std::size_t j = 0; j < q; ++j) {
                double s = 0.0;
                for (std::size_t m = 0; m < q; ++m) s += linv[i][m] * br[m][j];
                t[i][j] = s;
            }
        for (std::size_t i = 0; i < q; ++i)
            for (std::size_t j = 0; j < q; ++j) {
                double s = 0.0;
                for (std::size_t m = 0; m < q; ++m) s += t[i][m] * linv[j][m];
                cmat[i][j] = s;
            }
        // Substituting c = L^-T u turns the pair (B_r, K_r) into an ordinary symmetric problem for
        // C with the same eigenvalues.
        SymmetricEigen eig = symmetric_eigen(std::move(cmat));

        // The leading entries must be the largest mu, because the convergence test and result_of
        // look only at the first ones.
        const std::vector<std::size_t> order = detail::descending_order(eig.values);

        // The next X = Z C and its product B X = V C, with the same coefficients.
        std::vector<double> mu(q);
        DenseMatrix coef(q, std::vector<double>(q));
        for (std::size_t r = 0; r < q; ++r) {
            const std::size_t i = order[r];
            // c = L^-T u: (L^-T)[m][s] = (L^-1)[s][m]
            for (std::size_t m = 0; m < q; ++m) {
                double s = 0.0;
                for (std::size_t s_idx = 0; s_idx < q; ++s_idx) s += linv[s_idx][m] * eig.vectors[s_idx][i];
                coef[r][m] = s;
            }
            mu[r] = eig.values[i];
        }
        // Rows split over the workers, each worker's rows in tiles whose rows of Z and V
        // stay in its cache while every column of the tile is formed; each entry sums its
        // terms in m order.
        constexpr std::size_t kTileRows = 512;
        // Work is dealt in blocks of 4096 rows: n = 10000 gives 3 blocks, the last ending at row
        // 10000 rather than 12288. Ranges do not overlap, so workers write separate rows of x_new
        // and w_new.
        par::par_map_ranges<int>(par::ranges((n + 4095) / 4096, par::n_threads()), [&](par::Range rg) {
            const std::size_t f0 = rg.first * 4096, f1 = std::min(n, rg.second * 4096);
            for (std::size_t e0 = f0; e0 < f1; e0 += kTileRows) {
                const std::size_t e1 = std::min(f1, e0 + kTileRows);
                for (std::size_t r = 0; r < q; ++r) {
                    double* xr = x_new[r].data();
                    double* wr = w_new[r].data();
                    // These buffers still hold an older iterate after the swaps below, so each
                    // tile is cleared before terms are added.
                    std::fill(xr + e0, xr + e1, 0.0);
                    std::fill(wr + e0, wr + e1, 0.0);
                    for (std::size_t m = 0; m < q; ++m) {
                        const double c = coef[r][m];
                        if (c == 0.0) continue;
                        const double* zm = z[m].data();
                        const double* vm = v[m].data();
                        for (std::size_t e = e0; e < e1; ++e) xr[e] += c * zm[e];
                        for (std::size_t e = e0; e < e1; ++e) wr[e] += c * vm[e];
                    }
                }
            }
            return 0;
        });

        // Counts leading eigenvalues whose change is within tolerance relative to the new value,
        // stopping at the first that is not: with tolerance 1e-6 and mu = 2, a change up to 2e-6
        // passes.
        std::size_t passed = 0;
        while (passed < pairs && std::abs(mu[passed] - mu_prev[passed]) <= tolerance * std::abs(mu[passed])) ++passed;
        mu_prev = std::move(mu);
        // The swaps come before both returns so that the vectors handed back belong to the mu just
        // stored; the old storage becomes the next round's scratch.
        std::swap(x, x_new);
        std::swap(w, w_new);
        // Round 1 compares against the zeros in mu_prev rather than a real estimate, so it cannot
        // count as convergence.
        if (passed == pairs && k >= 2) return result_of(mu_prev, x, pairs, k, true);
        if (k >= max_iter) return result_of(mu_prev, x, pairs, k, false);
    }
}

}  // namespace

EigenResult subspace_iteration(std::size_t n, std::size_t p, const EigenProduct& product, const EigenSolve& solve,
                               double tolerance, std::size_t max_iter) {
    // The empty block solve is never called, because a non-null solve selects the per-vector
    // branch.
    return run_iteration(n, p, product, EigenBlockSolve{}, tolerance, max_iter, &solve);
}

EigenResult subspace_iteration(std::size_t n, std::size_t p, const EigenProduct& product,
                               const EigenBlockSolve& block_solve, double tolerance, std::size_t max_iter) {
    return run_iteration(n, p, product, block_solve, tolerance, max_iter, nullptr);
}

EigenResult subspace_iteration_blocks(std::size_t n, std::size_t p, const EigenBlockSolve& block_product,
                                      const EigenBlockSolve& block_solve, double tolerance, std::size_t max_iter) {
    // The empty product is never called, because the block product takes its place in every round.
    return run_iteration(n, p, EigenProduct{}, block_solve, tolerance, max_iter, nullptr, &block_product);
}

}  // namespace qor_linalg
