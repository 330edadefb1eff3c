#include "qor_mech/elasticity.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/solid/plain_assembly.hpp"
#include "qor_mech/spd_solver.hpp"
#include "dynamics/eigen_solve.hpp"
#include "dynamics/rigid_motions.hpp"
#include "element/shape.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qor_mech {

using qor_mesh::Mesh;

namespace {

// Degrees of freedom of a cell, node-major, component-minor.
void cell_dofs(const Mesh& mesh, std::size_t cell, unsigned d, std::vector<std::size_t>& g) {
    const auto& nodes = mesh.cells[cell];
    g.resize(nodes.size() * d);
    for (std::size_t j = 0; j < nodes.size(); ++j)
        for (unsigned k = 0; k < d; ++k) g[j * d + k] = static_cast<std::size_t>(nodes[j]) * d + k;
}

// A cell's displacements, node-major, component-minor.
std::vector<double> cell_displacements(const Mesh& mesh, std::size_t cell, unsigned d,
                                       const std::vector<double>& u) {
    const auto& nodes = mesh.cells[cell];
    std::vector<double> ue(nodes.size() * d);
    for (std::size_t j = 0; j < nodes.size(); ++j)
        for (unsigned k = 0; k < d; ++k) ue[j * d + k] = u.at(nodes[j] * d + k);
    return ue;
}

}  // namespace

ElasticityProblem::ElasticityProblem(const Mesh& mesh, const Material& mat)
    : fixed(mesh.nodes.size() * mesh.dim), material(mat), mesh_(&mesh) {
    QOR_CHECK((mat.model == Model::Solid3D) == (mesh.dim == 3),
              std::string("model ") + std::string(model_name(mat.model)) + " does not match a mesh of dimension " +
                  std::to_string(mesh.dim));
}

std::optional<std::string> ElasticityProblem::set_temperature(std::vector<double> delta_t, double alpha) {
    if (delta_t.size() != mesh_->nodes.size())
        return "temperature field has " + std::to_string(delta_t.size()) + " values for " +
               std::to_string(mesh_->nodes.size()) + " nodes";
    if (!std::isfinite(alpha) || !std::all_of(delta_t.begin(), delta_t.end(), [](double v) { return std::isfinite(v); }))
        return std::string("thermal expansion and temperatures must be finite");
    temperature = TemperatureChange{std::move(delta_t), alpha};
    return std::nullopt;
}

Constitutive ElasticityProblem::law() const {
    if (orthotropic) return Constitutive::orthotropic(orthotropic->ply, orthotropic->angle, material.model);
    return Constitutive::isotropic(material, temperature ? temperature->alpha : 0.0);
}

Matrix ElasticityProblem::d_matrix() const { return law().d_matrix(); }

bool ElasticityProblem::has_thermal_loads() const {
    if (!temperature) return false;
    // NaN counts as non-zero.
    const bool expands = orthotropic.has_value() || temperature->alpha != 0.0;
    if (!expands) return false;
    return std::any_of(temperature->delta_t.begin(), temperature->delta_t.end(), [](double v) { return v != 0.0; });
}

solid::ElementStiffness ElasticityProblem::element_with(std::size_t cell, const Matrix& d, double t) const {
    return element_with(cell, d, t, cell_facts());
}

solid::ElementStiffness ElasticityProblem::element_with(std::size_t cell, const Matrix& d, double t,
                                                        const CellFacts& facts) const {
    const Mesh& mesh = *mesh_;
    const std::vector<Vec3> xs = cell_coords(mesh, cell);
    solid::ElementLoads loads;
    if (facts.thermal) {
        const auto& nodes = mesh.cells[cell];
        const std::vector<double>& dt = temperature->delta_t;
        loads.initial_strain = [&law = facts.law, &nodes, &dt](const element::EvalPoint& ep) {
            double v = -0.0;
            for (std::size_t i = 0; i < nodes.size(); ++i) v += ep.shape_values[i] * dt[nodes[i]];
            return law.eps0(v);
        };
    }
    // Refer to the caller's field rather than copying it: a copy of a callable
    // that wraps a script object would touch its reference count on a worker.
    if (body_force) loads.body_force = [f = &*body_force](const Vec3& x) { return (*f)(x); };
    return solid::stiffness_with_loads(mesh.cell_type, xs, mesh.dim, d, strain_size(material.model), t,
                                       incompatible_modes, bubble, loads);
}

std::vector<double> ElasticityProblem::external_load() const {
    const Mesh& mesh = *mesh_;
    const unsigned d = mesh.dim;
    const double t = thickness_factor();
    std::vector<double> f(mesh.nodes.size() * d, 0.0);
    auto add = [&](std::uint64_t node, unsigned k, double v) {
        QOR_CHECK(node < mesh.nodes.size(), "index out of range: node " + std::to_string(node));
        f[node * d + k] += v;
    };
    if (body_force) {
        const element::Rule rule = element::gauss_cell_rule(mesh.cell_type);
        for (std::size_t c = 0; c < mesh.cells.size(); ++c) {
            const std::vector<Vec3> xs = cell_coords(mesh, c);
            for (const auto& p : rule) {
                const element::EvalPoint ep = element::eval_cell(mesh.cell_type, xs, {p[0], p[1], p[2]}, d);
                const Vec3 b = (*body_force)(ep.position);
                for (std::size_t j = 0; j < mesh.cells[c].size(); ++j)
                    for (unsigned k = 0; k < d; ++k)
                        add(mesh.cells[c][j], k, ep.shape_values[j] * b[k] * ep.det_j * p[3] * t);
            }
        }
    }
    for (const Traction& tr : tractions) {
        auto it = mesh.facet_sets.find(tr.set);
        QOR_CHECK(it != mesh.facet_sets.end(), "no facet set named '" + tr.set + "'");
        const qor_mesh::FacetSet& set = it->second;
        const element::Rule rule = element::facet_rule(set.facet_type);
        std::vector<Vec3> xs;
        for (const auto& facet : set.facets) {
            xs.clear();
            for (auto n : facet) {
                QOR_CHECK(n < mesh.nodes.size(), "index out of range: node " + std::to_string(n));
                xs.push_back(mesh.nodes[n]);
            }
            for (const auto& p : rule) {
                const element::FacetPoint fp = element::eval_facet(set.facet_type, xs, {p[0], p[1], p[2]});
                const Vec3 tau = tr.value(fp.position);
                for (std::size_t j = 0; j < facet.size(); ++j)
                    for (unsigned k = 0; k < d; ++k) add(facet[j], k, fp.shape_values[j] * tau[k] * fp.scale * p[3] * t);
            }
        }
    }
    for (const PointLoad& pl : point_loads)
        for (unsigned k = 0; k < d; ++k) add(pl.node, k, pl.force[k]);
    // A NaN or an infinity would only surface as a failed linear solve.
    for (std::size_t i = 0; i < f.size(); ++i)
        if (!std::isfinite(f[i]))
            throw qor::UserError("the load at node " + std::to_string(i / d) +
                                 " is not finite (NaN or infinite): check the load values and functions");
    return f;
}

std::vector<double> ElasticityProblem::load_vector() const {
    std::vector<double> f = external_load();
    const bool bubble_loads = body_force.has_value() && solid::bubble_active(mesh_->cell_type, bubble);
    if (!has_thermal_loads() && !bubble_loads) return f;
    const Matrix d = d_matrix();
    const double t = thickness_factor();
    const unsigned dim = mesh_->dim;
    std::vector<std::size_t> g;
    const CellFacts facts = cell_facts();
    for_each_cell_par<std::vector<double>>(
        mesh_->cells.size(), [&](std::size_t c) { return element_with(c, d, t, facts).loads; },
        [&](std::size_t c, std::vector<double> fe) {
            cell_dofs(*mesh_, c, dim, g);
            for (std::size_t a = 0; a < std::min(fe.size(), g.size()); ++a) f[g[a]] += fe[a];
        });
    return f;
}

std::variant<ElasticSolution, std::string> ElasticityProblem::solve() const { return solve_on(nullptr); }

std::variant<ElasticSolution, std::string> ElasticityProblem::solve_with(const SpdSolver& k_solver) const {
    return solve_on(&k_solver);
}

std::variant<ElasticSolution, std::string> ElasticityProblem::solve_on(const SpdSolver* k_solver) const {
    const Mesh& mesh = *mesh_;
    const unsigned d = mesh.dim;
    if (std::none_of(fixed.begin(), fixed.end(), [](const auto& v) { return v.has_value(); }))
        return std::string("no displacement constraints: the stiffness matrix is singular");
    if (orthotropic)
        if (auto err = orthotropic->ply.validate()) return *err;
    // K is singular along a motion the supports leave free; its factor can still pass the
    // backward-error test and return a displacement of round-off size (the buckling
    // analysis has refused such supports before it calls here).
    if (k_solver == nullptr)
        if (auto err = dynamics::unheld_part("static analysis", mesh, fixed)) return std::move(*err);
    const Constitutive lw = law();
    const Matrix dm = lw.d_matrix();
    const double t = thickness_factor();

    std::vector<double> f_ext = external_load();
    std::vector<double> r = f_ext;

    const Instant t_pattern = now();
    std::vector<char> is_fixed_dof(fixed.size());
    {
        const auto rs = qor_linalg::par::ranges(
            fixed.size(), std::min<std::size_t>(qor_linalg::par::n_threads(), fixed.size() / (std::size_t{1} << 16)));
        auto flags = [&](std::size_t j) {
            for (std::size_t i = rs[j].first; i < rs[j].second; ++i) is_fixed_dof[i] = fixed[i].has_value() ? 1 : 0;
        };
        if (rs.size() <= 1)
            for (std::size_t j = 0; j < rs.size(); ++j) flags(j);
        else
            qor_linalg::par::run_workers(rs.size(), flags, "a scoped thread panicked");
    }
    // Cells without loads or a bubble take the workspace kernels: the plain
    // one, or the incompatible modes condensed in the cell's own arrays.
    const CellFacts facts = cell_facts();
    const bool condensed = solid::incompatible_modes_active(mesh.cell_type, incompatible_modes);
    const bool plain = !facts.thermal && !solid::bubble_active(mesh.cell_type, bubble);
    // The tiles of the plain path are coloured while the pattern clears its values.
    std::optional<TileColouring> tile_colours;
    std::function<void()> colour_tiles;
    if (plain) colour_tiles = [&] { tile_colours = TileColouring::of(mesh); };
    qor_linalg::CsrMatrix k = dof_pattern(mesh, d, is_fixed_dof, true, colour_tiles);
    report_time("sparsity pattern", t_pattern);

    // One assembly of this pattern: each cell's positions are found by the
    // worker that computes it and dropped with the block.
    CellPositions::check(k, is_fixed_dof);

    ElasticSolution sol;
    sol.modes.reserve(mesh.cells.size());
    std::vector<std::size_t> touching;
    struct CellValue {
        SmallMatrix k;
        NodePairPositions pos;
        std::vector<double> loads;
        std::optional<solid::InternalModes> internal;
    };
    double* values = k.values.data();
    // Adds one cell's matrix (and its loads and the couplings to prescribed
    // values into the right side): only rows of the cell's nodes.
    auto add_cell = [&](const CellValue& v) {
        const NodePairPositions& ps = v.pos;
        const std::size_t n = ps.g.size(), nn = n / d;
        if (v.loads.empty() && ps.all_free) {
            // No load and no prescribed dof: node blocks of D consecutive entries.
            solid::add_free_blocks(values, ps, v.k, d);
            return;
        }
        for (std::size_t a = 0; a < n; ++a) {
            const std::size_t i = ps.g[a];
            if (a < v.loads.size()) {
                r[i] += v.loads[a];
                f_ext[i] += v.loads[a];
            }
            if (fixed[i]) continue;
            const double* ka = v.k.row(a);
            double* row = values + ps.row[a];
            const std::uint32_t* pair = ps.pair.data() + (a / d) * nn;
            for (std::size_t b = 0; b < n; ++b) {
                const std::uint32_t q = ps.rank[b];
                if (q != CellPositions::kFixedColumn)
                    row[pair[b / d] + q] += ka[b];
                else
                    r[i] -= *fixed[ps.g[b]] * ka[b];
            }
        }
    };
    if (plain) {
        // Storage mapped on the workers: on one thread its pages cost more
        // than the empty entries written into them.
        qor_linalg::par::reserve_fresh(sol.modes, mesh.cells.size());
        sol.modes.resize(mesh.cells.size());
        std::vector<solid::PlainCellWork> plain_work(qor_linalg::par::n_threads());
        touching = solid::assemble_plain_stiffness({mesh, d, dm, strain_size(material.model), t, condensed, fixed,
                                                    is_fixed_dof, *tile_colours},
                                                   k, r, plain_work);
    } else {
        struct Work {};  // the general kernel keeps nothing from cell to cell
        std::vector<Work> work(qor_linalg::par::n_threads());
        assemble_cells<CellValue>(
            CellColouring::of(mesh), mesh.cells.size(), work,
            [&](std::size_t c, Work&, CellValue& v) {
                const std::size_t n = mesh.cells[c].size() * d;
                v.pos.find(mesh, c, d, k, is_fixed_dof);
                solid::ElementStiffness e = element_with(c, dm, t, facts);
                QOR_CHECK(e.stiffness.size() == n, "element matrix size differs from the cell's dofs");
                v.k.assign(n, n);
                for (std::size_t a = 0; a < n; ++a) std::copy_n(e.stiffness[a].begin(), n, v.k.row(a));
                v.loads = std::move(e.loads);
                v.internal = std::move(e.internal);
            },
            [&](std::size_t, CellValue& v) { add_cell(v); },
            [&](std::size_t c, CellValue& v) {
                sol.modes.push_back(std::move(v.internal));
                for (std::size_t i : v.pos.g)
                    if (fixed[i]) {
                        touching.push_back(c);
                        break;
                    }
            });
    }

    std::vector<double> x(fixed.size(), 0.0);
    std::vector<std::size_t> g_cell;
    prescribe_rows(k, fixed, r, x, "prescribed row without its diagonal");
    report_time("assembly (" + std::to_string(mesh.cells.size()) + " cells, " + std::to_string(k.nnz()) + " nonzeros)",
                t_pattern);
    // Each load and prescribed value is in range; the stiffness times one of them need not be
    // (an elastic modulus of 1e250 Pa times a free strain of 1e60): the solve failed on it
    // as "relative residual NaN" and blamed the supports.
    // A modulus below the normal doubles (1e-310 Pa) leaves the stiffness in underflow (its
    // internal modes' condensation NaN, or its solve): said so where the assembly or the solve
    // fails on it, not blamed on the prescribed displacements, the supports or the solver.
    auto underflowed = [&]() -> std::optional<std::string> {
        if (orthotropic || !(material.youngs_modulus > 0.0 &&
                             material.youngs_modulus < std::numeric_limits<double>::min()))
            return std::nullopt;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3g", material.youngs_modulus);
        return std::string("the stiffness matrix underflows the range of a double (the elastic modulus of ") + buf +
               " Pa is below the smallest normal double, about 2.2e-308)";
    };
    if (!std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); })) {
        if (auto err = underflowed()) return std::move(*err);
        return std::string(
            "the stiffness times the prescribed displacements and thermal strains is not finite (NaN or infinite): "
            "the elastic modulus, or its product with them, passes the largest double");
    }

    const Instant t_solve = now();
    auto coords = std::make_shared<std::vector<double>>();
    coords->reserve(3 * mesh.nodes.size());
    for (const auto& p : mesh.nodes) coords->insert(coords->end(), {p[0], p[1], p[2]});
    if (k_solver == nullptr) {
        // The stiffness is solved as 2^e K (x / 2^e) = r with its largest free diagonal brought
        // into [1, 2), and r with its largest entry brought into [0.5, 1), both by powers of
        // two (exact), x scaled back: the solvers' products and norms stay in range, and a
        // modulus 2^k times another solves to the same bits (the unit rows of the prescribed
        // dofs, their values x / 2^e, sit at the same place beside the stiffness). k and r are
        // not used after.
        const int e = dynamics::normalise_unit_row_system(k, fixed, r, x);
        int eb = 0;
        double most = 0.0;
        for (double v : r) most = std::max(most, std::abs(v));
        if (most > 0.0 && std::isfinite(most)) {
            std::frexp(most, &eb);
            for (double& v : r) v = std::ldexp(v, -eb);
            for (double& v : x) v = std::ldexp(v, -eb);
        }
        sol.stats = solve_spd_sys(k, r, x, solver, d, std::move(coords), &sol.choice, &mesh);
        if (e + eb != 0)
            for (double& v : x) v = std::ldexp(v, e + eb);
    } else if (k_solver->is_direct()) {
        sol.stats = refined_solve(k, *k_solver->factor(), r, x);
    } else {
        sol.stats = k_solver->solve(r, x);
    }
    report_time("linear solve", t_solve);
    if (!sol.stats.converged) {
        if (auto err = underflowed()) return std::move(*err);
        // A run cut off by its iteration limit says so: the supports need not be at fault (the
        // callers check them before the solve).
        if (sol.stats.iterations >= solver.max_iter)
            return "linear solver failed (" + sol.stats.to_string() + "): the iterative solver stopped at its limit of " +
                   std::to_string(solver.max_iter) + " iterations; raise max_iter or choose the direct solver";
        return "linear solver failed (" + sol.stats.to_string() + "); check constraints for rigid-body modes";
    }
    if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }))
        return std::string("the displacement is not finite (NaN or infinite): it exceeds the largest double");

    // Each cell keeps the amplitudes of its internal modes alone (a coupling
    // of n_a x n_dof per cell would outweigh the stiffness matrix): from the
    // kept coupling, or the condensation again where the kernel kept none.
    if (plain && condensed) {
        const std::size_t n_cells = mesh.cells.size();
        const std::size_t n_a = std::size_t{d} * d;
        const auto parts = qor_linalg::par::ranges(
            n_cells, std::min<std::size_t>(qor_linalg::par::n_threads(), n_cells / qor_linalg::tuning::kCellsPerPart));
        auto recover = [&](std::size_t j) {
            solid::CondensedWork w;
            std::vector<Vec3> xs;
            std::vector<double> ue;
            for (std::size_t c = parts[j].first; c < parts[j].second; ++c) {
                const auto& nodes = mesh.cells[c];
                xs.clear();
                ue.clear();
                for (auto node : nodes) {
                    xs.push_back(mesh.nodes[node]);
                    for (unsigned q = 0; q < d; ++q) ue.push_back(x[std::size_t{node} * d + q]);
                }
                solid::InternalModes& m = sol.modes[c].emplace();
                m.incompatible_modes = true;
                m.load_offset.resize(n_a);
                solid::condensed_amplitudes(mesh.cell_type, xs, d, dm, strain_size(material.model), t, w, ue,
                                            m.load_offset);
            }
        };
        if (parts.size() <= 1)
            for (std::size_t j = 0; j < parts.size(); ++j) recover(j);
        else
            qor_linalg::par::run_workers(parts.size(), recover, "a scoped thread panicked");
    } else {
        std::vector<double> ue;
        for (std::size_t c = 0; c < sol.modes.size(); ++c) {
            if (!sol.modes[c]) continue;
            solid::InternalModes& m = *sol.modes[c];
            const std::size_t n_a = std::min(m.coupling.rows(), m.load_offset.size());
            cell_dofs(mesh, c, d, g_cell);
            for (std::size_t i = 0; i < n_a; ++i) {
                const double* row = m.coupling.row(i);
                double s = 0.0;
                for (std::size_t j = 0; j < std::min(m.coupling.cols(), g_cell.size()); ++j) s += row[j] * x[g_cell[j]];
                m.load_offset[i] -= s;
            }
            m.load_offset.resize(n_a);
            m.coupling = SmallMatrix{};
        }
    }

    std::vector<double> reactions(fixed.size(), 0.0);
    std::vector<std::size_t> g;
    for (std::size_t c : touching) {
        const std::vector<Vec3> xs = cell_coords(mesh, c);
        const solid::ElementStiffness e = solid::stiffness_with_loads(
            mesh.cell_type, xs, d, dm, strain_size(material.model), t, incompatible_modes, bubble);
        cell_dofs(mesh, c, d, g);
        for (std::size_t a = 0; a < g.size(); ++a) {
            if (!fixed[g[a]]) continue;
            double s = -0.0;
            for (std::size_t b = 0; b < g.size(); ++b) s += e.stiffness[a][b] * x[g[b]];
            reactions[g[a]] += s;
        }
    }
    for (std::size_t j = 0; j < fixed.size(); ++j)
        if (fixed[j]) reactions[j] -= f_ext[j];

    sol.law = lw;
    sol.model = material.model;
    sol.u = std::move(x);
    sol.reactions = std::move(reactions);
    sol.temperature = temperature;
    sol.dim = d;
    return sol;
}

CellStrain ElasticSolution::cell_strain(const Mesh& mesh, std::size_t cell, const Vec3& xi) const {
    QOR_CHECK(cell < mesh.cells.size(), "index out of range: cell " + std::to_string(cell));
    const auto& nodes = mesh.cells[cell];
    const std::vector<double> ue = cell_displacements(mesh, cell, dim, u);
    const std::vector<Vec3> xs = cell_coords(mesh, cell);
    const solid::InternalModes* im = cell < modes.size() && modes[cell] ? &*modes[cell] : nullptr;
    solid::StrainAtPoint sp = solid::strain(mesh.cell_type, xs, dim, ue, xi, im);
    CellStrain out;
    out.strain = std::move(sp.strain);
    for (unsigned k = 0; k < dim; ++k) {
        double v = -0.0;
        for (std::size_t j = 0; j < nodes.size(); ++j) v += sp.point.shape_values[j] * ue[j * dim + k];
        out.displacement[k] = v;
    }
    out.position = sp.point.position;
    return out;
}

std::vector<std::array<double, 6>> ElasticSolution::nodal_stress(const Mesh& mesh) const {
    const Matrix dm = law.d_matrix();
    std::vector<std::array<double, 6>> s(mesh.nodes.size(), std::array<double, 6>{});
    std::vector<double> count(mesh.nodes.size(), 0.0);
    if (mesh.cells.empty()) return s;
    const std::vector<Vec3> xis = element::node_natural_coords(mesh.cell_type);
    // Cells without internal modes take the shape derivatives at their nodes
    // evaluated once (the same numbers as strains gives).
    const solid::PointStrains plain(mesh.cell_type,
                                    std::span(xis).first(std::min(xis.size(), mesh.cells.front().size())));
    // The stresses of a cell's nodes on the workers, summed per node in cell order.
    for_each_cell_par<std::vector<std::array<double, 6>>>(
        mesh.cells.size(),
        [&](std::size_t c) {
            // cell_strain at each node, the cell gathered once.
            const auto& nodes = mesh.cells[c];
            const std::vector<double> ue = cell_displacements(mesh, c, dim, u);
            const std::vector<Vec3> xs = cell_coords(mesh, c);
            const solid::InternalModes* im = c < modes.size() && modes[c] ? &*modes[c] : nullptr;
            const std::span<const Vec3> points = std::span(xis).first(std::min(xis.size(), nodes.size()));
            std::vector<std::array<double, 6>> at(nodes.size());
            if (im == nullptr && points.size() == plain.size()) {
                std::vector<Vec3> gradients;
                std::vector<double> eps;
                for (std::size_t j = 0; j < at.size(); ++j) {
                    plain.at(xs, dim, ue, j, gradients, eps);
                    const double dt = temperature ? temperature->delta_t[nodes[j]] : 0.0;
                    at[j] = law.stress_full(dm, eps, dt);
                }
                return at;
            }
            const std::vector<solid::StrainAtPoint> sp = solid::strains(mesh.cell_type, xs, dim, ue, points, im);
            for (std::size_t j = 0; j < at.size(); ++j) {
                const double dt = temperature ? temperature->delta_t[nodes[j]] : 0.0;
                at[j] = law.stress_full(dm, sp.at(j).strain, dt);
            }
            return at;
        },
        [&](std::size_t c, std::vector<std::array<double, 6>> at) {
            for (std::size_t j = 0; j < at.size(); ++j) {
                const std::uint64_t m = mesh.cells[c][j];
                for (int q = 0; q < 6; ++q) s[m][q] += at[j][q];
                count[m] += 1.0;
            }
        });
    for (std::size_t m = 0; m < s.size(); ++m)
        if (count[m] > 0.0)
            for (int q = 0; q < 6; ++q) s[m][q] /= count[m];
    return s;
}

}  // namespace qor_mech
