#include "qor_mech/dynamics/assembly.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/solid/element_stiffness.hpp"

namespace qor_mech::dynamics {

std::vector<std::size_t> gdofs(const qor_mesh::Mesh& mesh, std::size_t cell) {
    std::vector<std::size_t> out;
    const unsigned d = mesh.dim;
    out.reserve(mesh.cells[cell].size() * d);
    for (auto n : mesh.cells[cell])
        for (unsigned c = 0; c < d; ++c) out.push_back(static_cast<std::size_t>(n) * d + c);
    return out;
}

std::vector<Vec3> coords(const qor_mesh::Mesh& mesh, std::size_t cell) { return cell_coords(mesh, cell); }

qor_linalg::CsrMatrix assemble(const ElasticityProblem& problem, bool unit_diagonal, const ElementMatrix& element) {
    const auto& mesh = problem.mesh();
    const auto& fixed = problem.fixed;
    auto is_fixed = [&fixed](std::size_t d) { return fixed[d].has_value(); };
    qor_linalg::CsrMatrix a = dof_pattern(mesh, mesh.dim, is_fixed, unit_diagonal);
    for (std::size_t c = 0; c < mesh.cells.size(); ++c) {
        const Matrix ke = element(c);
        const auto dofs = gdofs(mesh, c);
        QOR_CHECK(ke.size() == dofs.size(), "element matrix has one row per cell dof");
        for (std::size_t i = 0; i < dofs.size(); ++i) {
            const std::size_t r = dofs[i];
            if (is_fixed(r)) continue;
            for (std::size_t j = 0; j < dofs.size(); ++j) {
                const std::size_t col = dofs[j];
                if (is_fixed(col)) continue;
                auto pos = a.find(r, col);
                QOR_CHECK(pos.has_value(), "element entry lies in the pattern");
                a.values[*pos] += ke[i][j];
            }
        }
    }
    if (unit_diagonal)
        for (std::size_t d = 0; d < fixed.size(); ++d)
            if (is_fixed(d)) a.values[*a.find(d, d)] += 1.0;
    return a;
}

Matrix element_stiffness(const ElasticityProblem& problem, std::size_t cell, const Matrix& d, double t) {
    const auto& mesh = problem.mesh();
    const auto xs = coords(mesh, cell);
    return solid::stiffness_with_loads(mesh.cell_type, xs, mesh.dim, d, d.size(), t, problem.incompatible_modes,
                                       problem.bubble)
        .stiffness;
}

qor_linalg::CsrMatrix stiffness(const ElasticityProblem& problem) {
    const Matrix d = problem.d_matrix();
    const double t = problem.thickness_factor();
    return assemble(problem, true, [&](std::size_t c) { return element_stiffness(problem, c, d, t); });
}

}  // namespace qor_mech::dynamics
