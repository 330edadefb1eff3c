#include "qor_mech/contact/rigid_plane.hpp"

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/linear_system.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/spd_solver.hpp"
#include "dynamics/eigen_solve.hpp"
#include "dynamics/rigid_motions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qor_mech::contact {

namespace {

constexpr std::size_t kInnerSolves = 50;

// K0 on the free-dof pattern (unit diagonal at prescribed rows) and the load
// with the prescribed couplings lifted: f0_r - sum_c K_rc v_c at free rows, v at
// prescribed rows.
struct BaseSystem {
    qor_linalg::CsrMatrix k;
    std::vector<double> f;
};

BaseSystem assemble_base(const ElasticityProblem& problem) {
    const auto& mesh = problem.mesh();
    const unsigned d = mesh.dim;
    const auto& fixed = problem.fixed;
    std::vector<char> is_fixed(fixed.size());
    for (std::size_t j = 0; j < fixed.size(); ++j) is_fixed[j] = fixed[j].has_value() ? 1 : 0;
    BaseSystem base;
    base.k = dof_pattern(mesh, d, [&](std::size_t j) { return is_fixed[j] != 0; }, true);
    CellPositions::check(base.k, is_fixed);
    base.f = problem.load_vector();
    const Matrix dm = problem.d_matrix();
    const double t = problem.thickness_factor();
    const auto facts = problem.cell_facts();
    std::vector<std::size_t> g;
    std::vector<std::uint32_t> pos;
    for_each_cell_par<solid::ElementStiffness>(
        mesh.cells.size(), [&](std::size_t c) { return problem.element_with(c, dm, t, facts); },
        [&](std::size_t c, solid::ElementStiffness e) {
            const std::size_t n = mesh.cells[c].size() * d;
            pos.resize(n * n);
            CellPositions::find(mesh, c, d, base.k, is_fixed, g, pos.data());
            for (std::size_t a = 0; a < n; ++a) {
                const std::size_t i = g[a];
                if (is_fixed[i]) continue;
                for (std::size_t b = 0; b < n; ++b) {
                    const std::uint32_t p = pos[a * n + b];
                    if (p < CellPositions::kFixedColumn)
                        base.k.values[p] += e.stiffness[a][b];
                    else if (p == CellPositions::kFixedColumn)
                        base.f[i] -= e.stiffness[a][b] * *fixed[g[b]];
                }
            }
        });
    for (std::size_t j = 0; j < fixed.size(); ++j)
        if (fixed[j]) {
            base.k.values[*base.k.find(j, j)] += 1.0;
            base.f[j] = *fixed[j];
        }
    return base;
}

}  // namespace

std::variant<ContactResult, std::string> solve_rigid_plane_contact(const ElasticityProblem& problem,
                                                                   const std::string& surface,
                                                                   const std::array<double, 3>& point,
                                                                   const std::array<double, 3>& normal,
                                                                   double penalty, double tol,
                                                                   std::size_t max_augmentations) {
    if (problem.has_thermal_loads())
        return std::string("thermal strain is available in linear static and buckling analyses, not in contact analysis");
    const auto& mesh = problem.mesh();
    const auto set = mesh.node_set(surface);
    if (!set) return "no set '" + surface + "'";
    const unsigned dim = mesh.dim;
    double nn = 0.0;
    for (unsigned i = 0; i < dim; ++i) nn += normal[i] * normal[i];
    if (!(nn > 0.0) || !std::isfinite(nn)) return std::string("the contact plane normal must be non-zero and finite");
    // A NaN point gives NaN gaps, which never count as penetration: contact would be ignored.
    for (unsigned i = 0; i < dim; ++i)
        if (!std::isfinite(point[i])) return std::string("the point of the contact plane must be finite");
    if (!(penalty > 0.0 && std::isfinite(penalty)))
        return "the contact penalty must be positive and finite, not " + qor::fmt_shortest(penalty);
    if (!(tol >= 0.0 && std::isfinite(tol)))
        return "the contact tolerance must be zero or positive and finite, not " + qor::fmt_shortest(tol);
    // A frictionless plane holds the body along its normal only: with nothing prescribed the
    // body can always slide, and the first solve failed on a pivot (or iterated to its limit).
    if (auto err = dynamics::no_constraints(problem.fixed)) return std::move(*err);
    const std::size_t ndof = mesh.nodes.size() * dim;

    ContactResult out;
    out.nodes.assign(set->begin(), set->end());
    const std::size_t m = out.nodes.size();
    out.forces.assign(m, 0.0);
    out.u.assign(ndof, 0.0);

    std::vector<double> g0(m, 0.0);
    double gmax = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const auto& x = mesh.nodes.at(out.nodes[k]);
        for (unsigned i = 0; i < dim; ++i) g0[k] += (x[i] - point[i]) * normal[i];
        if (!std::isnan(g0[k])) gmax = std::max(gmax, std::abs(g0[k]));
    }
    BaseSystem base;
    try {
        base = assemble_base(problem);
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
    if (max_augmentations == 0) {
        out.max_penetration = std::numeric_limits<double>::max();
        return out;
    }
    const auto& fixed = problem.fixed;
    // A stiffness far from 1 beside the unit rows of the supports (a modulus of 1000 x 2^-300
    // Pa): the iterative solve judged its residual against the prescribed values and stopped
    // before the free rows were solved, the contact unconverged after every augmentation. The
    // contact is solved with the stiffness, loads and penalty scaled by the power of two that
    // brings the largest free diagonal into [1, 2) (exactly; a modulus 2^k times another
    // solves to the same bits), its displacements and gaps as they are and its forces scaled
    // back.
    const double k_most = dynamics::largest_free_diagonal(base.k, fixed);
    const int e = k_most > 0.0 && std::isfinite(k_most) ? -std::ilogb(k_most) : 0;
    if (e != 0) {
        dynamics::scale_by_power_of_two(base.k, e);
        for (std::size_t j = 0; j < fixed.size(); ++j)
            if (fixed[j])
                base.k.values[*base.k.find(j, j)] = 1.0;
            else
                base.f[j] = std::ldexp(base.f[j], e);
        penalty = std::ldexp(penalty, e);
    }
    const std::vector<double> k0 = base.k.values;
    qor_linalg::LinearSystem system(std::move(base.k));
    const qor_linalg::CsrMatrix& a = system.matrix();
    // Per contact node, the value positions of its dim x dim block (SIZE_MAX
    // where the row is prescribed or the column is, which goes to the right-hand side).
    std::vector<std::size_t> block(m * dim * dim, SIZE_MAX);
    for (std::size_t k = 0; k < m; ++k)
        for (unsigned i = 0; i < dim; ++i)
            for (unsigned j = 0; j < dim; ++j) {
                const std::size_t r = out.nodes[k] * dim + i, c = out.nodes[k] * dim + j;
                if (fixed[r] || fixed[c]) continue;
                const auto p = a.find(r, c);
                QOR_CHECK(p.has_value(), "contact block outside the stiffness pattern");
                block[(k * dim + i) * dim + j] = *p;
            }
    auto gap = [&](std::size_t k) {
        double g = g0[k];
        for (unsigned i = 0; i < dim; ++i) g += out.u[out.nodes[k] * dim + i] * normal[i];
        return g;
    };

    std::vector<char> active(m, 0);
    std::vector<double> f(ndof);
    for (std::size_t w = 0; w < max_augmentations; ++w) {
        for (std::size_t k = 0; k < m; ++k)
            active[k] = w == 0 ? g0[k] <= (gmax + 1.0) * 1e-12 : out.forces[k] > 0.0;
        for (std::size_t s = 0; s < kInnerSolves; ++s) {
            qor::poll_interrupt();
            std::span<double> values = system.values();
            std::copy(k0.begin(), k0.end(), values.begin());
            f = base.f;
            for (std::size_t k = 0; k < m; ++k) {
                const std::size_t n0 = out.nodes[k] * dim;
                for (unsigned i = 0; i < dim; ++i)
                    if (!fixed[n0 + i]) f[n0 + i] += out.forces[k] * normal[i];
                if (!active[k]) continue;
                for (unsigned i = 0; i < dim; ++i) {
                    if (fixed[n0 + i]) continue;
                    f[n0 + i] -= penalty * g0[k] * normal[i];
                    for (unsigned j = 0; j < dim; ++j) {
                        const double kij = penalty * normal[i] * normal[j];
                        const std::size_t p = block[(k * dim + i) * dim + j];
                        if (p != SIZE_MAX)
                            values[p] += kij;
                        else
                            f[n0 + i] -= kij * *fixed[n0 + j];
                    }
                }
            }
            auto solver = SpdSolver::setup(system, problem.solver);
            if (auto* err = std::get_if<std::string>(&solver)) return std::move(*err);
            const auto stats = std::get<SpdSolver>(solver).solve(f, out.u);
            ++out.solves;
            if (!stats.converged)
                return "contact: linear solver failed (" + stats.to_string() +
                       "); check constraints for rigid-body modes";
            bool changed = false;
            for (std::size_t k = 0; k < m; ++k) {
                const char now = out.forces[k] > penalty * gap(k);
                changed = changed || now != active[k];
                active[k] = now;
            }
            if (!changed) break;
        }
        double v = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const double g = gap(k);
            const double lam = out.forces[k] - penalty * g;
            out.forces[k] = lam > 0.0 ? lam : 0.0;
            if (out.forces[k] > 0.0 && -g > v) v = -g;
        }
        out.augmentations = w + 1;
        out.max_penetration = v;
        if (v <= tol) break;
    }
    for (double& v : out.forces) v = std::ldexp(v, -e);
    out.factorisations = system.factorisations();
    out.analyses = system.analyses();
    return out;
}

}  // namespace qor_mech::contact
