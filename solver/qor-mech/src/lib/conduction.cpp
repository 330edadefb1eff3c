#include "qor_mech/conduction.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/small_matrix.hpp"
#include "conduction_cells.hpp"
#include "dynamics/eigen_solve.hpp"
#include "element/shape.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <tuple>

namespace qor_mech {

using qor_mesh::Mesh;

ConductionProblem::ConductionProblem(const Mesh& mesh, double k)
    : fixed(mesh.nodes.size()), conductivity(k), mesh_(&mesh) {}

namespace {

// Largest load or fixed temperature solved as it is (2^256, about 1.2e77); larger ones are
// solved scaled.
constexpr double kScaledLoad = 0x1p256;

// What the element kernel keeps from cell to cell on one thread: the type's
// rule with the shape values and natural derivatives at its points, and the
// buffers of one cell.
struct Kernel {
    bool ready = false;
    qor_mesh::CellType type{};
    element::Rule rule;
    std::vector<std::vector<double>> values;     // per rule point, per node
    std::vector<std::vector<Vec3>> derivatives;  // per rule point, per node
    std::vector<Vec3> xs, gradients;
    std::vector<double> by_component;  // the gradients' x of every node, then y, then z
};

// k_e of one cell into ke (n x n for its n nodes) and, with a source, f_e
// into fe (n values; left as it is without one): the operations of
// eval_cell and of the sums of cell_matrix in their order, allocating
// nothing once the kernel has served a cell of the type.
template <unsigned D>
void cell_into(const Mesh& mesh, double conductivity, const std::optional<ScalarField>& source, std::size_t cell,
               Kernel& w, SmallMatrix& ke, std::vector<double>& fe) {
    QOR_CHECK(cell < mesh.cells.size(), "index out of range: cell " + std::to_string(cell));
    const auto& nodes = mesh.cells[cell];
    const std::size_t n = nodes.size();
    w.xs.clear();
    for (auto m : nodes) {
        QOR_CHECK(m < mesh.nodes.size(), "index out of range: node " + std::to_string(m));
        w.xs.push_back(mesh.nodes[m]);
    }
    if (!w.ready || w.type != mesh.cell_type) {
        w.ready = false;
        w.rule = element::gauss_cell_rule(mesh.cell_type);
        w.values.clear();
        w.derivatives.clear();
        for (const auto& p : w.rule) {
            element::ShapeEval s = element::shape(mesh.cell_type, {p[0], p[1], p[2]});
            w.values.push_back(std::move(s.values));
            w.derivatives.push_back(std::move(s.derivatives));
        }
        w.type = mesh.cell_type;
        w.ready = true;
    }
    const std::size_t shape_nodes = w.rule.empty() ? n : w.values[0].size();
    QOR_CHECK(n == shape_nodes, "a " + std::string(qor_mesh::name(mesh.cell_type)) + " cell has " +
                                    std::to_string(shape_nodes) + " nodes, not " + std::to_string(n));
    w.gradients.resize(n);
    w.by_component.resize(D * n);
    ke.assign(n, n, 0.0);
    std::array<Vec3, 3> inv{};
    for (std::size_t i = 0; i < w.rule.size(); ++i) {
        const auto& p = w.rule[i];
        const double det = element::map_gradients(mesh.cell_type, w.xs, w.derivatives[i], D, inv, w.gradients);
        const double omega = p[3] * det;
        // The gradients by component, so that a row's entries are summed
        // side by side (each entry's products in the component order).
        double* gc = w.by_component.data();
        for (std::size_t a = 0; a < n; ++a)
            for (unsigned q = 0; q < D; ++q) gc[q * n + a] = w.gradients[a][q];
        for (std::size_t a = 0; a < n; ++a) {
            double* row = ke.row(a);
            double ga[D];
            for (unsigned q = 0; q < D; ++q) ga[q] = gc[q * n + a];
            for (std::size_t b = 0; b < n; ++b) {
                double g = -0.0;
                for (unsigned q = 0; q < D; ++q) g += ga[q] * gc[q * n + b];
                row[b] += g * conductivity * omega;
            }
        }
        if (source) {
            const std::vector<double>& v = w.values[i];
            Vec3 x{0.0, 0.0, 0.0};
            for (std::size_t j = 0; j < n; ++j)
                for (int c = 0; c < 3; ++c) x[c] += v[j] * w.xs[j][c];
            const double s = (*source)(x);
            for (std::size_t a = 0; a < n; ++a) fe[a] += v[a] * s * omega;
        }
    }
}

void add_at(qor_linalg::CsrMatrix& k, std::size_t i, std::size_t j, double v) {
    if (auto pos = k.find(i, j)) k.values[*pos] += v;
}

void cell_into(const Mesh& mesh, double conductivity, const std::optional<ScalarField>& source, std::size_t cell,
               Kernel& w, SmallMatrix& ke, std::vector<double>& fe) {
    QOR_CHECK(mesh.dim == 2 || mesh.dim == 3, "eval_cell: dim " + std::to_string(mesh.dim) + " is not 2 or 3");
    if (mesh.dim == 3)
        cell_into<3>(mesh, conductivity, source, cell, w, ke, fe);
    else
        cell_into<2>(mesh, conductivity, source, cell, w, ke, fe);
}

}  // namespace

Matrix ConductionProblem::cell_matrix(std::size_t cell, std::vector<double>* load) const {
    std::vector<double> fe;
    Matrix ke = cell_matrix(cell, fe);
    if (load)
        for (std::size_t a = 0; a < fe.size(); ++a) (*load)[mesh_->cells[cell][a]] += fe[a];
    return ke;
}

Matrix ConductionProblem::cell_matrix(std::size_t cell, std::vector<double>& fe) const {
    QOR_CHECK(cell < mesh_->cells.size(), "index out of range: cell " + std::to_string(cell));
    Kernel w;
    SmallMatrix ke;
    fe.assign(mesh_->cells[cell].size(), 0.0);
    cell_into(*mesh_, conductivity, source, cell, w, ke, fe);
    Matrix out(ke.rows());
    for (std::size_t a = 0; a < ke.rows(); ++a) out[a].assign(ke.row(a), ke.row(a) + ke.cols());
    return out;
}

void add_conduction_cells(const ConductionProblem& problem, qor_linalg::CsrMatrix& k,
                          const std::vector<char>& fixed_node, std::vector<double>& f, std::vector<double>& lift,
                          std::vector<char>& touches, std::size_t workers, const TileColouring* tiles) {
    const Mesh& mesh = problem.mesh();
    const std::size_t n = mesh.nodes.size(), n_cells = mesh.cells.size();
    QOR_CHECK(f.size() == n && lift.size() == n && touches.size() == n_cells,
              "one load and one lift per node, one flag per cell");
    QOR_CHECK(problem.fixed.size() >= n, "one fixed temperature slot per node");
    CellPositions::check(k, fixed_node);
    // Each cell computed and added by the worker that takes it, from its own
    // workspace (its cache) straight into the pattern; a cell without fixed
    // nodes adds whole rows through its node-pair offsets.
    struct alignas(64) Work {  // a cache line of its own: workers write their vectors' ends per cell
        Kernel kernel;
        SmallMatrix ke;
        std::vector<double> fe;
        NodePairPositions pos;
    };
    std::vector<Work> work(std::max<std::size_t>(1, std::min<std::size_t>(workers, qor_linalg::par::n_threads())));
    double* values = k.values.data();
    const std::size_t* row_ptr = k.row_ptr.data();
    const auto& fixed = problem.fixed;
    const bool sourced = problem.source.has_value();
    auto compute_add = [&](std::size_t c, Work& w) {
        const auto& nodes = mesh.cells[c];
        // The rows find walks for the next cell (a tile's cells are mostly
        // consecutive), fetched while this one is computed.
        if (c + 1 < n_cells) prefetch_cell_rows(mesh, c + 1, 1, k);
        if (sourced) w.fe.assign(nodes.size(), 0.0);
        cell_into(mesh, problem.conductivity, problem.source, c, w.kernel, w.ke, w.fe);
        NodePairPositions& ps = w.pos;
        ps.find(mesh, c, 1, k, fixed_node);
        const std::size_t m = ps.g.size();
        // Without a source f_e is zeros, which leave f as it is.
        if (sourced)
            for (std::size_t a = 0; a < m; ++a) f[ps.g[a]] += w.fe[a];
        touches[c] = ps.all_free ? 0 : 1;
        if (ps.all_free) {
            add_free_cell<1>(values, row_ptr, nodes, ps.pair.data(), w.ke);
            return;
        }
        for (std::size_t a = 0; a < m; ++a) {
            const std::size_t A = ps.g[a];
            if (fixed_node[A]) continue;
            const double* ka = w.ke.row(a);
            double* row = values + ps.row[a];
            const std::uint32_t* pair = ps.pair.data() + a * m;
            for (std::size_t b = 0; b < m; ++b) {
                if (ps.rank[b] == CellPositions::kFixedColumn)
                    lift[A] -= ka[b] * *fixed[ps.g[b]];
                else
                    row[pair[b]] += ka[b];
            }
        }
    };
    // Tiles of nearby cells where the mesh's cell order follows its space (a
    // tile starts once the tiles before it on its nodes are added: no wait
    // for a whole step), else groups of cells that share no node.
    std::optional<TileColouring> own;
    if (!tiles) tiles = &own.emplace(TileColouring::of(mesh));
    if (tiles_suit(*tiles))
        add_ready_tiles(*tiles, n_cells, work, compute_add);
    else
        add_cells(CellColouring::of(mesh), n_cells, work, compute_add);
}

std::variant<ThermalSolution, std::string> ConductionProblem::solve() const {
    const Mesh& mesh = *mesh_;
    const std::size_t n = mesh.nodes.size();
    const bool any_fixed = std::any_of(fixed.begin(), fixed.end(), [](const auto& v) { return v.has_value(); });
    if (convection.empty() && !any_fixed)
        return std::string("no temperature or convection condition: the problem is singular");
    // Convection with h = 0 takes no heat away and ties no temperature: with no fixed
    // node the matrix is singular, and the factorisation returned round-off (1e17 K).
    if (!any_fixed && std::none_of(convection.begin(), convection.end(), [](const Convection& c) { return c.h > 0.0; }))
        return std::string(
            "no temperature condition and every heat transfer coefficient is zero: the problem is singular "
            "(fix a temperature or give a convection set a coefficient above zero)");

    // Every set is looked up before any work, fluxes first, so that a wrong
    // name fails before assembly.
    auto find_set = [&](const std::string& name) -> std::variant<const qor_mesh::FacetSet*, std::string> {
        auto it = mesh.facet_sets.find(name);
        if (it == mesh.facet_sets.end()) return "no facet set named '" + name + "'";
        if (qor_mesh::cell_dim(it->second.facet_type) == 0)
            return "facet set '" + name + "' holds points: fluxes and convection need lines or surfaces";
        return &it->second;
    };
    std::vector<const qor_mesh::FacetSet*> flux_sets, conv_sets;
    for (const auto& fl : fluxes) {
        auto s = find_set(fl.set);
        if (auto* e = std::get_if<std::string>(&s)) return *e;
        flux_sets.push_back(std::get<0>(s));
    }
    for (const auto& cv : convection) {
        auto s = find_set(cv.set);
        if (auto* e = std::get_if<std::string>(&s)) return *e;
        conv_sets.push_back(std::get<0>(s));
    }
    // Convection on a set without facets ties no temperature either: alone it left the
    // matrix singular, and the factorisation returned round-off (2e15 K) as the answer.
    if (!any_fixed) {
        bool tied = false;
        std::string empty;
        std::size_t n_empty = 0;
        for (std::size_t i = 0; i < convection.size(); ++i) {
            if (!(convection[i].h > 0.0)) continue;
            if (!conv_sets[i]->facets.empty()) {
                tied = true;
            } else {
                empty += (empty.empty() ? "'" : ", '") + convection[i].set + "'";
                ++n_empty;
            }
        }
        if (!tied)
            return "no temperature condition, and the convection set" + std::string(n_empty == 1 ? " " : "s ") +
                   empty + " with a coefficient above zero hold" + (n_empty == 1 ? "s" : "") +
                   " no facets: the problem is singular (fix a temperature or give convection to a set "
                   "that holds facets)";
    }

    // A fixed temperature past about 1e77 times the conductances can leave the finite numbers
    // before the solve (the heat load at its neighbours read as not finite): the problem is
    // solved with every temperature and heat load scaled by a power of two, exactly, and the
    // answer scaled back.
    double hottest = 0.0;
    for (const auto& v : fixed)
        if (v && std::isfinite(*v)) hottest = std::max(hottest, std::abs(*v));
    for (const Convection& c : convection)
        if (std::isfinite(c.t_inf)) hottest = std::max(hottest, std::abs(c.t_inf));
    if (hottest > kScaledLoad) {
        int e = 0;
        std::frexp(hottest, &e);
        ConductionProblem scaled = *this;
        for (auto& v : scaled.fixed)
            if (v) v = std::ldexp(*v, -e);
        for (Convection& c : scaled.convection) c.t_inf = std::ldexp(c.t_inf, -e);
        for (HeatFlux& fl : scaled.fluxes)
            fl.q = [q = fl.q, e](const Vec3& x) { return std::ldexp(q(x), -e); };
        if (source) scaled.source = [q = *source, e](const Vec3& x) { return std::ldexp(q(x), -e); };
        auto out = scaled.solve();
        auto* sol = std::get_if<ThermalSolution>(&out);
        if (!sol) return out;
        for (std::size_t j = 0; j < sol->t.size(); ++j) {
            sol->t[j] = std::ldexp(sol->t[j], e);
            if (!std::isfinite(sol->t[j]))
                return "the temperature at node " + std::to_string(j) +
                       " is beyond the largest number (about 1.8e308): the heat loads are too large to solve; "
                       "give the loads in SI units (W, W/m^2, W/m^3)";
        }
        for (double& v : sol->reactions) v = std::ldexp(v, e);
        return out;
    }
    // A conductivity past about 1e77 (or below 1e-77) can take the conductances or their
    // products with the fixed temperatures out of the finite numbers before the solve
    // (45 x 2^1015 W/m K failed as "linear solver failed (... NaN ...)"): the problem is solved
    // with the conductivity, the heat transfer coefficients and every heat load scaled by a
    // power of two, exactly, which leaves the temperatures as they are; the reactions are
    // scaled back.
    if (std::isfinite(conductivity) && conductivity > 0.0 &&
        (conductivity > kScaledLoad || conductivity < 1.0 / kScaledLoad)) {
        int e = 0;
        std::frexp(conductivity, &e);
        ConductionProblem scaled = *this;
        scaled.conductivity = std::ldexp(conductivity, -e);
        for (Convection& c : scaled.convection) c.h = std::ldexp(c.h, -e);
        for (HeatFlux& fl : scaled.fluxes)
            fl.q = [q = fl.q, e](const Vec3& x) { return std::ldexp(q(x), -e); };
        if (source) scaled.source = [q = *source, e](const Vec3& x) { return std::ldexp(q(x), -e); };
        auto out = scaled.solve();
        if (auto* sol = std::get_if<ThermalSolution>(&out))
            for (double& v : sol->reactions) v = std::ldexp(v, e);
        return out;
    }

    const Instant t_assembly = now();
    QOR_CHECK(fixed.size() >= n, "index out of range: node " + std::to_string(fixed.size()));
    std::vector<char> is_fixed_node(n);
    for (std::size_t j = 0; j < n; ++j) is_fixed_node[j] = fixed[j].has_value() ? 1 : 0;
    // The cells are tiled while the pattern clears its values.
    TileColouring tiles;
    qor_linalg::CsrMatrix k = dof_pattern(mesh, 1, is_fixed_node, true, [&] { tiles = TileColouring::of(mesh); });

    std::vector<double> f(n, 0.0), lift(n, 0.0);
    std::vector<std::tuple<std::size_t, std::size_t, double>> fixed_rows;
    std::vector<char> touches(mesh.cells.size(), 0);
    const std::size_t workers = source && source_locks ? 1 : qor_linalg::par::n_threads();
    add_conduction_cells(*this, k, is_fixed_node, f, lift, touches, workers, &tiles);
    std::vector<std::size_t> touching;
    for (std::size_t c = 0; c < touches.size(); ++c)
        if (touches[c]) touching.push_back(c);
    std::vector<char>().swap(touches);

    auto facet_points = [&](const qor_mesh::FacetSet& set, auto&& at_point) {
        const element::Rule rule = element::facet_rule(set.facet_type);
        std::vector<Vec3> xs;
        for (const auto& facet : set.facets) {
            xs.clear();
            for (auto m : facet) {
                QOR_CHECK(m < n, "index out of range: node " + std::to_string(m));
                xs.push_back(mesh.nodes[m]);
            }
            for (const auto& p : rule) at_point(facet, element::eval_facet(set.facet_type, xs, {p[0], p[1], p[2]}), p[3]);
        }
    };
    for (std::size_t i = 0; i < fluxes.size(); ++i) {
        const ScalarField& q = fluxes[i].q;
        facet_points(*flux_sets[i], [&](const qor_mesh::NodeList& facet, const element::FacetPoint& fp, double w) {
            const double qv = q(fp.position);
            for (std::size_t a = 0; a < facet.size(); ++a) f[facet[a]] += fp.shape_values[a] * qv * fp.scale * w;
        });
    }
    for (std::size_t i = 0; i < convection.size(); ++i) {
        const double h = convection[i].h, t_inf = convection[i].t_inf;
        facet_points(*conv_sets[i], [&](const qor_mesh::NodeList& facet, const element::FacetPoint& fp, double w) {
            for (std::size_t a = 0; a < facet.size(); ++a) {
                const std::size_t A = facet[a];
                f[A] += t_inf * h * fp.shape_values[a] * fp.scale * w;
                for (std::size_t b = 0; b < facet.size(); ++b) {
                    const std::size_t B = facet[b];
                    const double kab = fp.shape_values[a] * h * fp.shape_values[b] * fp.scale * w;
                    if (fixed[A])
                        fixed_rows.emplace_back(A, B, kab);
                    else if (fixed[B])
                        lift[A] -= kab * *fixed[B];
                    else
                        add_at(k, A, B, kab);
                }
            }
        });
    }

    for (std::size_t j = 0; j < n; ++j)
        if (fixed[j] && !std::isfinite(*fixed[j]))
            return "the fixed temperature at node " + std::to_string(j) + " is not finite (NaN or infinite)";
    std::vector<double> r(n), x(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        r[j] = f[j] + lift[j];
        // A NaN or an infinity would only surface as a failed linear solve.
        if (!std::isfinite(r[j]))
            return "the heat load at node " + std::to_string(j) +
                   " is not finite (NaN or infinite): check the fluxes, sources and convection values";
    }
    // Past here only the loads at fixed nodes are needed (for their reactions).
    std::vector<std::pair<std::size_t, double>> fixed_loads;
    for (std::size_t j = 0; j < n; ++j)
        if (fixed[j]) fixed_loads.emplace_back(j, f[j]);
    std::vector<double>().swap(f);
    std::vector<double>().swap(lift);
    prescribe_rows(k, fixed, r, x, "fixed row without its diagonal");
    report_time("assembly (" + std::to_string(mesh.cells.size()) + " cells, " + std::to_string(k.nnz()) + " nonzeros)",
                t_assembly);

    // Loads past about 1e77 overflow the solvers' products and sums of squares (a source of
    // 1e160 W/m^3 failed the iterative solve, one of 1e308 the direct one). The temperatures
    // are linear in the loads: the system is solved with the loads and fixed temperatures
    // scaled by a power of two, exactly, and the answer scaled back.
    double top = 0.0;
    for (double v : r) top = std::max(top, std::abs(v));
    int shift = 0;
    if (top > kScaledLoad) {
        std::frexp(top, &shift);
        for (double& v : r) v = std::ldexp(v, -shift);
        for (double& v : x) v = std::ldexp(v, -shift);
        for (auto& fl : fixed_loads) fl.second = std::ldexp(fl.second, -shift);
    }

    ThermalSolution sol;
    const Instant t_solve = now();
    // Conductances far from 1 are solved as 2^e K (x / 2^e) = r and x scaled back exactly
    // (a conductivity of 1e301 broke the iterative solve down on its first step). The
    // fixed rows stay unit rows, their values x / 2^e.
    const int e = dynamics::scale_unit_row_system(k, fixed, r, x);
    sol.stats = solve_spd_sys(k, r, x, solver, 1, nullptr, &sol.choice, &mesh);
    if (e != 0)
        for (double& v : x) v = std::ldexp(v, e);
    report_time("linear solve", t_solve);
    if (!sol.stats.converged) return "linear solver failed (" + sol.stats.to_string() + ")";
    for (std::size_t j = 0; shift != 0 && j < n; ++j)
        if (!std::isfinite(std::ldexp(x[j], shift)))
            return "the temperature at node " + std::to_string(j) +
                   " is beyond the largest number (about 1.8e308): the heat loads are too large to solve; "
                   "give the loads in SI units (W, W/m^2, W/m^3)";

    std::vector<double> reactions(n, 0.0);
    Kernel kernel;
    SmallMatrix ke;
    std::vector<double> no_load;
    for (std::size_t c : touching) {
        cell_into(mesh, conductivity, std::nullopt, c, kernel, ke, no_load);
        const auto& nodes = mesh.cells[c];
        for (std::size_t a = 0; a < nodes.size(); ++a) {
            if (!fixed[nodes[a]]) continue;
            double s = -0.0;
            for (std::size_t b = 0; b < nodes.size(); ++b) s += ke(a, b) * x[nodes[b]];
            reactions[nodes[a]] += s;
        }
    }
    for (const auto& [a, b, v] : fixed_rows) reactions[a] += v * x[b];
    for (const auto& [j, load] : fixed_loads) reactions[j] -= load;
    if (shift != 0) {
        for (double& v : x) v = std::ldexp(v, shift);
        for (double& v : reactions) v = std::ldexp(v, shift);
    }
    sol.t = std::move(x);
    sol.reactions = std::move(reactions);
    return sol;
}

}  // namespace qor_mech
