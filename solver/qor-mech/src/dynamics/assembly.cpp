#include "qor_mech/dynamics/assembly.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/cell_assembly.hpp"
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
    std::vector<char> is_fixed(fixed.size());
    for (std::size_t d = 0; d < fixed.size(); ++d) is_fixed[d] = fixed[d].has_value() ? 1 : 0;
    qor_linalg::CsrMatrix a =
        dof_pattern(mesh, mesh.dim, [&is_fixed](std::size_t d) { return is_fixed.at(d) != 0; }, unit_diagonal);
    const CellPositions positions(mesh, mesh.dim, a, is_fixed);
    const std::size_t n = positions.cell_dofs();
    double* values = a.values.data();
    for_each_cell_par<Matrix>(
        mesh.cells.size(),
        [&](std::size_t c) {
            Matrix ke = element(c);
            QOR_CHECK(ke.size() == n, "element matrix has one row per cell dof");
            for (const auto& row : ke) QOR_CHECK(row.size() == n, "element matrix has one column per cell dof");
            return ke;
        },
        [&](std::size_t c, Matrix ke) {
            const std::uint32_t* pos = positions.of(c);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t* pi = pos + i * n;
                const double* ki = ke[i].data();
                for (std::size_t j = 0; j < n; ++j)
                    if (pi[j] < CellPositions::kFixedColumn) values[pi[j]] += ki[j];
            }
        });
    if (unit_diagonal)
        for (std::size_t d = 0; d < fixed.size(); ++d)
            if (is_fixed[d]) a.values[*a.find(d, d)] += 1.0;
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
