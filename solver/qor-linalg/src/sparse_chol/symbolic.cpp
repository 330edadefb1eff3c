#include "qor_linalg/sparse_chol/symbolic.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "qor_linalg/tuning.hpp"

namespace qor_linalg::sparse_chol {

namespace {
std::atomic<std::size_t> g_analyses{0};
}  // namespace

namespace {

// See Symbolic::peak_bytes; sums in doubles, so no product wraps. Walks the
// supernodes in the serial postorder of the factorisation (children
// ascending) with the entries of the blocks made so far and of the updates
// pending: front s holds its children's updates while it makes its block and
// its own update.
std::uint64_t estimate_peak_bytes(const Symbolic& sym, const std::vector<std::vector<std::size_t>>& children) {
    constexpr double group = double(tuning::kCholGroupPanels * tuning::kCholPanelWidth);
    const std::size_t ns = sym.n_supernodes();
    double blocks = 0.0, live = 0.0, most = 0.0, pack = 0.0;
    auto packed = [&](std::size_t s) {
        const double p = static_cast<double>(sym.super_rows[s].size());
        return p * (p + 1.0) / 2.0;
    };
    std::vector<std::pair<std::size_t, bool>> todo;
    for (std::size_t r = ns; r-- > 0;)
        if (sym.super_parent[r] == no_parent) todo.push_back({r, false});
    while (!todo.empty()) {
        auto [s, expanded] = todo.back();
        todo.pop_back();
        if (!expanded) {
            todo.push_back({s, true});
            for (std::size_t i = children[s].size(); i-- > 0;) todo.push_back({children[s][i], false});
            continue;
        }
        const double w = static_cast<double>(sym.super_start[s + 1] - sym.super_start[s]);
        const double m = w + static_cast<double>(sym.super_rows[s].size());
        blocks += m * w;
        most = std::max(most, blocks + live + packed(s));
        for (std::size_t t : children[s]) live -= packed(t);
        live += packed(s);
        const double pw = std::min(w, group);
        pack = std::max(pack, pw * (m - std::min(w, double(tuning::kCholPanelWidth))));
    }
    const double bytes = 8.0 * (most + pack + 2.0 * static_cast<double>(sym.n));
    return bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

}  // namespace

std::size_t analyses_made() { return g_analyses.load(std::memory_order_relaxed); }

Symbolic Symbolic::with_order(const CsrMatrix& a, std::vector<std::size_t> perm) {
    g_analyses.fetch_add(1, std::memory_order_relaxed);
    const std::size_t n = a.nrows;
    QOR_CHECK(a.ncols == n, "symbolic analysis needs a square matrix");
    QOR_CHECK(perm.size() == n, "the ordering must hold one entry per row");
    QOR_CHECK(a.row_ptr.size() == n + 1, "row_ptr must hold nrows + 1 entries");
    for (std::size_t c : a.col_idx) QOR_CHECK(c < n, "column index out of range");

    Symbolic sym;
    sym.n = n;
    sym.iperm.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        QOR_CHECK(perm[k] < n, "ordering entry out of range");
        sym.iperm[perm[k]] = k;
    }
    sym.perm = std::move(perm);
    sym.super_start.assign(1, 0);
    if (n == 0) {
        sym.super_start.clear();
        sym.super_start.push_back(0);
        return sym;
    }
    const auto& p = sym.perm;

    // Groups: runs of new positions whose rows of A hold the same columns,
    // their own among them (the unknowns of one node). Their columns are
    // alike in L too, so the analysis runs on the groups, each weighing its
    // rows, and spreads its findings over their columns: inside a group
    // column j's parent is j + 1 and its count one more than j + 1's.
    auto same_columns = [&](std::size_t r, std::size_t s) {
        const std::size_t b = a.row_ptr[r], len = a.row_ptr[r + 1] - b;
        const std::size_t c = a.row_ptr[s];
        if (a.row_ptr[s + 1] - c != len) return false;
        if (!std::equal(a.col_idx.begin() + b, a.col_idx.begin() + b + len, a.col_idx.begin() + c)) return false;
        const auto row = a.col_idx.begin() + b;
        return std::binary_search(row, row + len, ColIndex(r)) && std::binary_search(row, row + len, ColIndex(s));
    };
    // Both passes over A run on the workers where A is large; each range's
    // findings are joined in order, so nothing depends on the ranges.
    const std::size_t parts =
        a.nnz() >= tuning::kProductMinEntries ? std::max<std::size_t>(par::n_threads(), 1) : 1;
    std::vector<std::size_t> gstart{0};  // new position of each group's first column
    {
        const auto firsts = par::par_map_ranges<std::vector<std::size_t>>(
            par::ranges(n - 1, parts), [&](par::Range r) {
                std::vector<std::size_t> out;
                for (std::size_t k = r.first + 1; k < r.second + 1; ++k)
                    if (!same_columns(p[k - 1], p[k])) out.push_back(k);
                return out;
            });
        for (const auto& f : firsts) gstart.insert(gstart.end(), f.begin(), f.end());
    }
    gstart.push_back(n);
    const std::size_t ng = gstart.size() - 1;
    std::vector<std::size_t> group_of(n);  // row of A -> group
    for (std::size_t g = 0; g < ng; ++g)
        for (std::size_t k = gstart[g]; k < gstart[g + 1]; ++k) group_of[p[k]] = g;
    auto weight = [&](std::size_t g) { return gstart[g + 1] - gstart[g]; };

    // The groups' graph: each group's neighbours, once each, itself left out.
    std::vector<std::size_t> adj_ptr(ng + 1, 0);
    std::vector<std::size_t> adj;
    {
        struct Lists {
            std::vector<std::size_t> adj, degree;
        };
        const auto lists = par::par_map_ranges<Lists>(par::ranges(ng, parts), [&](par::Range r) {
            Lists l;
            l.degree.reserve(r.second - r.first);
            std::vector<std::size_t> mark(ng, no_parent);
            for (std::size_t g = r.first; g < r.second; ++g) {
                const std::size_t row = p[gstart[g]];
                const std::size_t before = l.adj.size();
                mark[g] = g;
                for (std::size_t e = a.row_ptr[row]; e < a.row_ptr[row + 1]; ++e) {
                    const std::size_t h = group_of[a.col_idx[e]];
                    if (mark[h] != g) {
                        mark[h] = g;
                        l.adj.push_back(h);
                    }
                }
                l.degree.push_back(l.adj.size() - before);
            }
            return l;
        });
        std::size_t g = 0, total = 0;
        for (const Lists& l : lists) total += l.adj.size();
        adj.reserve(total);
        for (const Lists& l : lists) {
            adj.insert(adj.end(), l.adj.begin(), l.adj.end());
            for (std::size_t d : l.degree) adj_ptr[g + 1] = adj_ptr[g] + d, ++g;
        }
    }

    // Elimination tree of the groups.
    std::vector<std::size_t> parent(ng, no_parent);
    {
        std::vector<std::size_t> ancestor(ng, no_parent);
        for (std::size_t k = 0; k < ng; ++k) {
            for (std::size_t e = adj_ptr[k]; e < adj_ptr[k + 1]; ++e) {
                std::size_t i = adj[e];
                while (i < k) {
                    const std::size_t next = ancestor[i];
                    ancestor[i] = k;
                    if (next == no_parent) {
                        parent[i] = k;
                        break;
                    }
                    i = next;
                }
            }
        }
    }

    // Rows of L below each group (a group's last column has one more) by row subtrees.
    std::vector<std::size_t> below(ng, 0);
    {
        std::vector<std::size_t> mark(ng, no_parent);
        for (std::size_t l = 0; l < ng; ++l) {
            mark[l] = l;
            const std::size_t wl = weight(l);
            for (std::size_t e = adj_ptr[l]; e < adj_ptr[l + 1]; ++e) {
                std::size_t i = adj[e];
                while (i != no_parent && i < l && mark[i] != l) {
                    mark[i] = l;
                    below[i] += wl;
                    i = parent[i];
                }
            }
        }
    }

    std::vector<std::size_t> nchild(ng, 0);
    for (std::size_t i = 0; i < ng; ++i)
        if (parent[i] != no_parent) ++nchild[parent[i]];

    // Fundamental supernodes: whole groups (the columns of a group always
    // join), group g joining g - 1 when it is g - 1's parent and only child
    // and the count of g - 1's last column is one more than that of g's first.
    std::vector<std::size_t> super_groups{0};  // first group of each supernode
    for (std::size_t g = 1; g < ng; ++g) {
        const bool joins = parent[g - 1] == g && below[g - 1] == weight(g) + below[g] && nchild[g] == 1;
        if (!joins) {
            super_groups.push_back(g);
            sym.super_start.push_back(gstart[g]);
        }
    }
    super_groups.push_back(ng);
    sym.super_start.push_back(n);
    const std::size_t ns = sym.super_start.size() - 1;
    std::vector<std::size_t> super_of(ng);  // group -> supernode
    for (std::size_t s = 0; s < ns; ++s)
        for (std::size_t g = super_groups[s]; g < super_groups[s + 1]; ++g) super_of[g] = s;

    // Row structures, merged from the groups' neighbours and the children's
    // lists as groups, then listed as the groups' rows.
    sym.super_rows.assign(ns, {});
    sym.super_parent.assign(ns, no_parent);
    std::vector<std::vector<std::size_t>> children(ns);
    std::vector<std::vector<std::size_t>> group_rows(ns);
    std::vector<std::size_t> mark(ng, no_parent);
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t last = super_groups[s + 1] - 1;
        auto& rows = group_rows[s];
        for (std::size_t g = super_groups[s]; g <= last; ++g) {
            for (std::size_t e = adj_ptr[g]; e < adj_ptr[g + 1]; ++e) {
                const std::size_t h = adj[e];
                if (h > last && mark[h] != s) {
                    mark[h] = s;
                    rows.push_back(h);
                }
            }
        }
        for (std::size_t t : children[s]) {
            for (std::size_t h : group_rows[t]) {
                if (h > last && mark[h] != s) {
                    mark[h] = s;
                    rows.push_back(h);
                }
            }
            std::vector<std::size_t>().swap(group_rows[t]);
        }
        std::sort(rows.begin(), rows.end());
        auto& scalar = sym.super_rows[s];
        std::size_t np = 0;
        for (std::size_t h : rows) np += weight(h);
        scalar.reserve(np);
        for (std::size_t h : rows)
            for (std::size_t r = gstart[h]; r < gstart[h + 1]; ++r) scalar.push_back(r);
        if (np > 0) {
            const std::size_t par = super_of[rows.front()];
            sym.super_parent[s] = par;
            children[par].push_back(s);
        }
        const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
        sym.factor_entries += w * np + (w + 1) * w / 2;
        sym.stored_entries += w * np + (w + 1) * w / 2;
        const double wf = static_cast<double>(w);
        const double pf = static_cast<double>(np);
        sym.flops += (wf * pf) * pf + ((wf * wf) * pf + (wf * wf * wf) / 3.0);
    }
    sym.peak_bytes = estimate_peak_bytes(sym, children);
    return sym;
}

Symbolic Symbolic::analyse(const CsrMatrix& a) {
    Symbolic sym = with_order(a, nested_dissection(a));
    sym.amalgamate();
    return sym;
}

namespace {

// Explicit zeros that merging a child other than the one whose columns come
// just before its parent's may add.
constexpr double kOtherChildZeros = 24.0;

// Whether a supernode of width w with `zeros` explicit zeros out of `stored`
// entries is narrow or full enough to keep (see Symbolic).
bool relaxed_enough(std::size_t w, double zeros, double stored) {
    if (w <= 4) return true;
    const double share = zeros / stored;
    if (w <= 16) return share < 0.8;
    if (w <= 48) return share < 0.1;
    return share < 0.05;
}

}  // namespace

void Symbolic::amalgamate() {
    const std::size_t ns = n_supernodes();
    if (ns < 2) return;
    auto width = [&](std::size_t s) { return super_start[s + 1] - super_start[s]; };
    auto lower = [](double w, double p) { return w * p + w * (w + 1.0) / 2.0; };
    std::vector<std::vector<std::size_t>> kids(ns);
    for (std::size_t s = 0; s < ns; ++s)
        if (super_parent[s] != no_parent) kids[super_parent[s]].push_back(s);
    // Bottom up, each supernode takes its children's groups while the group stays relaxed enough and, but for a child whose
    // columns come just before the parent's, each merge adds few zeros: g_width and g_exact hold the width
    // and the exact entries of the group a supernode heads.
    std::vector<char> merged(ns, 0);
    std::vector<double> g_width(ns), g_exact(ns);
    for (std::size_t s = 0; s < ns; ++s) {
        g_width[s] = double(width(s));
        g_exact[s] = lower(g_width[s], double(super_rows[s].size()));
    }
    std::size_t merges = 0;
    for (std::size_t p = 0; p < ns; ++p) {
        const double pp = double(super_rows[p].size());
        // Cheapest child first: the zeros its columns get below the parent's
        // rows and columns (ties by position).
        auto cost = [&](std::size_t c) { return lower(g_width[c], pp + g_width[p]) - g_exact[c]; };
        std::stable_sort(kids[p].begin(), kids[p].end(),
                         [&](std::size_t x, std::size_t y) { return cost(x) < cost(y); });
        for (std::size_t i = 0; i < kids[p].size(); ++i) {
            const std::size_t c = kids[p][i];
            const double w = g_width[p] + g_width[c];
            const double exact = g_exact[p] + g_exact[c];
            const double stored = lower(w, pp);
            bool take = relaxed_enough(std::size_t(w), stored - exact, stored);
            if (take && !(i == 0 && super_start[c + 1] == super_start[p])) {
                // Unless it is the cheapest child and comes just before the
                // parent (a chain), a merge adds a few zeros at most.
                const double before = (lower(g_width[p], pp) - g_exact[p]) +
                                      (lower(g_width[c], double(super_rows[c].size())) - g_exact[c]);
                take = stored - exact - before <= kOtherChildZeros;
            }
            if (take) {
                merged[c] = 1;
                g_width[p] = w;
                g_exact[p] = exact;
                ++merges;
            }
        }
    }
    if (merges == 0) return;

    // Head of each supernode's group (parents come after their children).
    std::vector<std::size_t> head(ns);
    for (std::size_t s = ns; s-- > 0;) head[s] = merged[s] ? head[super_parent[s]] : s;
    std::vector<std::vector<std::size_t>> members(ns), group_kids(ns);
    std::vector<std::size_t> roots;
    for (std::size_t s = 0; s < ns; ++s) {
        members[head[s]].push_back(s);
        if (head[s] != s) continue;
        if (super_parent[s] == no_parent) roots.push_back(s);
        else group_kids[head[super_parent[s]]].push_back(s);
    }
    // The groups in postorder (children by ascending head), each group's
    // columns by ascending old position: a topological order of the
    // elimination tree, so every column keeps its count and L its size.
    std::vector<std::size_t> order;  // heads in postorder
    order.reserve(ns - merges);
    {
        std::vector<std::pair<std::size_t, std::size_t>> todo;  // head, next child
        for (std::size_t r : roots) {
            todo.push_back({r, 0});
            while (!todo.empty()) {
                auto& [g, k] = todo.back();
                if (k < group_kids[g].size()) {
                    const std::size_t c = group_kids[g][k++];
                    todo.push_back({c, 0});
                    continue;
                }
                order.push_back(g);
                todo.pop_back();
            }
        }
    }
    const std::size_t ng = order.size();
    std::vector<std::size_t> new_pos(n), group_index(ns, no_parent);
    std::vector<std::size_t> start(ng + 1, 0);
    std::vector<std::size_t> new_perm(n);
    std::size_t k = 0;
    for (std::size_t g = 0; g < ng; ++g) {
        group_index[order[g]] = g;
        start[g] = k;
        for (std::size_t m : members[order[g]])
            for (std::size_t c = super_start[m]; c < super_start[m + 1]; ++c) {
                new_pos[c] = k;
                new_perm[k] = perm[c];
                ++k;
            }
    }
    start[ng] = k;
    std::vector<std::vector<std::size_t>> rows(ng);
    std::vector<std::size_t> parent(ng, no_parent);
    for (std::size_t g = 0; g < ng; ++g) {
        const std::size_t h = order[g];
        // The head's rows are the group's: every member's rows lie in its
        // parent's columns and rows.
        rows[g] = std::move(super_rows[h]);
        for (std::size_t& r : rows[g]) r = new_pos[r];
        std::sort(rows[g].begin(), rows[g].end());
        if (super_parent[h] != no_parent) parent[g] = group_index[head[super_parent[h]]];
    }
    perm = std::move(new_perm);
    for (std::size_t i = 0; i < n; ++i) iperm[perm[i]] = i;
    super_start = std::move(start);
    super_rows = std::move(rows);
    super_parent = std::move(parent);

    stored_entries = 0;
    flops = 0.0;
    std::vector<std::vector<std::size_t>> children(ng);
    for (std::size_t g = 0; g < ng; ++g) {
        const std::size_t w = super_start[g + 1] - super_start[g];
        const std::size_t np = super_rows[g].size();
        stored_entries += w * np + (w + 1) * w / 2;
        const double wf = static_cast<double>(w);
        const double pf = static_cast<double>(np);
        flops += (wf * pf) * pf + ((wf * wf) * pf + (wf * wf * wf) / 3.0);
        if (super_parent[g] != no_parent) children[super_parent[g]].push_back(g);
    }
    peak_bytes = estimate_peak_bytes(*this, children);
}

}  // namespace qor_linalg::sparse_chol
