#include "qor_mech/contact/staged_contact.hpp"

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/linear_system.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/spd_solver.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::friction {

namespace {

constexpr std::size_t kInnerIterations = 3000;
constexpr double kOpenSpring = 1e-6;
// The normal penalty of every pairing grows by kPenaltyGrowth, at most
// kPenaltyRaises times per analysis, after an augmentation that shrank the gap
// error by less than kSlowContraction.
constexpr double kPenaltyGrowth = 10.0;
constexpr std::size_t kPenaltyRaises = 2;
constexpr double kSlowContraction = 0.5;
// The pressure test accepts a predicted remaining change of the contact
// pressures up to this multiple of `tol`.
constexpr double kPressureTolPerTol = 1e3;

// The contact rows of one pairing on its dofs: N and up to two T rows, and
// the value positions of every dof pair (a, b) in the pattern.
struct Rows {
    std::vector<std::size_t> dofs;
    std::vector<double> n;
    std::array<std::vector<double>, 2> t;
    std::vector<std::size_t> pos;
};

double dot_u(const std::vector<std::size_t>& dofs, const std::vector<double>& c, const std::vector<double>& u) {
    double s = 0.0;
    for (std::size_t a = 0; a < dofs.size(); ++a) s += c[a] * u[dofs[a]];
    return s;
}

void add_row(std::vector<double>& b, const Rows& r, const std::vector<double>& c, double scale) {
    for (std::size_t a = 0; a < r.dofs.size(); ++a) b[r.dofs[a]] += scale * c[a];
}

}  // namespace

std::variant<DeformableContactResult, std::string> solve_deformable_contact_staged(
    const ElasticityProblem& problem, const std::vector<ContactPair>& pairs, const ContactOptions& options,
    const std::vector<LoadStage>& stages) {
    if (problem.has_thermal_loads())
        return std::string("thermal strain is available in linear static and buckling analyses, not in contact analysis");
    if (pairs.empty()) return std::string("no contact pairs");
    const bool bad_stage = std::any_of(stages.begin(), stages.end(), [](const auto& s) { return s.increments == 0; });
    if (stages.empty() || bad_stage || !(options.penalty > 0.0) || !(options.tol > 0.0))
        return std::string("contact options: steps, penalty and tolerance must be positive");
    const auto& mesh = problem.mesh();
    const unsigned dim = mesh.dim;
    const std::size_t ndof = mesh.nodes.size() * dim;
    for (const auto& s : stages)
        if (s.load.size() != ndof || s.prescribed.size() != ndof)
            return std::string("contact: a load stage does not match the mesh");
    for (const auto& s : stages)
        if (std::none_of(s.prescribed.begin(), s.prescribed.end(), [](const auto& v) { return v.has_value(); }))
            return std::string("contact: every stage needs some prescribed displacements");

    const Instant t0 = now();
    auto paired = pair_surfaces(problem, pairs, options);
    if (auto* err = std::get_if<std::string>(&paired)) return std::move(*err);
    const std::vector<Pairing> pairings = std::move(std::get<PairingResult>(paired).pairings);
    const double hm = std::get<PairingResult>(paired).mean_master_size;
    const std::size_t np = pairings.size();
    const unsigned nt = dim - 1;

    // Pattern: cell couplings plus the couplings of every pairing's nodes.
    auto lists = node_neighbours(mesh);
    for (const auto& pr : pairings)
        for (const auto& [k, w] : pr.entries)
            for (const auto& [m, w2] : pr.entries) lists[k].push_back(m);
    for (auto& l : lists) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    qor_linalg::CsrMatrix k = qor_linalg::CsrMatrix::with_pattern(ndof, ndof, [&](std::size_t row, std::vector<std::size_t>& cols) {
        for (auto m : lists[row / dim])
            for (unsigned c = 0; c < dim; ++c) cols.push_back(std::size_t{m} * dim + c);
    });
    try {
        const Matrix dm = problem.d_matrix();
        const double t = problem.thickness_factor();
        const auto facts = problem.cell_facts();
        // Nothing is prescribed in K: the increments eliminate their own dofs.
        const std::vector<char> none(ndof, 0);
        CellPositions::check(k, none);
        struct CellValue {
            solid::ElementStiffness e;
            std::vector<std::size_t> g;
            std::vector<std::uint32_t> pos;
        };
        for_each_cell_par<CellValue>(
            mesh.cells.size(),
            [&](std::size_t c) {
                CellValue v{problem.element_with(c, dm, t, facts), {}, {}};
                const std::size_t n = mesh.cells[c].size() * dim;
                v.pos.resize(n * n);
                CellPositions::find(mesh, c, dim, k, none, v.g, v.pos.data());
                return v;
            },
            [&](std::size_t, CellValue v) {
                const std::size_t n = v.g.size();
                for (std::size_t a = 0; a < n; ++a)
                    for (std::size_t b = 0; b < n; ++b) k.values[v.pos[a * n + b]] += v.e.stiffness[a][b];
            });
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
    std::vector<Rows> rows(np);
    for (std::size_t i = 0; i < np; ++i) {
        const Pairing& pr = pairings[i];
        Rows& r = rows[i];
        for (const auto& [d, w] : Pairing::row(pr.entries, dim, pr.normal)) r.dofs.push_back(d), r.n.push_back(w);
        for (const auto& [d, w] : Pairing::row(pr.entries, dim, pr.t1)) r.t[0].push_back(w);
        if (nt > 1)
            for (const auto& [d, w] : Pairing::row(pr.entries, dim, pr.t2)) r.t[1].push_back(w);
        r.pos.resize(r.dofs.size() * r.dofs.size());
        for (std::size_t a = 0; a < r.dofs.size(); ++a)
            for (std::size_t b = 0; b < r.dofs.size(); ++b) r.pos[a * r.dofs.size() + b] = *k.find(r.dofs[a], r.dofs[b]);
    }
    report_time("contact set-up (" + std::to_string(np) + " slave nodes paired)", t0);
    const std::vector<double> kvals = k.values;
    const qor_linalg::CsrMatrix kbase = k;  // for the reactions
    qor_linalg::LinearSystem system(std::move(k));
    const qor_linalg::CsrMatrix& pattern = system.matrix();

    std::vector<PairingState> st(np);
    for (std::size_t i = 0; i < np; ++i)
        st[i].status = pairings[i].gap0 > 0.01 * hm ? ContactStatus::Open
                       : pairings[i].mu > 0.0      ? ContactStatus::Stick
                                                   : ContactStatus::Slip;

    DeformableContactResult out;
    out.u.assign(ndof, 0.0);
    std::vector<double>& u = out.u;
    std::vector<double> f_prev(ndof, 0.0);
    std::vector<double> eps_n(np);  // normal penalties; the tangential ones stay `penalty`
    for (std::size_t i = 0; i < np; ++i) eps_n[i] = pairings[i].penalty;
    std::size_t raises = 0;
    std::optional<SpdSolver> solver;
    std::vector<char> solver_closed, solver_fixed;
    std::size_t solver_raises = 0;
    std::vector<double> a_vals, b(ndof);

    auto measures = [&](std::size_t i, double& g, std::array<double, 2>& s) {
        g = pairings[i].gap0 + dot_u(rows[i].dofs, rows[i].n, u);
        s = {0.0, 0.0};
        for (unsigned q = 0; q < nt; ++q) s[q] = dot_u(rows[i].dofs, rows[i].t[q], u);
    };

    // The couplings (row, column, value) of free rows to prescribed columns in the
    // matrix last set up: while the solver is reused, only b needs them.
    struct Coupling {
        std::size_t row, col;
        double value;
    };
    std::vector<Coupling> couplings;

    auto solve_system = [&](const std::vector<double>& f, const std::vector<std::optional<double>>& ubar)
        -> std::optional<std::string> {
        b = f;
        std::vector<char> closed_mask(np), fixed_mask(ndof);
        for (std::size_t i = 0; i < np; ++i) closed_mask[i] = closed(st[i].status);
        for (std::size_t j = 0; j < ndof; ++j) fixed_mask[j] = ubar[j].has_value();
        const bool rebuild =
            !solver || closed_mask != solver_closed || fixed_mask != solver_fixed || raises != solver_raises;
        if (rebuild) a_vals = kvals;
        for (std::size_t i = 0; i < np; ++i) {
            const Rows& r = rows[i];
            const double eps = pairings[i].penalty;
            const bool cl = closed_mask[i];
            // Without friction a closed pairing has no tangential law: its tangential rows
            // keep the weak spring of an open one, cancelled at the current u, instead of a
            // full penalty whose return corrections would take many solves to cancel.
            const bool rubs = cl && pairings[i].mu > 0.0;
            if (!cl)
                add_row(b, r, r.n, kOpenSpring * eps * dot_u(r.dofs, r.n, u));
            else
                add_row(b, r, r.n, st[i].lambda_n - eps_n[i] * pairings[i].gap0);
            for (unsigned q = 0; q < nt; ++q)
                add_row(b, r, r.t[q],
                        rubs ? st[i].lambda_t[q] + st[i].correction[q] + eps * st[i].slip_ref[q]
                             : kOpenSpring * eps * dot_u(r.dofs, r.t[q], u));
            if (!rebuild) continue;
            const double beta_n = cl ? eps_n[i] : kOpenSpring * eps;
            const double beta_t = rubs ? eps : kOpenSpring * eps;
            const std::size_t nd = r.dofs.size();
            for (std::size_t x = 0; x < nd; ++x)
                for (std::size_t y = 0; y < nd; ++y) {
                    double v = 0.0;
                    for (unsigned q = 0; q < nt; ++q) v += r.t[q][x] * r.t[q][y];
                    a_vals[r.pos[x * nd + y]] += beta_n * r.n[x] * r.n[y] + beta_t * v;
                }
        }
        if (rebuild) {
            couplings.clear();
            for (std::size_t j = 0; j < ndof; ++j)
                for (std::size_t p = pattern.row_ptr[j]; p < pattern.row_ptr[j + 1]; ++p) {
                    const std::size_t i = pattern.col_idx[p];
                    if (fixed_mask[j]) {
                        a_vals[p] = i == j ? 1.0 : 0.0;
                    } else if (fixed_mask[i]) {
                        couplings.push_back({j, i, a_vals[p]});
                        a_vals[p] = 0.0;
                    }
                }
        }
        for (const Coupling& c : couplings) b[c.row] -= c.value * *ubar[c.col];
        for (std::size_t j = 0; j < ndof; ++j)
            if (fixed_mask[j]) b[j] = *ubar[j];
        if (rebuild) {
            solver.reset();
            std::span<double> values = system.values();
            std::copy(a_vals.begin(), a_vals.end(), values.begin());
            auto s = SpdSolver::setup(system, problem.solver);
            if (auto* err = std::get_if<std::string>(&s))
                return "contact system is singular (" + *err +
                       "): a body may be free to move; support it or start with its surfaces touching";
            solver.emplace(std::move(std::get<SpdSolver>(s)));
            solver_closed = std::move(closed_mask);
            solver_fixed = std::move(fixed_mask);
            solver_raises = raises;
        }
        const auto stats = solver->solve(b, u);
        if (!stats.converged) return "contact: linear solver failed (" + stats.to_string() + ")";
        return std::nullopt;
    };

    for (const LoadStage& stage : stages) {
        const std::vector<double> us = u;
        for (std::size_t inc = 1; inc <= stage.increments; ++inc) {
            const double s = static_cast<double>(inc) / static_cast<double>(stage.increments);
            std::vector<std::optional<double>> ubar(ndof);
            std::vector<double> f(ndof);
            for (std::size_t d = 0; d < ndof; ++d) {
                if (stage.prescribed[d]) ubar[d] = us[d] + (*stage.prescribed[d] - us[d]) * s;
                f[d] = f_prev[d] + (stage.load[d] - f_prev[d]) * s;
            }
            bool inc_converged = false;
            double grel_before = HUGE_VAL, change_before = 0.0, remaining = 0.0;
            for (std::size_t aug = 1; aug <= options.max_augmentations; ++aug) {
                ++out.augmentations;
                bool inner_converged = false;
                for (std::size_t it = 0; it < kInnerIterations; ++it) {
                    qor::poll_interrupt();
                    ++out.iterations;
                    if (auto err = solve_system(f, ubar)) return std::move(*err);
                    double pmax = 0.0, dmax = 0.0;
                    std::vector<ContactStatus> proposed(np);
                    for (std::size_t i = 0; i < np; ++i) {
                        double g;
                        std::array<double, 2> sm;
                        measures(i, g, sm);
                        const double eps = pairings[i].penalty;
                        const double p = st[i].lambda_n - eps_n[i] * g;
                        if (std::abs(p) > pmax) pmax = std::abs(p);
                        if (closed(st[i].status) && pairings[i].mu == 0.0) {
                            proposed[i] = p > 0.0 ? ContactStatus::Slip : ContactStatus::Open;
                        } else if (closed(st[i].status)) {
                            const ReturnMap rm = return_map(nt, sm, eps, pairings[i].mu, p, st[i].lambda_t, st[i].slip_ref);
                            for (unsigned q = 0; q < nt; ++q)
                                dmax = std::max(dmax, std::abs(rm.correction[q] - st[i].correction[q]));
                            st[i].correction = rm.correction;
                            st[i].status = rm.status;
                            proposed[i] = p > 0.0 ? rm.status : ContactStatus::Open;
                        } else {
                            proposed[i] = !(p > 0.0)            ? ContactStatus::Open
                                          : pairings[i].mu > 0.0 ? ContactStatus::Stick
                                                                 : ContactStatus::Slip;
                        }
                    }
                    if (dmax > 1e-10 * std::max(pmax, 1e-300)) continue;
                    bool same = true;
                    for (std::size_t i = 0; i < np; ++i) same = same && proposed[i] == st[i].status;
                    if (same) {
                        inner_converged = true;
                        break;
                    }
                    for (std::size_t i = 0; i < np; ++i) {
                        const bool was = closed(st[i].status), will = closed(proposed[i]);
                        if (!was && will) st[i].lambda_t = {0.0, 0.0}, st[i].correction = {0.0, 0.0};
                        if (was && !will) st[i].correction = {0.0, 0.0};
                        st[i].status = proposed[i];
                    }
                }
                // Gap and tangential errors are measured against each node's own facet size.
                double gmax = 0.0, grel = 0.0, tc = 0.0, dp = 0.0, pmax = 0.0;
                for (std::size_t i = 0; i < np; ++i) {
                    if (!closed(st[i].status)) {
                        st[i].lambda_n = 0.0, st[i].lambda_t = {0.0, 0.0}, st[i].correction = {0.0, 0.0};
                        continue;
                    }
                    double g;
                    std::array<double, 2> sm;
                    measures(i, g, sm);
                    const double eps = pairings[i].penalty;
                    const double before = st[i].lambda_n;
                    st[i].lambda_n = std::max(st[i].lambda_n - eps_n[i] * g, 0.0);
                    dp = std::max(dp, std::abs(st[i].lambda_n - before) / pairings[i].area);
                    pmax = std::max(pmax, st[i].lambda_n / pairings[i].area);
                    gmax = std::max(gmax, std::abs(g));
                    grel = std::max(grel, std::abs(g) / pairings[i].size);
                    if (pairings[i].mu == 0.0) continue;  // stays Slip, no tangential force
                    for (unsigned q = 0; q < nt; ++q) {
                        const double next = st[i].lambda_t[q] - eps * (sm[q] - st[i].slip_ref[q]) + st[i].correction[q];
                        tc = std::max(tc, std::abs(next - st[i].lambda_t[q]) / eps / pairings[i].size);
                        st[i].lambda_t[q] = next;
                    }
                    const ReturnMap rm = return_map(nt, sm, eps, pairings[i].mu, st[i].lambda_n - eps_n[i] * g,
                                                    st[i].lambda_t, st[i].slip_ref);
                    st[i].correction = rm.correction;
                    st[i].status = rm.status;
                }
                out.max_gap_error = gmax;
                // Relative change of the contact pressures, and its prediction of how far they
                // still are from their limit when successive changes contract by rho.
                const double change = pmax > 0.0 ? dp / pmax : 0.0;
                const double rho = change_before > 0.0 ? change / change_before : HUGE_VAL;
                remaining = change == 0.0 ? 0.0 : rho < 1.0 ? change * rho / (1.0 - rho) : change;
                const bool settled = change == 0.0 || (rho < 1.0 && remaining <= kPressureTolPerTol * options.tol);
                // The first change of an increment builds the pressures up; it is no contraction.
                change_before = aug >= 2 ? change : 0.0;
                if (inner_converged && tc <= options.tol && (grel <= options.tol || settled)) {
                    inc_converged = true;
                    break;
                }
                if (inner_converged && raises < kPenaltyRaises && grel_before < HUGE_VAL &&
                    grel > kSlowContraction * grel_before) {
                    ++raises;
                    for (double& e : eps_n) e *= kPenaltyGrowth;
                    change_before = 0.0;
                }
                grel_before = grel;
            }
            for (std::size_t i = 0; i < np; ++i) {
                double g;
                std::array<double, 2> sm;
                measures(i, g, sm);
                for (unsigned q = 0; q < nt; ++q) st[i].slip_ref[q] = sm[q];
            }
            if (!inc_converged) out.converged = false;
            out.pressure_error = std::max(out.pressure_error, remaining);
        }
        f_prev = stage.load;
    }
    report_time("contact solve (" + std::to_string(out.augmentations) + " augmentations, " +
                    std::to_string(out.iterations) + " linear solves)",
                t0);

    std::vector<double> fc(ndof, 0.0);
    out.points.resize(np);
    for (std::size_t i = 0; i < np; ++i) {
        const Pairing& pr = pairings[i];
        ContactPoint& cp = out.points[i];
        cp.node = pr.node;
        cp.pair = pr.pair;
        cp.normal = pr.normal;
        cp.status = st[i].status;
        double g;
        std::array<double, 2> sm;
        measures(i, g, sm);
        cp.gap = g;
        const std::array<Vec3, 2> tv{pr.t1, pr.t2};
        for (unsigned q = 0; q < nt; ++q)
            for (int c = 0; c < 3; ++c) cp.slip[c] += sm[q] * tv[q][c];
        if (closed(st[i].status)) {
            cp.normal_force = st[i].lambda_n;
            for (unsigned q = 0; q < nt; ++q)
                for (int c = 0; c < 3; ++c) cp.friction_force[c] += st[i].lambda_t[q] * tv[q][c];
            cp.shear = std::hypot(st[i].lambda_t[0], st[i].lambda_t[1]) / pr.area;
            add_row(fc, rows[i], rows[i].n, st[i].lambda_n);
            for (unsigned q = 0; q < nt; ++q) add_row(fc, rows[i], rows[i].t[q], st[i].lambda_t[q]);
        }
        cp.pressure = cp.normal_force / pr.area;
    }
    const std::vector<double> ku = kbase.matvec(u);
    out.reactions.assign(ndof, 0.0);
    const LoadStage& last = stages.back();
    for (std::size_t d = 0; d < ndof; ++d)
        if (last.prescribed[d]) out.reactions[d] = ku[d] - last.load[d] - fc[d];
    if (out.augmentations == 0) out.converged = false;
    out.factorisations = system.factorisations();
    out.analyses = system.analyses();
    return out;
}

}  // namespace qor_mech::friction
