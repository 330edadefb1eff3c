/*
 * Solves static equilibrium at large displacements, with all integrals taken over the undeformed
 * mesh. solve_large_deformation computes the reference gradients and weights once, then walks
 * through the load factors and runs Newton's method on each: assemble gives internal forces and
 * tangent, the plasticity helpers give residual and correction. Each step starts from the
 * displacements the previous one settled on, so the order of the load factors matters. When a step
 * fails, the states converged so far are kept and cauchy_cell_stress reports stresses for the last
 * of them.
 */
#include "qor_mech/largedef/large_deformation.hpp"

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "element/shape.hpp"
#include "dynamics/rigid_motions.hpp"
#include "qor_mech/plasticity/assemble.hpp"
#include "qor_mech/plasticity/newton_step.hpp"
#include "qor_mech/small_matrix.hpp"
#include "qor_mech/spd_solver.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace qor_mech::nonlinear {

namespace {

using qor_mesh::CellType;

// Filled once before the first load step and only read afterwards. This holds because strains and
// weights refer to the undeformed cell, whatever the displacements are.
struct QuadPoint {
    std::vector<Vec3> gradients;  // per cell node, reference configuration
    double weight = 0.0;          // detJ x rule weight x t
};

// The same types gauss_cell_rule accepts. Asking here first lets the solver return a sentence to
// the user, where gauss_cell_rule would throw an InternalError that the solver does not catch.
bool has_default_rule(CellType t) {
    switch (t) {
        case CellType::Tri3:
        case CellType::Tri6:
        case CellType::Quad4:
        case CellType::Quad9:
        case CellType::Tet4:
        case CellType::Tet10:
        case CellType::Hex8: return true;
        default: return false;
    }
}

// Tensor indices of each Voigt row: xx, yy, xy in 2D and xx, yy, zz, yz, xz, xy in 3D. The rows of
// the elasticity matrix must be in the same order.
constexpr int kPairs2[3][2] = {{0, 0}, {1, 1}, {0, 1}};
constexpr int kPairs3[6][2] = {{0, 0}, {1, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};

// At one point of a cell with global dofs `dofs`: the deformation gradient F
// (dim x dim block), the Green-Lagrange strain e (Voigt, engineering shears)
// and the second Piola-Kirchhoff stress s = D e, also as the symmetric sm.
void green_stress(const QuadPoint& qp, const std::vector<std::size_t>& dofs, const std::vector<double>& u,
                  unsigned dim, const Matrix& dmat, std::vector<double>& e, std::vector<double>& s, double f[3][3],
                  double sm[3][3]) {
    const auto& g = qp.gradients;
    const std::size_t npc = g.size();
    const std::size_t nv = dim == 2 ? 3 : 6;
    const auto& pairs = dim == 2 ? &kPairs2[0] : &kPairs3[0];
    // Displacement gradient H; F = I + H. The Green strain is formed
    // from H directly, E = (H + H^T + H^T H) / 2: forming F^T F - I
    // would cancel against 1 and cap the residual near E * 1e-16.
    double h[3][3] = {};
    // h[i][j] is the derivative of displacement component i along reference axis j, summed over
    // the nodes.
    for (std::size_t a = 0; a < npc; ++a)
        for (unsigned i = 0; i < dim; ++i) {
            const double ua = u[dofs[a * dim + i]];
            for (unsigned j = 0; j < dim; ++j) h[i][j] += ua * g[a][j];
        }
    for (unsigned i = 0; i < dim; ++i)
        for (unsigned j = 0; j < dim; ++j) f[i][j] = h[i][j] + (i == j ? 1.0 : 0.0);
    // A pure stretch with h_xx = 0.1 gives e_xx = 0.1 + 0.5 * 0.01 = 0.105; the quadratic part is
    // what makes the strain blind to rigid rotation.
    for (std::size_t r = 0; r < nv; ++r) {
        const int p = pairs[r][0], q = pairs[r][1];
        double hh = 0.0;
        for (unsigned k = 0; k < dim; ++k) hh += h[k][p] * h[k][q];
        // Engineering shear: 2 E_pq.
        e[r] = p == q ? h[p][p] + 0.5 * hh : h[p][q] + h[q][p] + hh;
    }
    for (std::size_t r = 0; r < nv; ++r) {
        double v = 0.0;
        for (std::size_t k = 0; k < nv; ++k) v += dmat[r][k] * e[k];
        s[r] = v;
    }
    // Both triangles are filled so that later products can run over full indices. In 2D the third
    // row and column keep what the caller put there, which is zero at both call sites.
    for (std::size_t r = 0; r < nv; ++r) {
        const int p = pairs[r][0], q = pairs[r][1];
        sm[p][q] = s[r];
        sm[q][p] = s[r];
    }
}

// Scratch space of one worker thread, resized for each cell and reused to save allocations.
struct CellWork {
    std::vector<std::size_t> dofs;
    SmallMatrix b, db;
    std::vector<double> e, s;
};

// What compute hands to add_cell for one cell. The forces stay separate per point and are summed
// only when they are added to the global vector.
struct CellOut {
    SmallMatrix ke;
    SmallMatrix fq;  // per point: w B^T S
};

// Tangent into the system's values, internal force returned. Cells on worker
// threads, added whole by groups of cells that share no node.
std::vector<double> assemble(const qor_mesh::Mesh& mesh, const std::vector<std::vector<QuadPoint>>& quad,
                             const Matrix& dmat, const std::vector<std::optional<double>>& fixed,
                             const std::vector<double>& u, plasticity::TangentSystem& tangent) {
    const unsigned dim = mesh.dim;
    const std::size_t ndof = u.size();
    // The node count of the first cell stands for all of them, so the mesh must hold a single cell
    // type.
    const std::size_t npc = mesh.cells.empty() ? 0 : mesh.cells[0].size();
    const std::size_t nde = npc * dim;
    const std::size_t nv = dim == 2 ? 3 : 6;
    const auto& pairs = dim == 2 ? &kPairs2[0] : &kPairs3[0];
    std::vector<double> f_int(ndof, 0.0);
    // The same system serves each Newton iteration, and add_cell accumulates, so old values have
    // to go first.
    tangent.system.clear_values();
    std::span<double> values = tangent.system.values();
    std::vector<CellWork> work(qor_linalg::par::n_threads());

    // Writes only to its own workspace and output and reads u, so several cells can be computed at
    // the same time. The shared arrays are touched in add_cell alone.
    auto compute = [&](std::size_t c, CellWork& w, CellOut& o) {
        const auto& cell = mesh.cells[c];
        w.dofs.resize(nde);
        for (std::size_t a = 0; a < npc; ++a)
            for (unsigned k = 0; k < dim; ++k) w.dofs[a * dim + k] = static_cast<std::size_t>(cell[a]) * dim + k;
        o.ke.assign(nde, nde);
        o.fq.assign(quad[c].size(), nde);
        w.b.assign(nv, nde);
        w.db.assign(nv, nde);
        w.e.resize(nv);
        w.s.resize(nv);
        for (std::size_t qi = 0; qi < quad[c].size(); ++qi) {
            const QuadPoint& qp = quad[c][qi];
            const auto& g = qp.gradients;
            const double wq = qp.weight;
            double f[3][3] = {}, sm[3][3] = {};
            green_stress(qp, w.dofs, u, dim, dmat, w.e, w.s, f, sm);
            for (std::size_t r = 0; r < nv; ++r) {
                const int p = pairs[r][0], q = pairs[r][1];
                double* br = w.b.row(r);
                for (std::size_t a = 0; a < npc; ++a)
                    for (unsigned k = 0; k < dim; ++k)
                        br[a * dim + k] = p == q ? f[k][p] * g[a][p] : f[k][q] * g[a][p] + f[k][p] * g[a][q];
            }
            double* fq = o.fq.row(qi);
            // Internal force of this point, w B^T S, with the reference volume inside wq.
            for (std::size_t j = 0; j < nde; ++j) {
                double fi = 0.0;
                for (std::size_t r = 0; r < nv; ++r) fi += w.b(r, j) * w.s[r];
                fq[j] = wq * fi;
            }
            for (std::size_t r = 0; r < nv; ++r)
                for (std::size_t j = 0; j < nde; ++j) {
                    double v = 0.0;
                    for (std::size_t k = 0; k < nv; ++k) v += dmat[r][k] * w.b(k, j);
                    w.db(r, j) = v;
                }
            // Material part of the tangent, w B^T D B, with D B formed above so that the triple
            // product stays cheap.
            for (std::size_t i = 0; i < nde; ++i) {
                double* kei = o.ke.row(i);
                for (std::size_t r = 0; r < nv; ++r) {
                    const double bri = wq * w.b(r, i);
                    // B has many exact zeros while F is the identity or close to diagonal;
                    // skipping them saves a whole inner loop each.
                    if (bri == 0.0) continue;
                    const double* dbr = w.db.row(r);
                    for (std::size_t j = 0; j < nde; ++j) kei[j] += bri * dbr[j];
                }
            }
            // Geometric part of the tangent: the current stress acting on changes of B. It couples
            // equal displacement components only, hence one scalar per node pair added for each k.
            // Without it the matrix would not be the derivative of the internal force, and Newton
            // would lose its fast convergence and its sight of buckling.
            for (std::size_t a = 0; a < npc; ++a)
                for (std::size_t bb = 0; bb < npc; ++bb) {
                    double gsg = 0.0;
                    for (unsigned i = 0; i < dim; ++i)
                        for (unsigned j = 0; j < dim; ++j) gsg += g[a][i] * sm[i][j] * g[bb][j];
                    for (unsigned k = 0; k < dim; ++k) o.ke(a * dim + k, bb * dim + k) += wq * gsg;
                }
        }
    };
    // Every row of the cell.
    auto add_cell = [&](std::size_t c, CellOut& o) {
        const std::uint32_t* pos = tangent.positions.of(c);
        const auto& cell = mesh.cells[c];
        for (std::size_t i = 0; i < nde; ++i) {
            // Local dof i belongs to node i / dim and component i % dim. In 3D, i = 7 is the y
            // component of the cell's node 2. Forces are added for fixed dofs as well, since the
            // reactions are read from them.
            const std::size_t row = static_cast<std::size_t>(cell[i / dim]) * dim + i % dim;
            for (std::size_t q = 0; q < o.fq.rows(); ++q) f_int[row] += o.fq(q, i);
            const double* kei = o.ke.row(i);
            // Positions are stored row by row, nde per row, in the local dof order of ke. Entries
            // at kFixedColumn or above are left out of the matrix.
            const std::uint32_t* pi = pos + i * nde;
            for (std::size_t j = 0; j < nde; ++j)
                if (pi[j] < CellPositions::kFixedColumn) values[pi[j]] += kei[j];
        }
    };
    assemble_cells<CellOut>(tangent.colours, mesh.cells.size(), work, compute, add_cell, [](std::size_t, CellOut&) {});
    const qor_linalg::CsrMatrix& k = tangent.system.matrix();
    // A unit on the diagonal of each fixed dof. The result of find is dereferenced directly, so
    // the sparsity pattern must contain these entries.
    for (std::size_t d = 0; d < ndof; ++d)
        if (fixed[d].has_value()) values[*k.find(d, d)] += 1.0;
    return f_int;
}

// Per cell the volume-weighted mean over its points of the Cauchy stress
// sigma = F S F^T / det F, six components xx, yy, zz, yz, xz, xy. In 2D F has
// no out-of-plane stretch: sigma_zz = S_zz / det F, with S_zz 0 in plane
// stress and lambda (E_xx + E_yy) in plane strain.
std::vector<std::array<double, 6>> cauchy_cell_stress(const qor_mesh::Mesh& mesh,
                                                      const std::vector<std::vector<QuadPoint>>& quad,
                                                      const Material& material, const Matrix& dmat,
                                                      const std::vector<double>& u) {
    const unsigned dim = mesh.dim;
    const std::size_t nv = dim == 2 ? 3 : 6;
    // First Lame constant, left at zero outside plane strain so that S_zz vanishes in plane
    // stress. E = 200 and nu = 0.25 give 50 / (1.25 * 0.5) = 80.
    double lame = 0.0;
    if (material.model == Model::PlaneStrain) {
        const double e = material.youngs_modulus, nu = material.poisson_ratio;
        lame = e * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
    }
    std::vector<std::array<double, 6>> out(mesh.cells.size(), std::array<double, 6>{});
    std::vector<std::size_t> dofs;
    std::vector<double> ev(nv), sv(nv);
    for (std::size_t c = 0; c < mesh.cells.size(); ++c) {
        const auto& cell = mesh.cells[c];
        dofs.resize(cell.size() * dim);
        for (std::size_t a = 0; a < cell.size(); ++a)
            for (unsigned k = 0; k < dim; ++k) dofs[a * dim + k] = static_cast<std::size_t>(cell[a]) * dim + k;
        std::array<double, 6> sum{};
        double volume = 0.0;
        for (const QuadPoint& qp : quad[c]) {
            double f[3][3] = {}, sm[3][3] = {};
            green_stress(qp, dofs, u, dim, dmat, ev, sv, f, sm);
            // green_stress fills only the in-plane block. Without the 1 in f[2][2] the determinant
            // would be zero and the division below would fail.
            if (dim == 2) {
                f[2][2] = 1.0;
                sm[2][2] = lame * (ev[0] + ev[1]);
            }
            const double det = f[0][0] * (f[1][1] * f[2][2] - f[1][2] * f[2][1]) -
                               f[0][1] * (f[1][0] * f[2][2] - f[1][2] * f[2][0]) +
                               f[0][2] * (f[1][0] * f[2][1] - f[1][1] * f[2][0]);
            double fs[3][3] = {}, sigma[3][3] = {};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    for (int k = 0; k < 3; ++k) fs[i][j] += f[i][k] * sm[k][j];
            // Push-forward to the deformed shape. With F = diag(1.1, 1, 1) and S_xx = 100,
            // sigma_xx = 1.1 * 100 * 1.1 / 1.1 = 110.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    for (int k = 0; k < 3; ++k) sigma[i][j] += fs[i][k] * f[j][k];
                    sigma[i][j] /= det;
                }
            const double v[6] = {sigma[0][0], sigma[1][1], sigma[2][2], sigma[1][2], sigma[0][2], sigma[0][1]};
            // The weights are reference volumes, so the mean is taken over the undeformed cell.
            for (int k = 0; k < 6; ++k) sum[k] += qp.weight * v[k];
            volume += qp.weight;
        }
        // A cell without positive volume keeps its zeros instead of a quotient by zero.
        if (volume > 0.0)
            for (int k = 0; k < 6; ++k) out[c][k] = sum[k] / volume;
    }
    return out;
}

}  // namespace

// A returned string means that no analysis was carried out: bad input, an unheld part or a failure
// of the very first linear solve. Later trouble comes back as a NonlinearResult with a message and
// the steps reached so far.
std::variant<NonlinearResult, std::string> solve_large_deformation(const ElasticityProblem& problem,
                                                                   std::span<const double> load_factors,
                                                                   std::span<const std::size_t> monitor, double tol,
                                                                   std::size_t max_newton) {
    if (problem.has_thermal_loads())
        return std::string(
            "thermal strain is available in linear static and buckling analyses, not in large-deformation analysis");
    if (problem.orthotropic.has_value()) return std::string("large-deflection analysis needs an isotropic material");
    const auto& mesh = problem.mesh();
    const unsigned dim = mesh.dim;
    const std::size_t ndof = mesh.nodes.size() * dim;
    if (auto err = plasticity::check_monitored(monitor, ndof)) return std::move(*err);
    if (auto err = plasticity::check_load_factors(load_factors)) return std::move(*err);

    NonlinearResult out;
    std::vector<std::vector<QuadPoint>> quad(mesh.cells.size());
    std::vector<double> f_ext;
    // A qor::UserError from the mesh or the loads becomes a returned sentence; other exceptions
    // pass through to the caller.
    try {
        // Comes before the test on cell types, so that Prism6 and Pyramid5 get their own sentence
        // and not the general one.
        element::require_element_type(mesh.cell_type);
        if ((dim != 2 && dim != 3) || !has_default_rule(mesh.cell_type))
            return std::string("large-deformation analysis needs a mesh of 2D or 3D continuum cells");
        const auto rule = element::gauss_cell_rule(mesh.cell_type);
        const double t = problem.thickness_factor();
        for (std::size_t c = 0; c < mesh.cells.size(); ++c) {
            const auto coords = cell_coords(mesh, c);
            quad[c].reserve(rule.size());
            for (const auto& rp : rule) {
                const auto ep = element::eval_cell(mesh.cell_type, coords, Vec3{rp[0], rp[1], rp[2]}, dim);
                quad[c].push_back(QuadPoint{ep.shape_gradients, ep.det_j * rp[3] * t});
            }
        }
        f_ext = problem.external_load();
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
    // A part that can still move has no defined equilibrium (see solve_plastic).
    if (!load_factors.empty()) {
        // With no load factors there is nothing to solve, so missing supports are not an error;
        // the run then ends as converged with zero displacements.
        if (auto err = dynamics::no_constraints(problem.fixed)) return std::move(*err);
        if (auto err = dynamics::unheld_part("large-deformation analysis", mesh, problem.fixed)) return std::move(*err);
    }
    const Matrix dmat = problem.material.d_matrix();
    const auto& fixed = problem.fixed;
    out.u.assign(ndof, 0.0);
    // Built once for the mesh and its fixed dofs; each iteration only rewrites the matrix values.
    plasticity::TangentSystem tangent(mesh, fixed);

    // The force norm of the converged states: the scale a state that carries no force (a
    // rigid motion, a load taken back to zero) is measured against.
    double settled = 0.0;
    // Tells a structure that cannot be solved at all from one that loses stiffness under load.
    bool first_solve = true;
    std::vector<double> u_converged = out.u;
    // Stress and u_converged describe the last state in balance, while out.u may still hold the
    // iterate at which a step gave up.
    auto finish = [&] {
        out.stress = cauchy_cell_stress(mesh, quad, problem.material, dmat, u_converged);
        out.u_converged = u_converged;
    };
    for (double lambda : load_factors) {
        // Prescribed displacements are set outright and scale with the load factor: 0.02 at lambda
        // = 0.5 becomes 0.01. They are in place before the first assembly, so the first residual
        // already feels the moved supports.
        for (std::size_t d = 0; d < ndof; ++d)
            if (fixed[d].has_value()) out.u[d] = lambda * *fixed[d];
        // No iteration may run, so no residual was measured; the largest double stands in its
        // place and the run stops at the first load factor.
        if (max_newton == 0) {
            out.steps.push_back({lambda, 0, std::numeric_limits<double>::max()});
            finish();
            return out;
        }
        bool converged = false;
        std::string solver_failure;
        LoadStepRecord rec{lambda, 0, 0.0};
        std::vector<double> f_int;
        // Of the step's iterates only its start (the settled state with the prescribed values
        // moved) adds to the scale: a corrector that overshoots has forces that grow with the
        // cube of its displacements, and measured against them a state far from balance
        // passed (a load of 1e15 N came back converged with reactions of 1.8e21 N).
        double start = settled;
        for (std::size_t k = 0; k < max_newton; ++k) {
            qor::poll_interrupt();
            f_int = assemble(mesh, quad, dmat, fixed, out.u, tangent);
            std::vector<double> r(ndof, 0.0);
            // Every iteration begins again from start, and free_residual may change only this
            // copy. The first iteration then fixes start for the rest of the step.
            double scale = start;
            const double rho = plasticity::free_residual(fixed, lambda, f_ext, f_int, r, scale);
            if (k == 0) start = scale;
            rec.iterations = k + 1;
            rec.residual = rho;
            // At least one correction is required, so a step needs max_newton of 2 or more to
            // converge. A NaN residual fails the comparison and never passes as converged. Leaving
            // before the update keeps f_int in step with out.u, which the reactions below depend
            // on.
            if (k >= 1 && rho < tol) {
                converged = true;
                settled = scale;
                break;
            }
            auto du = plasticity::correction(tangent, r, tangent.solve_settings(problem.solver));
            if (auto* err = std::get_if<std::string>(&du)) {
                // Failing on the first matrix points to the supports or the model, so it ends the
                // analysis with a sentence. After one successful solve it counts as a failed load
                // step instead.
                if (first_solve)
                    return dynamics::unsupported_or(fixed, std::move(*err));
                solver_failure = std::move(*err);
                break;
            }
            first_solve = false;
            const auto& x = std::get<std::vector<double>>(du);
            // The full Newton step, without damping. If this was the last permitted iteration, the
            // recorded residual belongs to the state before the update.
            for (std::size_t d = 0; d < ndof; ++d) out.u[d] += x[d];
        }
        // Recorded whether or not the step converged, so steps.size() in the message below is this
        // step's number counted from 1.
        out.steps.push_back(rec);
        if (!converged) {
            plasticity::StepOutcome outcome;
            outcome.step = {rec.load_factor, rec.iterations, rec.residual};
            outcome.solver_failure = std::move(solver_failure);
            out.message = plasticity::unconverged_sentence(
                "load step " + std::to_string(out.steps.size()) + " (load factor " + qor::fmt_shortest(lambda) + ")",
                outcome, "the load likely exceeds a limit (buckling) load, or smaller load steps are needed");
            finish();
            return out;
        }
        std::vector<double> h, reaction;
        for (std::size_t d : monitor) {
            h.push_back(out.u[d]);
            // What the support must supply: the internal force minus the applied load. An internal
            // force of 50 with a load of 20 at lambda = 0.5 leaves a reaction of 40; at a free dof
            // the difference is only the remaining residual.
            reaction.push_back(f_int[d] - lambda * f_ext[d]);
        }
        out.history.push_back(std::move(h));
        out.reaction_history.push_back(std::move(reaction));
        // Moved forward only after convergence, so a later failure still finds the last balanced
        // state here.
        u_converged = out.u;
    }
    out.converged = true;
    finish();
    return out;
}

}  // namespace qor_mech::nonlinear
