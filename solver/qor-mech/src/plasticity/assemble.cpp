#include "qor_mech/plasticity/assemble.hpp"

#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/plasticity/point_update.hpp"
#include "qor_mech/solid/b_matrix.hpp"

namespace qor_mech::plasticity {

namespace {

struct PointData {
    Matrix b;       // model strain rows x cell dofs
    double weight;  // w |J| t
    double vol_weight;  // w |J|
};

}  // namespace

std::variant<Assembly, std::string> assemble(Model model, const qor_mesh::Mesh& mesh, const PointLaw& law,
                                             const element::Rule& rule, double thickness, std::span<const double> u,
                                             const CellStates& committed,
                                             std::span<const std::optional<double>> prescribed,
                                             const std::vector<double>* increment) {
    const unsigned dim = mesh.dim;
    const std::size_t ndof = mesh.nodes.size() * dim;
    QOR_CHECK(u.size() == ndof && prescribed.size() == ndof, "displacement and prescribed lists have ndof entries");
    QOR_CHECK(committed.size() == mesh.cells.size(), "one state list per cell");
    const std::size_t npc = mesh.cells.empty() ? 0 : mesh.cells[0].size();
    const std::size_t nde = npc * dim;

    Assembly out;
    out.tangent = qor_linalg::Triplets::with_capacity(ndof, ndof, nde * nde * mesh.cells.size() + ndof);
    out.internal_force.assign(ndof, 0.0);
    out.lift.assign(ndof, 0.0);
    out.states = committed;
    const bool bbar = model != Model::PlaneStress;
    const bool quad9 = mesh.cell_type == qor_mesh::CellType::Quad9;
    const std::size_t np = quad9 ? 3 : 1;

    try {
        std::vector<PointData> pts(rule.size());
        std::vector<std::size_t> dofs(nde);
        std::vector<double> ue(nde);
        for (std::size_t c = 0; c < mesh.cells.size(); ++c) {
            QOR_CHECK(committed[c].size() == rule.size(), "one state per rule point");
            const auto coords = cell_coords(mesh, c);
            const auto& cell = mesh.cells[c];
            for (std::size_t a = 0; a < npc; ++a)
                for (unsigned k = 0; k < dim; ++k) {
                    dofs[a * dim + k] = static_cast<std::size_t>(cell[a]) * dim + k;
                    ue[a * dim + k] = u[dofs[a * dim + k]];
                }
            for (std::size_t q = 0; q < rule.size(); ++q) {
                const Vec3 xi{rule[q][0], rule[q][1], rule[q][2]};
                const auto ep = element::eval_cell(mesh.cell_type, coords, xi, dim);
                Matrix b = solid::b_matrix(ep.shape_gradients, dim);
                if (model == Model::PlaneStrain) b.insert(b.begin() + 2, std::vector<double>(nde, 0.0));
                pts[q].b = std::move(b);
                pts[q].vol_weight = rule[q][3] * ep.det_j;
                pts[q].weight = pts[q].vol_weight * thickness;
            }
            if (bbar) {
                auto basis = [&](std::size_t q) {
                    std::vector<double> p{1.0};
                    if (quad9) {
                        p.push_back(rule[q][0]);
                        p.push_back(rule[q][1]);
                    }
                    return p;
                };
                Matrix m(np, std::vector<double>(np, 0.0));
                Matrix g(np, std::vector<double>(nde, 0.0));
                std::vector<std::vector<double>> bvol(rule.size(), std::vector<double>(nde, 0.0));
                for (std::size_t q = 0; q < rule.size(); ++q) {
                    const auto p = basis(q);
                    for (std::size_t j = 0; j < nde; ++j)
                        bvol[q][j] = pts[q].b[0][j] + pts[q].b[1][j] + pts[q].b[2][j];
                    for (std::size_t i = 0; i < np; ++i) {
                        for (std::size_t k = 0; k < np; ++k) m[i][k] += pts[q].vol_weight * p[i] * p[k];
                        for (std::size_t j = 0; j < nde; ++j) g[i][j] += pts[q].vol_weight * p[i] * bvol[q][j];
                    }
                }
                Matrix proj(np, std::vector<double>(nde, 0.0));
                for (std::size_t j = 0; j < nde; ++j) {
                    std::vector<double> col(np);
                    for (std::size_t i = 0; i < np; ++i) col[i] = g[i][j];
                    auto x = qor_linalg::dense_solve(m, col);
                    QOR_CHECK(x.has_value(), "B-bar pressure mass matrix is regular");
                    for (std::size_t i = 0; i < np; ++i) proj[i][j] = (*x)[i];
                }
                for (std::size_t q = 0; q < rule.size(); ++q) {
                    const auto p = basis(q);
                    for (std::size_t j = 0; j < nde; ++j) {
                        double bbar_j = 0.0;
                        for (std::size_t i = 0; i < np; ++i) bbar_j += p[i] * proj[i][j];
                        const double add = (bbar_j - bvol[q][j]) / 3.0;
                        for (int r = 0; r < 3; ++r) pts[q].b[r][j] += add;
                    }
                }
            }
            Matrix ke = zero_matrix(nde, nde);
            for (std::size_t q = 0; q < rule.size(); ++q) {
                const Matrix& b = pts[q].b;
                const std::size_t ns = b.size();
                std::vector<double> eps(ns, 0.0);
                for (std::size_t r = 0; r < ns; ++r)
                    for (std::size_t j = 0; j < nde; ++j) eps[r] += b[r][j] * ue[j];
                auto upd = point_update(model, law, eps, committed[c][q]);
                if (auto* err = std::get_if<std::string>(&upd)) return std::move(*err);
                auto& pu = std::get<PointUpdate>(upd);
                out.states[c][q] = pu.state;
                const double w = pts[q].weight;
                for (std::size_t j = 0; j < nde; ++j) {
                    double f = 0.0;
                    for (std::size_t r = 0; r < ns; ++r) f += b[r][j] * pu.stress[r];
                    out.internal_force[dofs[j]] += f * w;
                }
                // C B, skipping zero entries of B
                Matrix cb(ns, std::vector<double>(nde, 0.0));
                for (std::size_t r = 0; r < ns; ++r)
                    for (std::size_t s = 0; s < ns; ++s) {
                        const double crs = pu.tangent[r][s];
                        if (crs == 0.0) continue;
                        for (std::size_t j = 0; j < nde; ++j)
                            if (b[s][j] != 0.0) cb[r][j] += crs * b[s][j];
                    }
                for (std::size_t r = 0; r < ns; ++r)
                    for (std::size_t i = 0; i < nde; ++i) {
                        const double bri = b[r][i];
                        if (bri == 0.0) continue;
                        for (std::size_t j = 0; j < nde; ++j) ke[i][j] += bri * cb[r][j] * w;
                    }
            }
            for (std::size_t i = 0; i < nde; ++i) {
                const std::size_t row = dofs[i];
                if (prescribed[row].has_value()) continue;
                for (std::size_t j = 0; j < nde; ++j) {
                    const std::size_t col = dofs[j];
                    if (!prescribed[col].has_value())
                        out.tangent.push(row, col, ke[i][j]);
                    else if (increment != nullptr)
                        out.lift[row] += ke[i][j] * (*increment)[col];
                }
            }
        }
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
    for (std::size_t d = 0; d < ndof; ++d)
        if (prescribed[d].has_value()) out.tangent.push(d, d, 1.0);
    return out;
}

}  // namespace qor_mech::plasticity
