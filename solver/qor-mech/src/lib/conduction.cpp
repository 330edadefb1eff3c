#include "qor_mech/conduction.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace qor_mech {

using qor_mesh::Mesh;

ConductionProblem::ConductionProblem(const Mesh& mesh, double k)
    : fixed(mesh.nodes.size()), conductivity(k), mesh_(&mesh) {}

Matrix ConductionProblem::cell_matrix(std::size_t cell, std::vector<double>* load) const {
    std::vector<double> fe;
    Matrix ke = cell_matrix(cell, fe);
    if (load)
        for (std::size_t a = 0; a < fe.size(); ++a) (*load)[mesh_->cells[cell][a]] += fe[a];
    return ke;
}

Matrix ConductionProblem::cell_matrix(std::size_t cell, std::vector<double>& fe) const {
    const Mesh& mesh = *mesh_;
    const std::vector<Vec3> xs = cell_coords(mesh, cell);
    const std::size_t n = xs.size();
    const unsigned d = mesh.dim;
    Matrix ke = zero_matrix(n, n);
    fe.assign(n, 0.0);
    for (const auto& p : element::gauss_cell_rule(mesh.cell_type)) {
        const element::EvalPoint ep = element::eval_cell(mesh.cell_type, xs, {p[0], p[1], p[2]}, d);
        const double omega = p[3] * ep.det_j;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b) {
                double g = -0.0;
                for (unsigned q = 0; q < d; ++q) g += ep.shape_gradients[a][q] * ep.shape_gradients[b][q];
                ke[a][b] += g * conductivity * omega;
            }
        if (source) {
            const double s = (*source)(ep.position);
            for (std::size_t a = 0; a < n; ++a) fe[a] += ep.shape_values[a] * s * omega;
        }
    }
    return ke;
}

namespace {

void add_at(qor_linalg::CsrMatrix& k, std::size_t i, std::size_t j, double v) {
    if (auto pos = k.find(i, j)) k.values[*pos] += v;
}

}  // namespace

std::variant<ThermalSolution, std::string> ConductionProblem::solve() const {
    const Mesh& mesh = *mesh_;
    const std::size_t n = mesh.nodes.size();
    if (convection.empty() && std::none_of(fixed.begin(), fixed.end(), [](const auto& v) { return v.has_value(); }))
        return std::string("no temperature or convection condition: the problem is singular");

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

    const Instant t_assembly = now();
    auto is_fixed = [this](std::size_t j) {
        QOR_CHECK(j < fixed.size(), "index out of range: node " + std::to_string(j));
        return fixed[j].has_value();
    };
    qor_linalg::CsrMatrix k = dof_pattern(mesh, 1, is_fixed, true);

    std::vector<double> f(n, 0.0), lift(n, 0.0);
    std::vector<std::size_t> touching;
    std::vector<std::tuple<std::size_t, std::size_t, double>> fixed_rows;

    // Straight into the pattern's values at each cell's positions, the cells
    // computed and added on the workers by groups that share no node (each
    // value gets its cells' shares in the same order for any worker count);
    // the source may be called from any of them.
    std::vector<char> is_fixed_node(n);
    for (std::size_t j = 0; j < n; ++j) is_fixed_node[j] = fixed[j].has_value() ? 1 : 0;
    CellPositions::check(k, is_fixed_node);
    struct CellValue {
        Matrix ke;
        std::vector<double> fe;
        std::vector<std::size_t> g;
        std::vector<std::uint32_t> pos;
    };
    std::vector<char> workers(qor_linalg::par::n_threads());
    assemble_cells<CellValue>(
        CellColouring::of(mesh), mesh.cells.size(), workers,
        [&](std::size_t c, char&, CellValue& v) {
            v.ke = cell_matrix(c, v.fe);
            const std::size_t m = v.ke.size();
            v.pos.resize(m * m);
            CellPositions::find(mesh, c, 1, k, is_fixed_node, v.g, v.pos.data());
        },
        [&](std::size_t, CellValue& v) {
            const std::size_t m = v.g.size();
            for (std::size_t a = 0; a < m; ++a) f[v.g[a]] += v.fe[a];
            for (std::size_t a = 0; a < m; ++a) {
                const std::size_t A = v.g[a];
                if (fixed[A]) continue;
                for (std::size_t b = 0; b < m; ++b) {
                    const std::uint32_t p = v.pos[a * m + b];
                    if (p == CellPositions::kFixedColumn)
                        lift[A] -= v.ke[a][b] * *fixed[v.g[b]];
                    else
                        k.values[p] += v.ke[a][b];
                }
            }
        },
        [&](std::size_t c, CellValue& v) {
            if (std::any_of(v.g.begin(), v.g.end(), [&](std::size_t m) { return fixed[m].has_value(); }))
                touching.push_back(c);
        });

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

    ThermalSolution sol;
    const Instant t_solve = now();
    sol.stats = solve_spd_sys(k, r, x, solver, 1, nullptr, &sol.choice, &mesh);
    report_time("linear solve", t_solve);
    if (!sol.stats.converged) return "linear solver failed (" + sol.stats.to_string() + ")";

    std::vector<double> reactions(n, 0.0);
    for (std::size_t c : touching) {
        const Matrix ke = cell_matrix(c, nullptr);
        const auto& nodes = mesh.cells[c];
        for (std::size_t a = 0; a < nodes.size(); ++a) {
            if (!fixed[nodes[a]]) continue;
            double s = -0.0;
            for (std::size_t b = 0; b < nodes.size(); ++b) s += ke[a][b] * x[nodes[b]];
            reactions[nodes[a]] += s;
        }
    }
    for (const auto& [a, b, v] : fixed_rows) reactions[a] += v * x[b];
    for (const auto& [j, load] : fixed_loads) reactions[j] -= load;
    sol.t = std::move(x);
    sol.reactions = std::move(reactions);
    return sol;
}

}  // namespace qor_mech
