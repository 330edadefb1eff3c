#include "qor_linalg/sparse_chol/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/par.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::size_t panel_width = 48;
constexpr std::size_t tile_rows = 8;    // rows of one register tile
constexpr std::size_t quad = 4;         // trailing columns sharing one zero-skip decision
constexpr std::size_t chunk_tiles = 32;  // row tiles kept in cache across the quads

std::string pivot_error(double d, std::size_t column) {
    const std::string head = qor::fill("matrix is not positive definite (pivot {})", {qor::fmt_exp(d, 3)});
    return qor::fill("{} at column {}", {head, std::to_string(column)});
}

// nc trailing columns c0.. of one quad, rows r..r+tile_rows-1, all used panel columns.
template <std::size_t NC>
inline void tile_kernel(double* f, std::size_t m, std::size_t r, std::size_t c0, std::size_t coff,
                        const double* tile, std::size_t pw, const std::size_t* kidx, const double* xs,
                        std::size_t nk) {
    double acc[NC][tile_rows];
    for (std::size_t c = 0; c < NC; ++c)
        for (std::size_t i = 0; i < tile_rows; ++i) acc[c][i] = f[(c0 + c) * m + r + i];
    (void)pw;
    for (std::size_t j = 0; j < nk; ++j) {
        const double* a = tile + kidx[j] * tile_rows;
        const double* x = xs + j * quad + coff;
        for (std::size_t c = 0; c < NC; ++c) {
            const double xc = x[c];
            for (std::size_t i = 0; i < tile_rows; ++i) acc[c][i] -= a[i] * xc;
        }
    }
    for (std::size_t c = 0; c < NC; ++c)
        for (std::size_t i = 0; i < tile_rows; ++i) f[(c0 + c) * m + r + i] = acc[c][i];
}

void run_tile(std::size_t nc, double* f, std::size_t m, std::size_t r, std::size_t c0, std::size_t coff,
              const double* tile, std::size_t pw, const std::size_t* kidx, const double* xs, std::size_t nk) {
    switch (nc) {
        case 4: tile_kernel<4>(f, m, r, c0, coff, tile, pw, kidx, xs, nk); break;
        case 3: tile_kernel<3>(f, m, r, c0, coff, tile, pw, kidx, xs, nk); break;
        case 2: tile_kernel<2>(f, m, r, c0, coff, tile, pw, kidx, xs, nk); break;
        default: tile_kernel<1>(f, m, r, c0, coff, tile, pw, kidx, xs, nk); break;
    }
}

}  // namespace

unsigned budget_share(unsigned budget, double w, double total) {
    const double x = std::round(w * static_cast<double>(budget) / total);
    if (!(x >= 1.0)) return 1;
    if (x >= static_cast<double>(budget)) return budget;
    return static_cast<unsigned>(x);
}

std::vector<std::size_t> trailing_ranges(std::size_t g, unsigned parts) {
    std::vector<std::size_t> bounds{0};
    const double total = static_cast<double>(g) * static_cast<double>(g + 1) / 2.0;
    double running = 0.0;
    for (std::size_t c = 0; c < g; ++c) {
        running += static_cast<double>(g - c);
        if (bounds.size() < parts && running >= static_cast<double>(bounds.size()) * total / parts)
            bounds.push_back(c + 1);
    }
    if (bounds.back() != g) bounds.push_back(g);
    return bounds;
}

void pack_panel(const double* f, std::size_t m, std::size_t j0, std::size_t j1, std::vector<double>& pack) {
    const std::size_t g = m - j1;
    const std::size_t pw = j1 - j0;
    const std::size_t nt = (g + tile_rows - 1) / tile_rows;
    if (pack.size() < nt * pw * tile_rows) pack.resize(nt * pw * tile_rows);
    for (std::size_t kk = 0; kk < pw; ++kk) {
        const double* col = f + (j0 + kk) * m + j1;
        for (std::size_t t = 0; t < nt; ++t) {
            double* dst = pack.data() + t * pw * tile_rows + kk * tile_rows;
            const std::size_t base = t * tile_rows;
            if (base + tile_rows <= g) {
                for (std::size_t i = 0; i < tile_rows; ++i) dst[i] = col[base + i];
            } else {
                for (std::size_t i = 0; i < tile_rows; ++i) dst[i] = base + i < g ? col[base + i] : 0.0;
            }
        }
    }
}

void update_trailing(double* f, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                     std::size_t t_end, const double* pack) {
    if (t_begin >= t_end) return;
    const std::size_t pw = j1 - j0;
    const std::size_t g = m - j1;
    const std::size_t stride = pw * tile_rows;
    auto packed = [&](std::size_t r, std::size_t kk) {
        const std::size_t q = r - j1;
        return pack[(q / tile_rows) * stride + kk * tile_rows + q % tile_rows];
    };
    const std::size_t qa = (t_begin - j1) / quad;
    const std::size_t qb = (t_end - 1 - j1) / quad + 1;
    const std::size_t nq = qb - qa;
    const std::size_t full_tiles = g / tile_rows;

    // Per quad: the panel columns with a nonzero multiplier and the multipliers.
    std::vector<std::size_t> kcount(nq);
    std::vector<std::size_t> kidx(nq * pw);
    std::vector<double> xs(nq * pw * quad);
    std::vector<std::size_t> first_tile(nq);
    std::vector<std::size_t> diag_end(nq);
    for (std::size_t qi = 0; qi < nq; ++qi) {
        const std::size_t q0 = j1 + (qa + qi) * quad;
        const std::size_t ncq = std::min(quad, m - q0);
        std::size_t nk = 0;
        for (std::size_t kk = 0; kk < pw; ++kk) {
            double x[quad] = {0.0, 0.0, 0.0, 0.0};
            bool any = false;
            for (std::size_t c = 0; c < ncq; ++c) {
                x[c] = packed(q0 + c, kk);
                any = any || x[c] != 0.0;
            }
            if (!any) continue;
            kidx[qi * pw + nk] = kk;
            for (std::size_t c = 0; c < quad; ++c) xs[(qi * pw + nk) * quad + c] = x[c];
            ++nk;
        }
        kcount[qi] = nk;
        const std::size_t c0 = std::max(q0, t_begin);
        const std::size_t c1 = std::min(q0 + quad, t_end);
        // Rows next to the diagonal, up to the first whole tile below the quad.
        const std::size_t rv = std::min(m, j1 + ((q0 + quad - j1 + tile_rows - 1) / tile_rows) * tile_rows);
        first_tile[qi] = (rv - j1) / tile_rows;
        diag_end[qi] = rv;
        if (nk == 0) continue;
        const std::size_t* ki = kidx.data() + qi * pw;
        const double* xq = xs.data() + qi * pw * quad;
        for (std::size_t t = c0; t < c1; ++t) {
            const std::size_t coff = t - q0;
            double* col = f + t * m;
            for (std::size_t r = t; r < rv; ++r) {
                double acc = col[r];
                for (std::size_t j = 0; j < nk; ++j) acc -= packed(r, ki[j]) * xq[j * quad + coff];
                col[r] = acc;
            }
        }
    }

    // Whole tiles, in row chunks that stay in cache while every quad passes.
    std::size_t t_lo = full_tiles;
    for (std::size_t qi = 0; qi < nq; ++qi) t_lo = std::min(t_lo, first_tile[qi]);
    for (std::size_t tc = t_lo; tc < full_tiles; tc += chunk_tiles) {
        const std::size_t tc_end = std::min(full_tiles, tc + chunk_tiles);
        for (std::size_t qi = 0; qi < nq; ++qi) {
            const std::size_t nk = kcount[qi];
            if (nk == 0) continue;
            const std::size_t q0 = j1 + (qa + qi) * quad;
            const std::size_t c0 = std::max(q0, t_begin);
            const std::size_t c1 = std::min(q0 + quad, t_end);
            const std::size_t* ki = kidx.data() + qi * pw;
            const double* xq = xs.data() + qi * pw * quad;
            for (std::size_t t = std::max(tc, first_tile[qi]); t < tc_end; ++t)
                run_tile(c1 - c0, f, m, j1 + t * tile_rows, c0, c0 - q0, pack + t * stride, pw, ki, xq, nk);
        }
    }

    // Rows of the last partial tile.
    const std::size_t tail = j1 + full_tiles * tile_rows;
    for (std::size_t qi = 0; qi < nq; ++qi) {
        const std::size_t nk = kcount[qi];
        if (nk == 0) continue;
        const std::size_t q0 = j1 + (qa + qi) * quad;
        const std::size_t c0 = std::max(q0, t_begin);
        const std::size_t c1 = std::min(q0 + quad, t_end);
        const std::size_t* ki = kidx.data() + qi * pw;
        const double* xq = xs.data() + qi * pw * quad;
        const std::size_t rs = std::max(tail, diag_end[qi]);
        for (std::size_t t = c0; t < c1; ++t) {
            double* col = f + t * m;
            for (std::size_t r = rs; r < m; ++r) {
                double acc = col[r];
                for (std::size_t j = 0; j < nk; ++j) acc -= packed(r, ki[j]) * xq[j * quad + (t - q0)];
                col[r] = acc;
            }
        }
    }
}

Numeric::Numeric(const CsrMatrix& a, const Symbolic& sym) : matrix(a), symbolic(sym) {
    const std::size_t ns = sym.n_supernodes();
    children.assign(ns, {});
    work.assign(ns, 0.0);
    blocks.assign(ns, {});
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t p = sym.super_parent[s];
        if (p == no_parent)
            roots.push_back(s);
        else
            children[p].push_back(s);
        const double w = static_cast<double>(sym.super_start[s + 1] - sym.super_start[s]);
        const double np = static_cast<double>(sym.super_rows[s].size());
        work[s] += w * np * np + (w * w * np + w * w * w / 3.0);
        if (p != no_parent) work[p] += work[s];
    }
}

UpdateResult Numeric::front(std::size_t s, std::vector<Update>& kids, FrontWork& ws, unsigned budget) {
    const Symbolic& sym = symbolic;
    const std::size_t f0 = sym.super_start[s];
    const std::size_t w = sym.super_start[s + 1] - f0;
    const std::vector<std::size_t>& rows = sym.super_rows[s];
    const std::size_t np = rows.size();
    const std::size_t m = w + np;
    std::vector<std::size_t>& map = ws.map;

    for (std::size_t i = 0; i < w; ++i) map[f0 + i] = i;
    for (std::size_t k = 0; k < np; ++k) map[rows[k]] = w + k;

    if (ws.front.size() < m * m) ws.front.resize(m * m);
    double* f = ws.front.data();
    std::fill(f, f + w * m, 0.0);
    for (std::size_t c = w; c < m; ++c) std::fill(f + c * m + c, f + (c + 1) * m, 0.0);

    // Columns of A on or below the diagonal of P A P^T.
    const CsrMatrix& a = matrix;
    for (std::size_t i = f0; i < f0 + w; ++i) {
        const std::size_t row = sym.perm[i];
        double* col = f + (i - f0) * m;
        for (std::size_t e = a.row_ptr[row]; e < a.row_ptr[row + 1]; ++e) {
            const std::size_t o = sym.iperm[a.col_idx[e]];
            if (o < i) continue;
            const std::size_t pos = map[o];
            QOR_CHECK(pos < m && (pos < w ? f0 + pos == o : rows[pos - w] == o),
                      "matrix entry outside the analysed pattern");
            col[pos] += a.values[e];
        }
    }

    // Extend-add of the children's updates.
    for (Update& u : kids) {
        const std::size_t q = u.rows.size();
        ws.idx.resize(q);
        for (std::size_t k = 0; k < q; ++k) ws.idx[k] = map[u.rows[k]];
        const std::size_t* idx = ws.idx.data();
        for (std::size_t k = 0; k < q; ++k) {
            double* col = f + idx[k] * m;
            const double* src = u.values.data() + k * q;
            for (std::size_t l = k; l < q; ++l) col[idx[l]] += src[l];
        }
        std::vector<std::size_t>().swap(u.rows);
        std::vector<double>().swap(u.values);
    }

    // Partial factorisation of the first w columns, panel by panel.
    for (std::size_t j0 = 0; j0 < w; j0 += panel_width) {
        const std::size_t j1 = std::min(j0 + panel_width, w);
        for (std::size_t j = j0; j < j1; ++j) {
            double* cj = f + j * m;
            const double d = cj[j];
            if (!(d > 0.0 && d <= std::numeric_limits<double>::max())) return pivot_error(d, f0);
            const double l = std::sqrt(d);
            cj[j] = l;
            const double inv = 1.0 / l;
            for (std::size_t r = j + 1; r < m; ++r) cj[r] *= inv;
            for (std::size_t jj = j + 1; jj < j1; ++jj) {
                const double x = cj[jj];
                if (x == 0.0) continue;
                double* cjj = f + jj * m;
                for (std::size_t r = jj; r < m; ++r) cjj[r] -= cj[r] * x;
            }
        }
        if (j1 >= m) continue;
        const std::size_t g = m - j1;
        const std::size_t pw = j1 - j0;
        pack_panel(f, m, j0, j1, ws.pack);
        const double* pack = ws.pack.data();
        const unsigned parts = (budget >= 2 && m * m >= 200000 && g * g * pw >= 12800000) ? budget : 1;
        if (parts <= 1) {
            update_trailing(f, m, j0, j1, j1, m, pack);
        } else {
            const std::vector<std::size_t> bounds = trailing_ranges(g, parts);
            par::run_workers(bounds.size() - 1, [&](std::size_t k) {
                update_trailing(f, m, j0, j1, j1 + bounds[k], j1 + bounds[k + 1], pack);
            }, "a scoped thread panicked");
        }
    }

    blocks[s].assign(f, f + m * w);
    Update up;
    up.rows = rows;
    up.values.assign(np * np, 0.0);
    for (std::size_t k = 0; k < np; ++k) {
        const double* src = f + (w + k) * m + w;
        double* dst = up.values.data() + k * np;
        for (std::size_t l = k; l < np; ++l) dst[l] = src[l];
    }
    return up;
}

UpdateResult Numeric::subtree_serial(std::size_t root, FrontWork& ws) {
    std::vector<std::size_t> post;
    std::vector<std::pair<std::size_t, bool>> todo{{root, false}};
    while (!todo.empty()) {
        auto [s, expanded] = todo.back();
        todo.pop_back();
        if (expanded) {
            post.push_back(s);
            continue;
        }
        todo.push_back({s, true});
        const auto& ch = children[s];
        for (std::size_t i = ch.size(); i-- > 0;) todo.push_back({ch[i], false});
    }
    std::vector<Update> pending;
    std::vector<Update> kids;
    for (std::size_t s : post) {
        const std::size_t c = children[s].size();
        kids.clear();
        for (std::size_t i = pending.size() - c; i < pending.size(); ++i) kids.push_back(std::move(pending[i]));
        pending.resize(pending.size() - c);
        UpdateResult r = front(s, kids, ws, 1);
        if (auto* err = std::get_if<std::string>(&r)) return std::move(*err);
        pending.push_back(std::move(std::get<Update>(r)));
    }
    QOR_CHECK(pending.size() == 1, "postorder must leave the root's update alone");
    return std::move(pending.back());
}

UpdateResult Numeric::subtree(std::size_t root, unsigned budget) {
    std::vector<std::size_t> chain{root};
    while (children[chain.back()].size() == 1) chain.push_back(children[chain.back()].front());
    const std::size_t b = chain.back();
    const auto& kids_of_b = children[b];
    if (budget >= 2 && !kids_of_b.empty() && work[root] >= 2e8) {
        double total = -0.0;
        for (std::size_t t : kids_of_b) total += work[t];
        total = std::max(total, 1.0);
        std::vector<UpdateResult> results(kids_of_b.size());
        par::run_workers(kids_of_b.size(), [&](std::size_t i) {
            const std::size_t t = kids_of_b[i];
            results[i] = subtree(t, budget_share(budget, work[t], total));
        }, "factorisation thread panicked");
        std::vector<Update> kids;
        kids.reserve(results.size());
        for (auto& r : results) {
            if (auto* err = std::get_if<std::string>(&r)) return std::move(*err);
            kids.push_back(std::move(std::get<Update>(r)));
        }
        results.clear();
        FrontWork ws(symbolic.n);
        UpdateResult up = front(b, kids, ws, budget);
        for (std::size_t i = chain.size() - 1; i-- > 0;) {
            if (std::holds_alternative<std::string>(up)) return up;
            kids.clear();
            kids.push_back(std::move(std::get<Update>(up)));
            up = front(chain[i], kids, ws, budget);
        }
        return up;
    }
    FrontWork ws(symbolic.n);
    return subtree_serial(root, ws);
}

}  // namespace qor_linalg::sparse_chol
