/*
 * Computes, for a given displacement vector, the tangent matrix, the internal forces, the trial
 * state of every rule point and the lift that known increments of prescribed dofs put on the
 * right-hand side. A TangentSystem carries the sparsity, the matrix positions of each cell and the
 * colouring, so repeated assemblies only refill values. assemble_cells is handed three callbacks:
 * one computes a cell into its own CellOut, one adds that into the shared matrix and vectors, one
 * gathers errors. Trial states start from the committed ones, which are never written here.
 */
#include "qor_mech/plasticity/assemble.hpp"

#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "plasticity/point_update.hpp"
#include "qor_mech/small_matrix.hpp"
#include "element/shape.hpp"

#include <cmath>

namespace qor_mech::plasticity {

namespace {

// A dof held at 0.0 is as fixed as one that is moved: only the presence of a value counts.
std::vector<char> fixed_flags(std::span<const std::optional<double>> prescribed) {
    std::vector<char> f(prescribed.size());
    for (std::size_t d = 0; d < f.size(); ++d) f[d] = prescribed[d].has_value() ? 1 : 0;
    return f;
}

// at() throws when the prescribed list is too short for the mesh, since this runs before the size
// checks of assemble.
qor_linalg::CsrMatrix tangent_pattern(const qor_mesh::Mesh& mesh, const std::vector<char>& fixed) {
    return dof_pattern(mesh, mesh.dim, [&fixed](std::size_t j) { return fixed.at(j) != 0; }, true);
}

// What one worker reuses from cell to cell.
struct CellWork {
    std::vector<SmallMatrix> b;  // per point: model strain rows x cell dofs
    std::vector<double> weight;      // w |J| t
    std::vector<double> vol_weight;  // w |J|
    // bvol is the volumetric row of B at each point; proj solves m proj = g, the projection of
    // bvol onto the pressure basis; cb is C B of the current point.
    SmallMatrix bvol, m, g, proj, cb;
    std::vector<double> ue, eps, col;
    std::vector<std::size_t> dofs;
    std::vector<Vec3> xs, grad;  // the cell's nodes, one point's shape gradients
};

// One cell's share of the assembly.
struct CellOut {
    // Full square, nde x nde: no symmetry of the material tangent is assumed.
    SmallMatrix ke;
    SmallMatrix fq;  // per point: B^T sigma w |J| t
    std::string error;
    bool law = false;  // the error is the point driver's
};

// The small-strain B of a point with `rows` strain rows (plane strain: 4, the
// zz row zero).
void b_rows(const std::vector<Vec3>& grad, unsigned dim, Model model, SmallMatrix& b) {
    const std::size_t n = grad.size();
    if (dim == 2) {
        const bool plane_strain = model == Model::PlaneStrain;
        // Only the nonzero entries are written below, so the rest must come out of assign as
        // zeros.
        b.assign(plane_strain ? 4 : 3, 2 * n);
        // Shear sits in the last row: row 3 in plane strain, after zz, and row 2 in plane stress,
        // which has no zz row.
        const std::size_t xy = plane_strain ? 3 : 2;
        for (std::size_t i = 0; i < n; ++i) {
            const double gx = grad[i][0], gy = grad[i][1];
            b(0, 2 * i) = gx;
            b(1, 2 * i + 1) = gy;
            // Engineering shear, du/dy + dv/dx without a half; stress and tangent of the point law
            // have to match it.
            b(xy, 2 * i) = gy;
            b(xy, 2 * i + 1) = gx;
        }
        return;
    }
    b.assign(6, 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double gx = grad[i][0], gy = grad[i][1], gz = grad[i][2];
        const std::size_t c = 3 * i;
        b(0, c) = gx;
        b(1, c + 1) = gy;
        b(2, c + 2) = gz;
        // The shear rows run yz, xz, xy, after the normal rows xx, yy, zz.
        b(3, c + 1) = gz;
        b(3, c + 2) = gy;
        b(4, c) = gz;
        b(4, c + 2) = gx;
        b(5, c) = gy;
        b(5, c + 1) = gx;
    }
}

}  // namespace

// Members are initialised in the order of their declaration: fixed has to come before system, and
// both before positions, which reads the finished matrix pattern.
TangentSystem::TangentSystem(const qor_mesh::Mesh& mesh, std::span<const std::optional<double>> prescribed)
    : fixed(fixed_flags(prescribed)),
      system(tangent_pattern(mesh, fixed)),
      positions(mesh, mesh.dim, system.matrix(), fixed),
      colours(CellColouring::of(mesh)),
      coords(node_coords(mesh)),
      dim(mesh.dim) {}

// Returns a message instead of an Assembly when a cell fails; the tangent values are then
// incomplete and must not be solved with. With a null increment the lift stays zero. The
// prescribed dofs must be those the TangentSystem was built with, since its pattern and positions
// depend on them.
std::variant<Assembly, std::string> assemble(Model model, const qor_mesh::Mesh& mesh, const PointLaw& law,
                                             const element::Rule& rule, double thickness, std::span<const double> u,
                                             const CellStates& committed,
                                             std::span<const std::optional<double>> prescribed,
                                             const std::vector<double>* increment, TangentSystem& tangent,
                                             bool* law_failed) {
    const Instant t0 = now();
    const unsigned dim = mesh.dim;
    const std::size_t ndof = mesh.nodes.size() * dim;
    QOR_CHECK(u.size() == ndof && prescribed.size() == ndof, "displacement and prescribed lists have ndof entries");
    QOR_CHECK(committed.size() == mesh.cells.size(), "one state list per cell");
    QOR_CHECK(tangent.system.size() == ndof, "the tangent system has one row per dof");
    // The first cell sets the node count for the whole mesh; Quad9 in 2D gives npc = 9 and nde =
    // 18.
    const std::size_t npc = mesh.cells.empty() ? 0 : mesh.cells[0].size();
    const std::size_t nde = npc * dim;
    const std::size_t nq = rule.size();

    Assembly out;
    out.internal_force.assign(ndof, 0.0);
    out.lift.assign(ndof, 0.0);
    // Every point's trial state is written by its cell (the list of a cell on
    // the worker that computes it): nothing to copy.
    out.states.resize(committed.size());
    // B-bar adds to rows 0 to 2 as xx, yy and zz. In plane stress row 2 is the shear, so it must
    // stay out.
    const bool bbar = model != Model::PlaneStress;
    const bool quad9 = mesh.cell_type == qor_mesh::CellType::Quad9;
    // Size of the pressure basis in a cell: 1 and the two natural coordinates for Quad9, the
    // constant alone otherwise.
    const std::size_t np = quad9 ? 3 : 1;

    // Cells are added with +=, so values of the previous assembly would stay in the sum.
    tangent.system.clear_values();
    std::span<double> values = tangent.system.values();
    // One scratch set per worker, so that cells computed at the same time share no buffers.
    std::vector<CellWork> work(qor_linalg::par::n_threads());
    std::string error;
    // The natural shape derivatives at the rule's points, the same for every cell.
    std::vector<std::vector<Vec3>> derivatives(nq);
    try {
        for (std::size_t q = 0; q < nq; ++q)
            derivatives[q] = element::shape(mesh.cell_type, {rule[q][0], rule[q][1], rule[q][2]}).derivatives;
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }

    // Writes only to its worker's scratch, its CellOut and the state list of cell c; the shared
    // matrix and vectors are left to add_cell.
    auto compute = [&](std::size_t c, CellWork& w, CellOut& o) {
        o.error.clear();
        o.law = false;
        if (!error.empty()) return;  // an earlier cell failed: nothing more is used
        QOR_CHECK(committed[c].size() == nq, "one state per rule point");
        try {
            const auto& cell = mesh.cells[c];
            w.xs.resize(cell.size());
            for (std::size_t a = 0; a < cell.size(); ++a) {
                QOR_CHECK(cell[a] < mesh.nodes.size(), "index out of range: node " + std::to_string(cell[a]));
                w.xs[a] = mesh.nodes[cell[a]];
            }
            out.states[c].resize(nq);
            w.dofs.resize(nde);
            w.ue.resize(nde);
            for (std::size_t a = 0; a < npc; ++a)
                for (unsigned k = 0; k < dim; ++k) {
                    // Dofs are numbered node by node: in 2D, component 1 of node 7 is dof 15.
                    w.dofs[a * dim + k] = static_cast<std::size_t>(cell[a]) * dim + k;
                    w.ue[a * dim + k] = u[w.dofs[a * dim + k]];
                }
            w.b.resize(nq);
            w.weight.resize(nq);
            w.vol_weight.resize(nq);
            for (std::size_t q = 0; q < nq; ++q) {
                QOR_CHECK(w.xs.size() >= derivatives[q].size(), "the cell has its type's nodes");
                w.grad.resize(derivatives[q].size());
                std::array<Vec3, 3> inv{};
                const double det_j = element::map_gradients(mesh.cell_type, w.xs, derivatives[q], dim, inv, w.grad);
                b_rows(w.grad, dim, model, w.b[q]);
                // The projection is weighted without the thickness, a constant factor that would
                // cancel between m and g.
                w.vol_weight[q] = rule[q][3] * det_j;
                w.weight[q] = w.vol_weight[q] * thickness;
            }
            if (bbar) {
                auto basis = [&](std::size_t q, std::size_t i) { return i == 0 ? 1.0 : rule[q][i - 1]; };
                w.m.assign(np, np);
                w.g.assign(np, nde);
                w.bvol.assign(nq, nde);
                for (std::size_t q = 0; q < nq; ++q) {
                    const SmallMatrix& b = w.b[q];
                    // The volumetric strain per dof is the sum of the three normal rows, taken
                    // before B-bar changes them.
                    for (std::size_t j = 0; j < nde; ++j) w.bvol(q, j) = b(0, j) + b(1, j) + b(2, j);
                    for (std::size_t i = 0; i < np; ++i) {
                        for (std::size_t k = 0; k < np; ++k) w.m(i, k) += w.vol_weight[q] * basis(q, i) * basis(q, k);
                        for (std::size_t j = 0; j < nde; ++j) w.g(i, j) += w.vol_weight[q] * basis(q, i) * w.bvol(q, j);
                    }
                }
                w.proj.assign(np, nde);
                if (np == 1) {
                    // Elimination of a 1 x 1 system: one division.
                    const double m00 = w.m(0, 0);
                    QOR_CHECK(!std::isnan(m00) && std::abs(m00) >= 1e-300, "B-bar pressure mass matrix is regular");
                    // With one basis function this is the weighted mean of bvol over the cell:
                    // values 2 and 4 at two points of equal weight give 3.
                    for (std::size_t j = 0; j < nde; ++j) w.proj(0, j) = w.g(0, j) / m00;
                } else {
                    qor_linalg::DenseMatrix mm(np, std::vector<double>(np));
                    for (std::size_t i = 0; i < np; ++i)
                        for (std::size_t k = 0; k < np; ++k) mm[i][k] = w.m(i, k);
                    w.col.resize(np);
                    // One solve per cell dof, each with the same matrix and another column of g.
                    for (std::size_t j = 0; j < nde; ++j) {
                        for (std::size_t i = 0; i < np; ++i) w.col[i] = w.g(i, j);
                        auto x = qor_linalg::dense_solve(mm, w.col);
                        QOR_CHECK(x.has_value(), "B-bar pressure mass matrix is regular");
                        for (std::size_t i = 0; i < np; ++i) w.proj(i, j) = (*x)[i];
                    }
                }
                for (std::size_t q = 0; q < nq; ++q) {
                    SmallMatrix& b = w.b[q];
                    for (std::size_t j = 0; j < nde; ++j) {
                        double bbar_j = 0.0;
                        for (std::size_t i = 0; i < np; ++i) bbar_j += basis(q, i) * w.proj(i, j);
                        // A third of the difference goes to each normal row, so their sum becomes
                        // the projected value while the deviatoric part and the shear rows stay as
                        // they were. With bvol 2 and a projected 3, each row gains 1/3. In plane
                        // strain the zz row is then no longer zero. Strain, force and stiffness
                        // below all use this changed B.
                        const double add = (bbar_j - w.bvol(q, j)) / 3.0;
                        for (int r = 0; r < 3; ++r) b(r, j) += add;
                    }
                }
            }
            o.ke.assign(nde, nde);
            o.fq.assign(nq, nde);
            for (std::size_t q = 0; q < nq; ++q) {
                const SmallMatrix& b = w.b[q];
                const std::size_t ns = b.rows();
                w.eps.assign(ns, 0.0);
                for (std::size_t r = 0; r < ns; ++r)
                    for (std::size_t j = 0; j < nde; ++j) w.eps[r] += b(r, j) * w.ue[j];
                // Starts from the committed state and the total strain, so repeating an assembly
                // in a Newton loop does not pile up plastic strain.
                auto upd = point_update(model, law, w.eps, committed[c][q]);
                if (auto* err = std::get_if<std::string>(&upd)) {
                    o.error = std::move(*err);
                    o.law = true;
                    // ke and fq are only partly filled here; add_cell skips a cell that has an
                    // error.
                    return;
                }
                auto& pu = std::get<PointUpdate>(upd);
                out.states[c][q] = pu.state;
                const double wq = w.weight[q];
                double* fq = o.fq.row(q);
                for (std::size_t j = 0; j < nde; ++j) {
                    double f = 0.0;
                    for (std::size_t r = 0; r < ns; ++r) f += b(r, j) * pu.stress[r];
                    fq[j] = f * wq;
                }
                // C B, skipping zero entries of B
                w.cb.assign(ns, nde);
                for (std::size_t r = 0; r < ns; ++r)
                    for (std::size_t s = 0; s < ns; ++s) {
                        const double crs = pu.tangent[r][s];
                        if (crs == 0.0) continue;
                        const double* bs = b.row(s);
                        double* cbr = w.cb.row(r);
                        for (std::size_t j = 0; j < nde; ++j)
                            if (bs[j] != 0.0) cbr[j] += crs * bs[j];
                    }
                // ke += B^T (C B) w, row by row; the zeros of B, many in the shear rows, skip a
                // whole inner loop.
                for (std::size_t r = 0; r < ns; ++r) {
                    const double* cbr = w.cb.row(r);
                    for (std::size_t i = 0; i < nde; ++i) {
                        const double bri = b(r, i);
                        if (bri == 0.0) continue;
                        double* kei = o.ke.row(i);
                        for (std::size_t j = 0; j < nde; ++j) kei[j] += bri * cbr[j] * wq;
                    }
                }
            }
        } catch (const qor::UserError& e) {
            // law stays false: newton_step passes such an error on from its first assembly,
            // whereas a point law failure there counts as a step that did not converge.
            o.error = e.what();
        }
    };
    // Every row of the cell.
    auto add_cell = [&](std::size_t c, CellOut& o) {
        if (!o.error.empty()) return;  // the assembly fails; its values are dropped
        const std::uint32_t* pos = tangent.positions.of(c);
        const auto& cell = mesh.cells[c];
        for (std::size_t i = 0; i < nde; ++i) {
            // Undoes the local numbering: in 2D, i = 5 is component 1 of the cell's node 2.
            const std::size_t row = static_cast<std::size_t>(cell[i / dim]) * dim + i % dim;
            for (std::size_t q = 0; q < nq; ++q) out.internal_force[row] += o.fq(q, i);
            const double* kei = o.ke.row(i);
            // The position table of a cell is nde x nde, stored by rows like ke.
            const std::uint32_t* pi = pos + i * nde;
            for (std::size_t j = 0; j < nde; ++j) {
                // A position below kFixedColumn indexes the matrix values. kFixedColumn itself
                // marks a prescribed column, whose known increment goes to the lift, which the
                // caller subtracts from its right-hand side. Larger marks add nothing.
                if (pi[j] < CellPositions::kFixedColumn)
                    values[pi[j]] += kei[j];
                else if (pi[j] == CellPositions::kFixedColumn && increment != nullptr)
                    out.lift[row] += kei[j] * (*increment)[static_cast<std::size_t>(cell[j / dim]) * dim + j % dim];
            }
        }
    };
    bool from_law = false;
    auto consume = [&](std::size_t, CellOut& o) {
        // The first error handed over wins, together with its law flag.
        if (error.empty() && !o.error.empty()) {
            error = std::move(o.error);
            from_law = o.law;
        }
    };
    assemble_cells<CellOut>(tangent.colours, mesh.cells.size(), work, compute, add_cell, consume);
    if (!error.empty()) {
        // Written only on failure, so the caller has to set it to false beforehand.
        if (law_failed != nullptr) *law_failed = from_law;
        return error;
    }
    const qor_linalg::CsrMatrix& k = tangent.system.matrix();
    // A unit diagonal keeps the matrix regular at prescribed dofs; newton_step leaves the
    // right-hand side zero there and applies the known increment itself.
    for (std::size_t d = 0; d < ndof; ++d)
        if (prescribed[d].has_value()) {
            auto p = k.find(d, d);
            QOR_CHECK(p.has_value(), "prescribed row without its diagonal");
            values[*p] += 1.0;
        }
    report_time("tangent and internal forces (" + std::to_string(mesh.cells.size()) + " cells)", t0);
    return out;
}

}  // namespace qor_mech::plasticity
