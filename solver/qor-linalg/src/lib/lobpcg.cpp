#include "qor_linalg/lobpcg.hpp"

#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace qor_linalg {

std::size_t lobpcg_block_size(std::size_t n, std::size_t p) { return std::min(n, p + std::max<std::size_t>(2, p / 4)); }

namespace {

using Vec = std::vector<double>;
using Block = std::vector<Vec>;
using Cols = std::vector<const Vec*>;

constexpr std::size_t kRowBlock = 4096;
// A column keeping less of its B-norm than this through the projection on X
// is (to rounding) in X's span: normalising what is left would amplify noise.
constexpr double kProjectionKeep = 1e-10;
// Directions of the scaled Gram matrix below this share of the largest are dependent.
constexpr double kSvqbDrop = 1e-12;
constexpr double kOrthonormal = 1e-13;
// A second projection pass where a column kept less than this share of its B-norm squared.
constexpr double kReproject = 0.25;

Cols cols(std::initializer_list<const Block*> blocks) {
    Cols c;
    for (const Block* b : blocks)
        for (const Vec& v : *b) c.push_back(&v);
    return c;
}

#pragma GCC diagnostic ignored "-Wpsabi"

// Four running sums of one dot product: lane l holds the terms at e mod 4 == l.
typedef double Lanes __attribute__((vector_size(32)));

inline Lanes load_lanes(const double* p) {
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Terms of a chunk taken per pass over the pairs: the columns' pieces stay in L2.
constexpr std::size_t kGramPiece = 1024;

// g[i][j] = a[i] . b[j] (j >= i only, mirrored, when symmetric): chunks of
// kDotTermsPerPart terms from +0.0 (four running sums) on the workers,
// added in chunk order from -0.0. A chunk is read in pieces, four pairs of
// one a column at a time; each pair's running sums take the same terms in the
// same order as one pass over the chunk would.
DenseMatrix gram(const Cols& a, const Cols& b, std::size_t n, bool symmetric) {
    const std::size_t qa = a.size(), qb = b.size();
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < qa; ++i)
        for (std::size_t j = symmetric ? i : 0; j < qb; ++j) pairs.emplace_back(i, j);
    DenseMatrix g(qa, Vec(qb, 0.0));
    auto put = [&](std::size_t idx, double s) {
        const auto [i, j] = pairs[idx];
        g[i][j] = s;
        if (symmetric) g[j][i] = s;
    };
    const std::size_t chunk = tuning::kDotTermsPerPart;
    static_assert(tuning::kDotTermsPerPart % 4 == 0 && kGramPiece % 4 == 0);
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    const std::size_t np = pairs.size();
    Vec sums(n_chunks * np);
    par::par_map_ranges<int>(par::ranges(n_chunks, par::n_threads()), [&](par::Range r) {
        std::vector<Lanes> acc(np);
        for (std::size_t k = r.first; k < r.second; ++k) {
            const std::size_t e0 = k * chunk, e1 = std::min(n, e0 + chunk);
            const std::size_t e4 = e0 + (e1 - e0) / 4 * 4;  // end of the whole groups of four
            for (Lanes& v : acc) v = Lanes{0.0, 0.0, 0.0, 0.0};
            for (std::size_t p0 = e0; p0 < e4; p0 += kGramPiece) {
                const std::size_t p1 = std::min(e4, p0 + kGramPiece);
                std::size_t idx = 0;
                while (idx < np) {
                    const std::size_t i = pairs[idx].first;
                    const double* x = a[i]->data();
                    if (idx + 4 <= np && pairs[idx + 3].first == i) {
                        const double* __restrict y0 = b[pairs[idx].second]->data();
                        const double* __restrict y1 = b[pairs[idx + 1].second]->data();
                        const double* __restrict y2 = b[pairs[idx + 2].second]->data();
                        const double* __restrict y3 = b[pairs[idx + 3].second]->data();
                        Lanes s0 = acc[idx], s1 = acc[idx + 1], s2 = acc[idx + 2], s3 = acc[idx + 3];
                        for (std::size_t e = p0; e < p1; e += 4) {
                            const Lanes xv = load_lanes(x + e);
                            s0 += xv * load_lanes(y0 + e);
                            s1 += xv * load_lanes(y1 + e);
                            s2 += xv * load_lanes(y2 + e);
                            s3 += xv * load_lanes(y3 + e);
                        }
                        acc[idx] = s0;
                        acc[idx + 1] = s1;
                        acc[idx + 2] = s2;
                        acc[idx + 3] = s3;
                        idx += 4;
                    } else {
                        const double* y = b[pairs[idx].second]->data();
                        Lanes s = acc[idx];
                        for (std::size_t e = p0; e < p1; e += 4) s += load_lanes(x + e) * load_lanes(y + e);
                        acc[idx] = s;
                        ++idx;
                    }
                }
            }
            for (std::size_t idx = 0; idx < np; ++idx) {
                const double* x = a[pairs[idx].first]->data();
                const double* y = b[pairs[idx].second]->data();
                double s0 = acc[idx][0];
                for (std::size_t e = e4; e < e1; ++e) s0 += x[e] * y[e];
                sums[k * np + idx] = (s0 + acc[idx][1]) + (acc[idx][2] + acc[idx][3]);
            }
        }
        return 0;
    });
    for (std::size_t idx = 0; idx < np; ++idx) {
        double s = -0.0;
        for (std::size_t k = 0; k < n_chunks; ++k) s += sums[k * np + idx];
        put(idx, s);
    }
    return g;
}

double dot(const Vec& x, const Vec& y) {
    const Cols a{&x}, b{&y};
    return gram(a, b, x.size(), false)[0][0];
}

// out[r] = sum_k c[k][r] in[k], each entry summed in k order from +0.0 (from
// start[r] when given), by fixed row blocks on the workers.
Block combine(const Cols& in, const DenseMatrix& c, std::size_t n_out, std::size_t n, const Block* start = nullptr) {
    Block out = start != nullptr ? *start : Block(n_out, Vec(n, 0.0));
    par::par_map_ranges<int>(par::ranges((n + kRowBlock - 1) / kRowBlock, par::n_threads()), [&](par::Range rg) {
        const std::size_t e0 = rg.first * kRowBlock, e1 = std::min(n, rg.second * kRowBlock);
        for (std::size_t r = 0; r < n_out; ++r) {
            double* o = out[r].data();
            std::size_t k = 0;
            // Four inputs per pass over the output: the same additions in the same order.
            for (; k + 4 <= in.size(); k += 4) {
                const double c0 = c[k][r], c1 = c[k + 1][r], c2 = c[k + 2][r], c3 = c[k + 3][r];
                const double *v0 = in[k]->data(), *v1 = in[k + 1]->data(), *v2 = in[k + 2]->data(),
                             *v3 = in[k + 3]->data();
                for (std::size_t e = e0; e < e1; ++e) o[e] = o[e] + c0 * v0[e] + c1 * v1[e] + c2 * v2[e] + c3 * v3[e];
            }
            for (; k < in.size(); ++k) {
                const double ck = c[k][r];
                const double* v = in[k]->data();
                for (std::size_t e = e0; e < e1; ++e) o[e] += ck * v[e];
            }
        }
        return 0;
    });
    return out;
}

// y[j] -= sum_i x[i] c[i][j], by fixed row blocks.
void subtract(Block& y, const Block& x, const DenseMatrix& c, std::size_t n) {
    par::par_map_ranges<int>(par::ranges((n + kRowBlock - 1) / kRowBlock, par::n_threads()), [&](par::Range rg) {
        const std::size_t e0 = rg.first * kRowBlock, e1 = std::min(n, rg.second * kRowBlock);
        for (std::size_t j = 0; j < y.size(); ++j) {
            double* o = y[j].data();
            std::size_t i = 0;
            for (; i + 4 <= x.size(); i += 4) {
                const double c0 = c[i][j], c1 = c[i + 1][j], c2 = c[i + 2][j], c3 = c[i + 3][j];
                const double *v0 = x[i].data(), *v1 = x[i + 1].data(), *v2 = x[i + 2].data(), *v3 = x[i + 3].data();
                for (std::size_t e = e0; e < e1; ++e) o[e] = o[e] - c0 * v0[e] - c1 * v1[e] - c2 * v2[e] - c3 * v3[e];
            }
            for (; i < x.size(); ++i) {
                const double cij = c[i][j];
                const double* v = x[i].data();
                for (std::size_t e = e0; e < e1; ++e) o[e] -= cij * v[e];
            }
        }
        return 0;
    });
}

// A block with the products A y and B y carried along.
struct Triple {
    Block y, ay, by;
    std::size_t size() const { return y.size(); }
    // Every block replaced by its combination with c (rows: old columns).
    void transform(const DenseMatrix& c, std::size_t n_out, std::size_t n) {
        y = combine(cols({&y}), c, n_out, n);
        ay = combine(cols({&ay}), c, n_out, n);
        by = combine(cols({&by}), c, n_out, n);
    }
    // Only the listed columns stay.
    void keep(const std::vector<std::size_t>& which) {
        Block a, b, c;
        for (std::size_t j : which) {
            a.push_back(std::move(y[j]));
            b.push_back(std::move(ay[j]));
            c.push_back(std::move(by[j]));
        }
        y = std::move(a);
        ay = std::move(b);
        by = std::move(c);
    }
};

// B-orthonormalises t in place by SVQB; dependent directions are dropped. A
// block whose Gram matrix is within kOrthonormal of the identity stays as it is.
void svqb(Triple& t, std::size_t n) {
    const std::size_t q = t.size();
    if (q == 0) return;
    const DenseMatrix g = gram(cols({&t.y}), cols({&t.by}), n, true);
    double off = 0.0;
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = 0; j < q; ++j) off = std::max(off, std::abs(g[i][j] - (i == j ? 1.0 : 0.0)));
    if (off <= kOrthonormal) return;
    Vec d(q, 0.0);
    for (std::size_t i = 0; i < q; ++i)
        if (g[i][i] > 0.0 && std::isfinite(g[i][i])) d[i] = 1.0 / std::sqrt(g[i][i]);
    DenseMatrix s(q, Vec(q));
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = 0; j < q; ++j) s[i][j] = d[i] * g[i][j] * d[j];
    const SymmetricEigen eig = symmetric_eigen(std::move(s));
    double top = 0.0;
    for (double v : eig.values)
        if (std::isfinite(v)) top = std::max(top, v);
    std::vector<std::size_t> kept;
    for (std::size_t c = 0; c < q; ++c)
        if (std::isfinite(eig.values[c]) && eig.values[c] > kSvqbDrop * top) kept.push_back(c);
    DenseMatrix coef(q, Vec(kept.size()));
    for (std::size_t k = 0; k < q; ++k)
        for (std::size_t c = 0; c < kept.size(); ++c)
            coef[k][c] = d[k] * eig.vectors[k][kept[c]] / std::sqrt(eig.values[kept[c]]);
    t.transform(coef, kept.size(), n);
}

// y made B-orthogonal to the B-orthonormal x by classical Gram-Schmidt, a
// second pass when a column lost more than kReproject of its B-norm squared
// in the first; columns that were (to rounding) in x's span are dropped
// after the first pass.
void project_out(Triple& y, const Triple& x, std::size_t n) {
    if (y.size() == 0) return;
    Vec before(y.size());
    for (std::size_t j = 0; j < y.size(); ++j) before[j] = dot(y.y[j], y.by[j]);
    bool again = true;
    for (int pass = 0; pass < 2 && again; ++pass) {
        const DenseMatrix c = gram(cols({&x.y}), cols({&y.by}), n, false);
        subtract(y.y, x.y, c, n);
        subtract(y.ay, x.ay, c, n);
        subtract(y.by, x.by, c, n);
        if (pass == 0) {
            std::vector<std::size_t> keep;
            again = false;
            for (std::size_t j = 0; j < y.size(); ++j) {
                const double after = dot(y.y[j], y.by[j]);
                if (after > kProjectionKeep * before[j]) keep.push_back(j);
                if (after < kReproject * before[j]) again = true;
            }
            if (keep.size() < y.size()) y.keep(keep);
            if (y.size() == 0) return;
        }
    }
}

// Rayleigh-Ritz on the B-orthonormal basis [x, y]: the m dominant pairs
// (descending, NaN last) as coefficient columns over x's then y's columns.
struct Ritz {
    Vec values;
    DenseMatrix coef;  // (x.size() + y.size()) x m
};

Ritz rayleigh_ritz(const Triple& x, const Triple& y, std::size_t m, std::size_t n) {
    const Cols q = cols({&x.y, &y.y}), aq = cols({&x.ay, &y.ay});
    const SymmetricEigen eig = symmetric_eigen(gram(q, aq, n, true));
    std::vector<std::size_t> order(q.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double va = eig.values[a], vb = eig.values[b];
        if (std::isnan(va)) return false;
        if (std::isnan(vb)) return true;
        return va > vb;
    });
    m = std::min(m, q.size());
    Ritz r;
    r.coef.assign(q.size(), Vec(m));
    for (std::size_t c = 0; c < m; ++c) {
        r.values.push_back(eig.values[order[c]]);
        for (std::size_t k = 0; k < q.size(); ++k) r.coef[k][c] = eig.vectors[k][order[c]];
    }
    return r;
}

EigenResult result_of(const Vec& mu, Block x, std::size_t p, std::size_t iterations, bool converged) {
    EigenResult r;
    p = std::min({p, mu.size(), x.size()});
    r.eigenvalues.assign(mu.begin(), mu.begin() + static_cast<std::ptrdiff_t>(p));
    x.resize(p);
    r.eigenvectors = std::move(x);
    r.iterations = iterations;
    r.converged = converged;
    return r;
}

}  // namespace

EigenResult lobpcg(std::size_t n, std::size_t p, const EigenProduct& a, const EigenProduct& b,
                   const EigenPrecond& precond, std::vector<std::vector<double>> start, double tolerance,
                   std::size_t max_iter) {
    const EigenBlockSolve each = [&](const std::vector<std::vector<double>>& r) {
        std::vector<std::vector<double>> z;
        z.reserve(r.size());
        for (const auto& v : r) z.push_back(precond(v));
        return z;
    };
    return lobpcg(n, p, a, b, each, std::move(start), tolerance, max_iter);
}

namespace {
EigenBlockSolve each_of(const EigenProduct& f) {
    return [&f](const std::vector<std::vector<double>>& x) {
        std::vector<std::vector<double>> y;
        y.reserve(x.size());
        for (const auto& v : x) y.push_back(f(v));
        return y;
    };
}
}  // namespace

EigenResult lobpcg(std::size_t n, std::size_t p, const EigenProduct& a, const EigenProduct& b,
                   const EigenBlockSolve& precond, std::vector<std::vector<double>> start, double tolerance,
                   std::size_t max_iter) {
    return lobpcg(n, p, each_of(a), each_of(b), precond, std::move(start), tolerance, max_iter);
}

EigenResult lobpcg(std::size_t n, std::size_t p, const EigenBlockSolve& a, const EigenBlockSolve& b,
                   const EigenBlockSolve& precond, std::vector<std::vector<double>> start, double tolerance,
                   std::size_t max_iter) {
    QOR_CHECK(start.size() >= p, "LOBPCG needs at least as many start vectors as pairs: " +
                                     std::to_string(start.size()) + " for " + std::to_string(p));
    auto checked = [n](Vec v, const char* what) {
        QOR_CHECK(v.size() == n, std::string("lengths must be equal: the ") + what + " callback returned " +
                                     std::to_string(v.size()) + " values for " + std::to_string(n) + " unknowns");
        return v;
    };
    for (const Vec& v : start) QOR_CHECK(v.size() == n, "LOBPCG: a start vector's length differs from n");
    const std::size_t m = start.size();

    auto products = [&](const EigenBlockSolve& f, const Block& y) {
        Block out = f(y);
        QOR_CHECK(out.size() == y.size(), "a block product must return one vector per column");
        for (Vec& v : out) v = checked(std::move(v), "product");
        return out;
    };
    Triple x;
    x.y = std::move(start);
    x.ay = products(a, x.y);
    x.by = products(b, x.y);
    svqb(x, n);
    svqb(x, n);
    Vec mu;
    {
        const Triple none;
        const Ritz rr = rayleigh_ritz(x, none, m, n);
        x.transform(rr.coef, rr.values.size(), n);
        mu = rr.values;
    }
    if (x.size() < p) return result_of(mu, std::move(x.y), p, 0, false);

    std::vector<char> locked(x.size(), 0);
    Triple pdir;                       // search directions of the previous step
    std::vector<std::size_t> p_cols;   // the column of x each belongs to
    for (std::size_t k = 1; k <= max_iter; ++k) {
        qor::poll_interrupt();
        std::vector<std::size_t> active;
        for (std::size_t j = 0; j < x.size(); ++j)
            if (!locked[j]) active.push_back(j);
        Triple w;
        {
            Block r(active.size(), Vec(n));
            for (std::size_t i = 0; i < active.size(); ++i) {
                const std::size_t j = active[i];
                const double* ax = x.ay[j].data();
                const double* bx = x.by[j].data();
                for (std::size_t e = 0; e < n; ++e) r[i][e] = ax[e] - mu[j] * bx[e];
            }
            w.y = precond(r);
            QOR_CHECK(w.y.size() == active.size(), "the preconditioner must return one vector per residual");
        }
        for (Vec& z : w.y) z = checked(std::move(z), "preconditioner");
        w.ay = products(a, w.y);
        w.by = products(b, w.y);
        for (std::size_t i = 0; i < active.size(); ++i) {
            const std::size_t j = active[i];
            const double res = std::sqrt(std::max(dot(w.y[i], w.by[i]), 0.0)) / std::abs(mu[j]);
            if (j < p && res <= tolerance) locked[j] = 1;
        }
        if (std::all_of(locked.begin(), locked.begin() + static_cast<std::ptrdiff_t>(p), [](char c) { return c != 0; }))
            return result_of(mu, std::move(x.y), p, k, true);

        // Y = [W, P of the columns still active].
        Triple y = std::move(w);
        for (std::size_t i = 0; i < p_cols.size(); ++i)
            if (!locked[p_cols[i]]) {
                y.y.push_back(std::move(pdir.y[i]));
                y.ay.push_back(std::move(pdir.ay[i]));
                y.by.push_back(std::move(pdir.by[i]));
            }
        pdir = Triple{};
        project_out(y, x, n);
        svqb(y, n);
        svqb(y, n);
        if (y.size() == 0) return result_of(mu, std::move(x.y), p, k, false);

        const Ritz rr = rayleigh_ritz(x, y, x.size(), n);
        const std::size_t mx = x.size();
        // P: the new vectors' parts along Y, for the columns still active.
        std::vector<std::size_t> next;
        for (std::size_t j = 0; j < rr.values.size(); ++j)
            if (!locked[j]) next.push_back(j);
        DenseMatrix cy(y.size(), Vec(next.size()));
        for (std::size_t k2 = 0; k2 < y.size(); ++k2)
            for (std::size_t c = 0; c < next.size(); ++c) cy[k2][c] = rr.coef[mx + k2][next[c]];
        pdir.y = combine(cols({&y.y}), cy, next.size(), n);
        pdir.ay = combine(cols({&y.ay}), cy, next.size(), n);
        pdir.by = combine(cols({&y.by}), cy, next.size(), n);
        p_cols = next;

        // The new X: an active column is its part along X plus its P; a locked
        // one is combined from X and Y.
        std::vector<std::size_t> held;
        for (std::size_t j = 0; j < rr.values.size(); ++j)
            if (locked[j]) held.push_back(j);
        DenseMatrix ca(mx, Vec(next.size())), cl(mx + y.size(), Vec(held.size()));
        for (std::size_t k2 = 0; k2 < mx; ++k2)
            for (std::size_t c = 0; c < next.size(); ++c) ca[k2][c] = rr.coef[k2][next[c]];
        for (std::size_t k2 = 0; k2 < mx + y.size(); ++k2)
            for (std::size_t c = 0; c < held.size(); ++c) cl[k2][c] = rr.coef[k2][held[c]];
        auto update = [&](const Block& xb, const Block& yb, const Block& pb) {
            Block act = combine(cols({&xb}), ca, next.size(), n, &pb);
            Block lck = combine(cols({&xb, &yb}), cl, held.size(), n);
            Block out(rr.values.size());
            for (std::size_t c = 0; c < next.size(); ++c) out[next[c]] = std::move(act[c]);
            for (std::size_t c = 0; c < held.size(); ++c) out[held[c]] = std::move(lck[c]);
            return out;
        };
        Triple nx;
        nx.y = update(x.y, y.y, pdir.y);
        nx.ay = update(x.ay, y.ay, pdir.ay);
        nx.by = update(x.by, y.by, pdir.by);
        x = std::move(nx);
        mu = rr.values;
    }
    return result_of(mu, std::move(x.y), p, max_iter, false);
}

}  // namespace qor_linalg
