#include "qor_mech/dynamics/assembly.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/small_matrix.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "qor_mech/solid/internal_modes.hpp"
#include "solid/mass.hpp"

#include <algorithm>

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

namespace {

// The loop of assemble, the element matrix written by element(cell, work, k)
// into a SmallMatrix with the calling worker's workspace.
template <class Work, class Element>
qor_linalg::CsrMatrix assemble_with(const ElasticityProblem& problem, bool unit_diagonal, std::vector<Work>& work,
                                    Element&& element) {
    const auto& mesh = problem.mesh();
    const auto& fixed = problem.fixed;
    std::vector<char> is_fixed(fixed.size());
    for (std::size_t d = 0; d < fixed.size(); ++d) is_fixed[d] = fixed[d].has_value() ? 1 : 0;
    qor_linalg::CsrMatrix a =
        dof_pattern(mesh, mesh.dim, [&is_fixed](std::size_t d) { return is_fixed.at(d) != 0; }, unit_diagonal);
    CellPositions::check(a, is_fixed);
    // Each cell's positions by node pairs (the matrix is a dof_pattern one): n x n
    // offsets found per cell instead of (n d)^2 positions; every entry gets the same
    // terms in the same order as by positions.
    struct CellValue {
        SmallMatrix k;
        NodePairPositions pos;
    };
    const unsigned d = mesh.dim;
    double* values = a.values.data();
    assemble_cells<CellValue>(
        CellColouring::of(mesh), mesh.cells.size(), work,
        [&](std::size_t c, Work& w, CellValue& v) {
            const std::size_t n = mesh.cells[c].size() * d;
            element(c, w, v.k);
            QOR_CHECK(v.k.rows() == n, "element matrix has one row per cell dof");
            QOR_CHECK(v.k.cols() == n, "element matrix has one column per cell dof");
            v.pos.find(mesh, c, d, a, is_fixed);
        },
        [&](std::size_t, CellValue& v) {
            const NodePairPositions& ps = v.pos;
            const std::size_t n = ps.g.size(), nn = n / d;
            for (std::size_t i = 0; i < n; ++i) {
                if (ps.row[i] == CellPositions::kFixedRow) continue;
                double* row = values + ps.row[i];
                const std::uint32_t* pair = ps.pair.data() + (i / d) * nn;
                const double* ki = v.k.row(i);
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t q = ps.rank[j];
                    if (q != CellPositions::kFixedColumn) row[pair[j / d] + q] += ki[j];
                }
            }
        },
        [](std::size_t, CellValue&) {});
    if (unit_diagonal)
        for (std::size_t d = 0; d < fixed.size(); ++d)
            if (is_fixed[d]) a.values[*a.find(d, d)] += 1.0;
    return a;
}

}  // namespace

qor_linalg::CsrMatrix assemble(const ElasticityProblem& problem, bool unit_diagonal, const ElementMatrix& element) {
    std::vector<char> work(qor_linalg::par::n_threads());
    return assemble_with(problem, unit_diagonal, work, [&](std::size_t c, char&, SmallMatrix& k) {
        const Matrix m = element(c);
        const std::size_t rows = m.size(), cols = rows == 0 ? 0 : m[0].size();
        for (const auto& row : m) QOR_CHECK(row.size() == cols, "element matrix has one column per cell dof");
        k.reshape(rows, cols);
        for (std::size_t i = 0; i < rows; ++i) std::copy_n(m[i].begin(), cols, k.row(i));
    });
}

Matrix element_stiffness(const ElasticityProblem& problem, std::size_t cell, const Matrix& d, double t) {
    const auto& mesh = problem.mesh();
    const auto xs = coords(mesh, cell);
    return solid::stiffness_with_loads(mesh.cell_type, xs, mesh.dim, d, d.size(), t, problem.incompatible_modes,
                                       problem.bubble)
        .stiffness;
}

namespace {

// The workspace kernels of element_stiffness for a cell without loads or a
// bubble (the same numbers bit for bit): each worker keeps its rule,
// derivatives and buffers from cell to cell, and the modes' coupling of a
// condensed cell is not formed.
struct StiffnessWork {
    solid::KernelWork plain;
    solid::CondensedWork condensed;
    std::vector<Vec3> xs;
};

void kernel_stiffness(const qor_mesh::Mesh& mesh, std::size_t c, const Matrix& d, double t, bool condensed,
                      StiffnessWork& w, SmallMatrix& k) {
    w.xs.clear();
    for (auto node : mesh.cells[c]) w.xs.push_back(mesh.nodes[node]);
    if (condensed)
        solid::condensed_into(mesh.cell_type, w.xs, mesh.dim, d, d.size(), t, w.condensed, k, nullptr);
    else
        solid::stiffness_into(mesh.cell_type, w.xs, mesh.dim, d, d.size(), t, w.plain, k);
}

}  // namespace

qor_linalg::CsrMatrix stiffness(const ElasticityProblem& problem) {
    const Matrix d = problem.d_matrix();
    const double t = problem.thickness_factor();
    const auto& mesh = problem.mesh();
    if (solid::bubble_active(mesh.cell_type, problem.bubble))
        return assemble(problem, true, [&](std::size_t c) { return element_stiffness(problem, c, d, t); });
    const bool condensed = solid::incompatible_modes_active(mesh.cell_type, problem.incompatible_modes);
    std::vector<StiffnessWork> work(qor_linalg::par::n_threads());
    return assemble_with(problem, true, work, [&](std::size_t c, StiffnessWork& w, SmallMatrix& k) {
        kernel_stiffness(mesh, c, d, t, condensed, w, k);
    });
}

qor_linalg::CsrMatrix mass(const ElasticityProblem& problem, double density, bool unit_diagonal) {
    const double t = problem.thickness_factor();
    const auto& mesh = problem.mesh();
    const auto& fixed = problem.fixed;
    const unsigned d = mesh.dim;
    std::vector<char> is_fixed(fixed.size());
    for (std::size_t j = 0; j < fixed.size(); ++j) is_fixed[j] = fixed[j].has_value() ? 1 : 0;
    qor_linalg::CsrMatrix a = dof_pattern(mesh, d, is_fixed, unit_diagonal);
    CellPositions::check(a, is_fixed);
    struct Work {
        solid::MassWork mass;
        std::vector<Vec3> xs;
    };
    struct CellValue {
        SmallMatrix m;
        NodePairPositions pos;
    };
    std::vector<Work> work(qor_linalg::par::n_threads());
    double* values = a.values.data();
    // The element mass couples each component with itself only: its other
    // entries are zeros, which would leave every sum as it is, and are not
    // added (the same bits as adding the whole matrix).
    assemble_cells<CellValue>(
        CellColouring::of(mesh), mesh.cells.size(), work,
        [&](std::size_t c, Work& w, CellValue& v) {
            w.xs.clear();
            for (auto node : mesh.cells[c]) w.xs.push_back(mesh.nodes[node]);
            solid::mass_into(mesh.cell_type, w.xs, d, density, t, w.mass, v.m);
            v.pos.find(mesh, c, d, a, is_fixed);
        },
        [&](std::size_t, CellValue& v) {
            const NodePairPositions& ps = v.pos;
            const std::size_t nn = ps.g.size() / d;
            for (std::size_t na = 0; na < nn; ++na)
                for (unsigned p = 0; p < d; ++p) {
                    const std::size_t i = na * d + p;
                    if (ps.row[i] == CellPositions::kFixedRow) continue;
                    double* row = values + ps.row[i];
                    const std::uint32_t* pair = ps.pair.data() + na * nn;
                    const double* mi = v.m.row(i);
                    for (std::size_t nb = 0; nb < nn; ++nb) {
                        const std::uint32_t q = ps.rank[nb * d + p];
                        if (q != CellPositions::kFixedColumn) row[pair[nb] + q] += mi[nb * d + p];
                    }
                }
        },
        [](std::size_t, CellValue&) {});
    if (unit_diagonal)
        for (std::size_t j = 0; j < fixed.size(); ++j)
            if (is_fixed[j]) a.values[*a.find(j, j)] += 1.0;
    return a;
}

qor_linalg::CsrMatrix stiffness_and_mass(const ElasticityProblem& problem, double ck, double cm, double density) {
    const Matrix d = problem.d_matrix();
    const double t = problem.thickness_factor();
    const auto& mesh = problem.mesh();
    const bool general = solid::bubble_active(mesh.cell_type, problem.bubble);
    const bool condensed = solid::incompatible_modes_active(mesh.cell_type, problem.incompatible_modes);
    struct Work {
        StiffnessWork stiffness;
        solid::MassWork mass;
        SmallMatrix m;
    };
    std::vector<Work> work(qor_linalg::par::n_threads());
    return assemble_with(problem, true, work, [&](std::size_t c, Work& w, SmallMatrix& k) {
        if (general) {
            const Matrix ke = element_stiffness(problem, c, d, t);
            const std::size_t n = ke.size();
            k.reshape(n, n);
            for (std::size_t i = 0; i < n; ++i) std::copy_n(ke[i].begin(), n, k.row(i));
            w.stiffness.xs = coords(mesh, c);
        } else {
            kernel_stiffness(mesh, c, d, t, condensed, w.stiffness, k);
        }
        solid::mass_into(mesh.cell_type, w.stiffness.xs, mesh.dim, density, t, w.mass, w.m);
        QOR_CHECK(w.m.rows() == k.rows(), "element mass and stiffness have the same dofs");
        const std::size_t n = k.rows() * k.cols();
        double* kv = k.data();
        const double* mv = w.m.data();
        for (std::size_t i = 0; i < n; ++i) kv[i] = ck * kv[i] + cm * mv[i];
    });
}

}  // namespace qor_mech::dynamics
