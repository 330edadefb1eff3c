#include "qor_mech/contact/staged_contact.hpp"

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/linear_system.hpp"
#include "qor_linalg/par.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/spd_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace qor_mech::friction {

namespace {

constexpr double kOpenSpring = 1e-6;
// Newton steps per augmentation, and the residual that ends them: relative
// to the largest force component on a free dof (stiffness, load or contact).
constexpr std::size_t kNewtonSteps = 40;
constexpr double kResidualTol = 1e-10;
// From the second augmentation of an increment on, the multipliers are
// updated as soon as the residual is below kLooseTol: an augmentation only
// needs its solution to a fraction of the change it makes, and only one whose
// Newton steps converged fully can end the increment.
constexpr double kLooseTol = 1e-4;
// Each Newton step solves J dx = -R by flexible GMRES preconditioned with the
// factor of the symmetric part of J. A factor is kept while at most
// kReuseChanges pairings changed status since it was made and GMRES needs at
// most kRefactorAfter steps; a solve that fails within kKrylovSteps on a kept
// factor is redone on a new one.
constexpr double kKrylovTol = 1e-12;
// A step that does not shrink the residual is halved up to kHalvings times
// (a residual costs a product with K, no solve); after the last halving the
// step is taken. Four halvings left a sheared sphere taking 1/16 steps that
// had not been checked (114 Newton steps where eight give 99).
constexpr std::size_t kHalvings = 8;
constexpr double kForcing = 1e-4;
constexpr std::size_t kKrylovSteps = 30;
constexpr std::size_t kRefactorAfter = 10;
constexpr std::size_t kReuseChanges = 32;
// The normal penalty of every pairing grows by kPenaltyGrowth, at most
// kPenaltyRaises times per analysis, after an augmentation that shrank the gap
// error by less than kSlowContraction.
constexpr double kPenaltyGrowth = 10.0;
constexpr std::size_t kPenaltyRaises = 2;
constexpr double kSlowContraction = 0.5;
// The pressure test accepts a predicted remaining change of the contact
// pressures up to this multiple of `tol`.
constexpr double kPressureTolPerTol = 1e3;
// The coupled (frictional) Newton step: the constraint rows enter its
// operator and preconditioner with kCoupledPenalty times the pairing's
// penalty; a slip with rho = mu P / |t_trial| keeps 1 - rho >= kSlipFloor in
// its transverse stiffness; FGMRES restarts after kCoupledKrylov steps, and
// stops after two such cycles on a new factor; on a kept factor after
// kept_factor_steps of the last new one's steps, and the step is redone on a
// new one: a kept factor that needs more is worse than a new one. On a
// sheared sphere every kept-factor solve that took a second cycle failed, a
// third of all the steps of GMRES; with one cycle its kept factors still
// failed, after 40 steps each where new ones took 8 to 27 (20 steps each
// now), while two blocks pressed and sheared in 2D keep factors that
// converge within 20. Once more of an analysis's kept-factor solves were
// redone than served, a kept factor is tried only where no pairing changed
// status since it was made: a sheared sphere redid all three it tried (60 of
// its 401 GMRES steps), a sheared punch 11 of 21, each after statuses changed
// (7 of the 10 it served had none changed).
constexpr double kCoupledPenalty = 100.0;
constexpr double kSlipFloor = 1e-3;
constexpr double kCoupledKrylovTol = 1e-8;
constexpr std::size_t kCoupledKrylov = 40;

// The contact rows of one pairing on its dofs: N and up to two T rows, and
// the value positions of every dof pair (a, b) in the pattern.
struct Rows {
    std::vector<std::size_t> dofs;
    std::vector<double> n;
    std::array<std::vector<double>, 2> t;
    std::vector<std::size_t> pos;
};

// The rows of pairing pr on the contact pattern k, whose rows of node i hold
// the columns m dim + e for the nodes m of that node's list (contact_pattern):
// each entry node's list is walked once against the pairing's nodes (both
// ascending), and every position is checked against its column.
Rows rows_of(const Pairing& pr, unsigned dim, unsigned nt, const qor_linalg::CsrMatrix& k) {
    Rows r;
    const std::size_t ne = pr.entries.size(), n = ne * dim;
    r.dofs.reserve(n);
    r.n.reserve(n);
    for (unsigned q = 0; q < nt; ++q) r.t[q].reserve(n);
    for (const auto& [node, w] : pr.entries)
        for (unsigned c = 0; c < dim; ++c) {
            r.dofs.push_back(std::size_t{node} * dim + c);
            r.n.push_back(w * pr.normal[c]);
            r.t[0].push_back(w * pr.t1[c]);
            if (nt > 1) r.t[1].push_back(w * pr.t2[c]);
        }
    r.pos.resize(n * n);
    std::vector<std::size_t> at(ne);  // column offset of each entry node in a row of the node
    for (std::size_t i = 0; i < ne; ++i) {
        const std::size_t row = r.dofs[i * dim];
        const std::size_t begin = k.row_ptr[row], end = k.row_ptr[row + 1];
        std::size_t j = begin;
        for (std::size_t b = 0; b < ne; ++b) {
            const std::size_t col = r.dofs[b * dim];
            while (j < end && k.col_idx[j] < col) j += dim;
            QOR_CHECK(j < end && k.col_idx[j] == col, "contact: a pairing's dof pair is not in the pattern");
            at[b] = j - begin;
        }
        for (unsigned c = 0; c < dim; ++c) {
            const std::size_t a = i * dim + c, start = k.row_ptr[row + c];
            for (std::size_t b = 0; b < ne; ++b)
                for (unsigned e = 0; e < dim; ++e) {
                    const std::size_t p = start + at[b] + e;
                    QOR_CHECK(k.col_idx[p] == r.dofs[b * dim + e], "contact: the pattern's rows of a node differ");
                    r.pos[a * n + b * dim + e] = p;
                }
        }
    }
    return r;
}

double dot_u(const std::vector<std::size_t>& dofs, const std::vector<double>& c, std::span<const double> u) {
    double s = 0.0;
    for (std::size_t a = 0; a < dofs.size(); ++a) s += c[a] * u[dofs[a]];
    return s;
}

// The tangent one pairing adds to the Newton matrix: the law's, with weak
// springs (kOpenSpring eps_t) in the directions it leaves without stiffness:
// all of an open pairing's, the tangential ones of a frictionless pairing and
// the slip direction of a slipping one. They keep J regular and change no
// residual.
struct Tangent {
    ContactStatus status = ContactStatus::Open;
    double kn = 0.0;
    std::array<std::array<double, 2>, 2> ktt{};
    std::array<double, 2> ktn{};
};

Tangent tangent_of(const PairingLaw& law, unsigned nt, double eps_t, double mu) {
    const double w = kOpenSpring * eps_t;
    Tangent k{law.status, law.kn, law.ktt, law.ktn};
    if (!closed(law.status)) {
        k.kn = w;
        for (unsigned q = 0; q < nt; ++q) k.ktt[q][q] = w;
    } else if (!(mu > 0.0)) {
        for (unsigned q = 0; q < nt; ++q) k.ktt[q][q] += w;
    } else if (law.status == ContactStatus::Slip) {
        const auto& d = law.direction;
        const bool along = d[0] != 0.0 || d[1] != 0.0;
        for (unsigned a = 0; a < nt; ++a)
            for (unsigned b = 0; b < nt; ++b) k.ktt[a][b] += along ? w * d[a] * d[b] : (a == b ? w : 0.0);
    }
    return k;
}

// The tangent of a closed pairing before anything is known of it: sticking
// (frictionless: closed).
Tangent closed_tangent(unsigned nt, double eps_n, double eps_t, double mu) {
    PairingLaw law;
    law.status = mu > 0.0 ? ContactStatus::Stick : ContactStatus::Slip;
    law.kn = eps_n;
    if (mu > 0.0)
        for (unsigned q = 0; q < nt; ++q) law.ktt[q][q] = eps_t;
    return tangent_of(law, nt, eps_t, mu);
}

}  // namespace

std::size_t kept_factor_steps(std::size_t fresh_steps) {
    return std::min(kCoupledKrylov, std::max(2 * kRefactorAfter, fresh_steps + fresh_steps / 2));
}

SolverSettings contact_solver_settings(const qor_linalg::CsrMatrix& a, const SolverSettings& settings,
                                       const qor_mesh::Mesh& mesh) {
    SolverSettings s = with_elastic_multigrid(a, for_repeated_solves(settings), mesh.dim, node_coords(mesh));
    // The factor only preconditions FGMRES (and is kept while the tangent
    // drifts from it): single-precision updates cost it nothing.
    s.single_updates = true;
    return s;
}

namespace {

// A frictional pairing's linearisation at the present law (the coupled Newton step).
struct Linearised {
    bool closed = false, stick = false, slip = false;
    std::array<double, 2> n{};   // slip direction
    double transverse = 0.0;     // rho / (1 - rho) eps_t, across the slip direction
    double inv_free = 0.0;       // 1 / (1 - rho)
    double chat = 0.0;           // penalty of the constraint rows in the preconditioner
    std::array<double, 2> rt{};  // lambda_t - t, the tangential law's residual
};

// What one increment's stages hand on to the next.
struct Increment {
    std::vector<double> f;  // the load of the increment
    bool converged = false;
    double remaining = 0.0;  // predicted change of the pressures (pressure_error)
    // Augmentations: the errors and pressure change of the one before.
    double grel_before = HUGE_VAL, tc_before = HUGE_VAL, change_before = 0.0;
    bool strict = false;  // the next Newton steps run to kResidualTol
    bool predict = false;  // its first Newton step starts from the last increment's slips
};

// What an augmentation's multiplier update measured.
struct Augmented {
    double grel = 0.0;  // largest |g| / h of a closed pairing
    double tc = 0.0;    // largest tangential change / (eps_t h)
    double change = 0.0;  // largest pressure change relative to the largest pressure
};

// The state of one staged analysis and its stages: set_up (pairing, pattern,
// K, the pairings' rows), then per increment either coupled_increment (with
// friction, on a factor) or the augmentations of penalty_increment, then
// finish (contact points, reactions). The state lives on the stack of one
// call and is never moved: the kept solver refers to `system`.
struct StagedContact {
    const ElasticityProblem& problem;
    const ContactOptions& options;
    const std::vector<LoadStage>& stages;
    const qor_mesh::Mesh& mesh;
    const unsigned dim;
    const unsigned nt;  // tangential directions
    const std::size_t ndof;
    Instant t0 = now();

    std::vector<Pairing> pairings;
    double hm = 0.0;  // mean master facet size
    std::size_t np = 0;
    std::vector<Rows> rows;
    qor_linalg::CsrMatrix kbase;  // K itself: residuals, products and reactions
    std::optional<qor_linalg::LinearSystem> system;
    SolverSettings settings;

    // The pairings' multipliers and status, their law at the present u, and
    // the tangent of their first Newton step.
    std::vector<PairingState> st;
    std::vector<PairingLaw> law;
    std::vector<Tangent> initial;

    DeformableContactResult out;
    std::vector<double>& u = out.u;
    std::vector<double> f_prev;
    // The residual tests' scale: the largest force component of the last residual taken, and
    // the largest at the end of the increments before. An increment that takes the loads off
    // has forces of round-off (K u of a u near 0), against which its residual never fell below
    // kResidualTol: in an increment without load (no force, every prescribed displacement 0
    // or held where the stage began), forces below `tol` of those the analysis carried are
    // judged against those. An increment
    // with a load of its own, however small, is judged against its own forces: against those
    // carried before, a load of 1e-9 of them was solved 0.2% off.
    double last_scale = 0.0, reached = 0.0;
    bool unloaded = false;
    double judged(double scale) const { return unloaded && scale < options.tol * reached ? reached : scale; }
    // So too the pressure tests: pressures below `tol` of the largest at the end of the
    // increments before are round-off of the load taken off, their relative changes noise.
    double pressure_reached = 0.0;
    double pressure_floor() const { return unloaded ? options.tol * pressure_reached : 0.0; }
    // Normal and tangential penalties, each raised at most kPenaltyRaises times.
    std::vector<double> eps_n, eps_t;
    std::size_t raises = 0, raises_n = 0, raises_t = 0;
    bool first_step = true;

    // The Newton matrix J = K + sum of the pairings' tangents, on the free
    // dofs (prescribed rows and columns are identity); M, its symmetric part
    // (without the ktn terms), is what the solver factorises. The solver's
    // tangents, prescribed dofs and raises are those it was made with.
    std::vector<Tangent> tangent;
    std::vector<char> fixed_mask;
    std::optional<SpdSolver> solver;
    std::vector<Tangent> solver_tangent;
    std::vector<char> solver_fixed;
    std::size_t solver_raises = 0;
    bool refactor_next = false;
    std::size_t fresh_steps = kCoupledKrylov;  // FGMRES steps of the last coupled solve on a new factor
    // Coupled solves on a kept factor that converged and that were redone on a new one.
    std::size_t kept_served = 0, kept_failed = 0;
    // The pattern positions of the entries in prescribed rows and columns, off and on
    // the diagonal, for the prescribed dofs fixed_found.
    std::vector<std::size_t> fixed_entries, fixed_diagonal;
    std::vector<char> fixed_found;

    // Residual work vectors: R, K u and the contact forces.
    std::vector<double> rvec, ku, fc;
    // The penalty Newton step's right side and step; a failed inner solve.
    std::vector<double> rhs, dx;
    bool inner_failed = false;
    std::string inner_note;

    // Frictional increments: a semi-smooth Newton method on u and the
    // multipliers together (see the header). Slot layout of the coupled
    // vector: u, then per pairing its normal and nt tangential multipliers.
    bool frictional = false;
    std::size_t width = 0, nx = 0;
    std::vector<Linearised> lin;
    std::vector<double> xrhs, xsol, lam_force, pre_v, pre_z;
    bool coupled_off = false;  // the contact system is not factorised

    StagedContact(const ElasticityProblem& p, const ContactOptions& o, const std::vector<LoadStage>& s)
        : problem(p), options(o), stages(s), mesh(p.mesh()), dim(mesh.dim), nt(dim - 1),
          ndof(mesh.nodes.size() * dim) {}
    StagedContact(const StagedContact&) = delete;
    StagedContact& operator=(const StagedContact&) = delete;

    const qor_linalg::CsrMatrix& pattern() const { return system->matrix(); }

    std::optional<std::string> set_up(const std::vector<ContactPair>& pairs);
    qor_linalg::CsrMatrix contact_pattern() const;
    std::optional<std::string> assemble_stiffness(qor_linalg::CsrMatrix& k) const;
    void start();
    std::optional<std::string> run();
    DeformableContactResult finish();

    // The pairings' measures and law at the present u.
    void measures(std::size_t i, double& g, std::array<double, 2>& s) const;
    void evaluate();
    void add_pair_force(std::size_t i, double pn, const std::array<double, 2>& pt, std::vector<double>& to) const;
    double free_residual(const std::vector<double>& f, const std::vector<double>& forces, double big, double& scale);
    double residual(const std::vector<double>& f, double& scale);
    // The kept solver.
    std::optional<std::string> setup_solver();
    bool solver_stale(bool penalties) const;
    // The pairings whose status differs from the kept solver's.
    std::size_t status_changes() const;
    void precondition(std::span<const double> v, std::span<double> z);

    // Augmentations (no friction, or no factor).
    std::optional<std::string> penalty_increment(Increment& inc);
    std::optional<std::string> newton_steps(const Increment& inc, std::size_t aug, bool& converged, bool& settled);
    void set_tangents();
    void apply_j(std::span<const double> x, std::span<double> y) const;
    std::optional<std::string> newton_step();
    void halve_step(const std::vector<double>& f, double big);
    Augmented take_multipliers();
    void raise_penalties(Increment& inc, const Augmented& a, bool settled);
    void keep_slip_references();
    void drop_round_off_pressures();

    // The coupled Newton method (friction on a factor).
    std::optional<std::string> coupled_increment(Increment& inc);
    double coupled_residual(const std::vector<double>& f, double& scale);
    void linearise(bool predict);
    void coupled_tangents();
    void coupled_rhs(const std::vector<double>& f);
    void apply_coupled(std::span<const double> x, std::span<double> y) const;
    void precondition_coupled(std::span<const double> v, std::span<double> z);
    std::optional<std::string> coupled_solve(bool& abandoned);
    void multiplier_steps();
    double coupled_line_search(const std::vector<double>& f, double big);
    void coupled_measures(Increment& inc, double last_change);
};

// The pairings, the pattern, K and the pairings' rows and value positions.
std::optional<std::string> StagedContact::set_up(const std::vector<ContactPair>& pairs) {
    auto paired = pair_surfaces(problem, pairs, options);
    if (auto* err = std::get_if<std::string>(&paired)) return std::move(*err);
    pairings = std::move(std::get<PairingResult>(paired).pairings);
    hm = std::get<PairingResult>(paired).mean_master_size;
    np = pairings.size();

    qor_linalg::CsrMatrix k = contact_pattern();
    if (auto err = assemble_stiffness(k)) return err;
    // The pairings' rows, a few pairings at a time to whichever worker is free.
    rows.resize(np);
    {
        constexpr std::size_t kPairingsPerPart = 16;
        const std::size_t parts = (np + kPairingsPerPart - 1) / kPairingsPerPart;
        LowestFailure failure;
        qor_linalg::par::run_dealt(parts, qor_linalg::par::n_threads(), [&](std::size_t, std::size_t part) {
            for (std::size_t i = part * kPairingsPerPart; i < std::min(np, (part + 1) * kPairingsPerPart); ++i) {
                try {
                    rows[i] = rows_of(pairings[i], dim, nt, k);
                } catch (...) {
                    failure.record(i);
                }
            }
        }, "a scoped thread panicked");
        failure.rethrow();
    }
    report_time("contact set-up (" + std::to_string(np) + " slave nodes paired)", t0);
    kbase = k;
    system.emplace(std::move(k));
    settings = contact_solver_settings(pattern(), problem.solver, mesh);
    return std::nullopt;
}

// Pattern: cell couplings plus the couplings of every pairing's nodes. The
// rows of a node share its sorted, distinct neighbour list; the lists of the
// pairings' nodes are merged and the columns written on worker threads.
qor_linalg::CsrMatrix StagedContact::contact_pattern() const {
    const NodeAdjacency adj = NodeAdjacency::of(mesh);
    const std::size_t nn = adj.count();
    // The pairings on each node (those whose entries hold it), as one array.
    std::vector<std::size_t> on_start(nn + 1, 0);
    for (const auto& pr : pairings)
        for (const auto& [k, w] : pr.entries) ++on_start[k + 1];
    for (std::size_t i = 0; i < nn; ++i) on_start[i + 1] += on_start[i];
    std::vector<std::uint32_t> on(on_start[nn]);
    {
        std::vector<std::size_t> next(on_start.begin(), on_start.end() - 1);
        for (std::size_t p = 0; p < pairings.size(); ++p)
            for (const auto& [k, w] : pairings[p].entries) on[next[k]++] = static_cast<std::uint32_t>(p);
    }
    std::vector<std::vector<std::uint32_t>> merged(nn);  // non-empty for the pairings' nodes
    const auto parts = qor_linalg::par::ranges(nn, qor_linalg::par::n_threads());
    qor_linalg::par::run_workers(parts.size(), [&](std::size_t j) {
        for (std::size_t i = parts[j].first; i < parts[j].second; ++i) {
            if (on_start[i] == on_start[i + 1]) continue;
            auto& l = merged[i];
            for (std::size_t q = on_start[i]; q < on_start[i + 1]; ++q)
                for (const auto& [m, w] : pairings[on[q]].entries) l.push_back(m);
            l.insert(l.end(), adj.nodes.begin() + static_cast<std::ptrdiff_t>(adj.start[i]),
                     adj.nodes.begin() + static_cast<std::ptrdiff_t>(adj.start[i + 1]));
            std::sort(l.begin(), l.end());
            l.erase(std::unique(l.begin(), l.end()), l.end());
        }
    }, "a scoped thread panicked");
    auto list = [&](std::size_t i) {
        return merged[i].empty() ? std::span<const std::uint32_t>(adj.nodes.data() + adj.start[i], adj.start[i + 1] - adj.start[i])
                                 : std::span<const std::uint32_t>(merged[i]);
    };
    qor_linalg::check_columns(ndof);
    qor_linalg::CsrMatrix k;
    k.nrows = k.ncols = ndof;
    k.row_ptr.resize(ndof + 1);
    k.row_ptr[0] = 0;
    for (std::size_t i = 0; i < nn; ++i)
        for (unsigned c = 0; c < dim; ++c) k.row_ptr[i * dim + c + 1] = k.row_ptr[i * dim + c] + list(i).size() * dim;
    qor_linalg::par::fresh_array(k.col_idx, k.row_ptr.back());
    qor_linalg::par::run_workers(parts.size(), [&](std::size_t j) {
        for (std::size_t i = parts[j].first; i < parts[j].second; ++i) {
            const auto l = list(i);
            for (unsigned c = 0; c < dim; ++c) {
                qor_linalg::ColIndex* out = k.col_idx.data() + k.row_ptr[i * dim + c];
                for (const std::uint32_t m : l)
                    for (unsigned e = 0; e < dim; ++e) *out++ = static_cast<qor_linalg::ColIndex>(std::size_t{m} * dim + e);
            }
        }
    }, "a scoped thread panicked");
    qor_linalg::par::fresh_array(k.values, k.row_ptr.back());
    return k;
}

// K's values on the pattern k. Nothing is prescribed in K: the increments
// eliminate their own dofs.
std::optional<std::string> StagedContact::assemble_stiffness(qor_linalg::CsrMatrix& k) const {
    try {
        const Matrix dm = problem.d_matrix();
        const double t = problem.thickness_factor();
        const auto facts = problem.cell_facts();
        const std::vector<char> none(ndof, 0);
        CellPositions::check(k, none);
        // Every row of a node has the node's columns: positions by node pairs. Each worker
        // computes a cell and adds it, group by group of cells that share no node, so every
        // entry gets its cells' terms in the colouring's order whatever the worker count.
        struct Work {
            NodePairPositions pos;
        };
        std::vector<Work> work(qor_linalg::par::n_threads());
        add_cells(CellColouring::of(mesh), mesh.cells.size(), work, [&](std::size_t c, Work& w) {
            const solid::ElementStiffness e = problem.element_with(c, dm, t, facts);
            NodePairPositions& ps = w.pos;
            ps.find(mesh, c, dim, k, none);
            // Nothing is prescribed: the columns of a node are its dim components in turn.
            const std::size_t n = ps.g.size(), nn = n / dim;
            for (std::size_t a = 0; a < n; ++a) {
                double* row = k.values.data() + ps.row[a];
                const std::uint32_t* pair = ps.pair.data() + (a / dim) * nn;
                const double* ea = e.stiffness[a].data();
                for (std::size_t b = 0; b < nn; ++b) {
                    double* to = row + pair[b];
                    for (unsigned q = 0; q < dim; ++q) to[q] += ea[b * dim + q];
                }
            }
        });
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The pairings' first status (closed where they touch) and every work vector.
void StagedContact::start() {
    st.resize(np);
    law.resize(np);
    initial.resize(np);
    for (std::size_t i = 0; i < np; ++i) {
        const bool touching = pairings[i].gap0 <= 0.01 * hm;
        initial[i] = touching ? closed_tangent(nt, pairings[i].penalty, pairings[i].penalty, pairings[i].mu)
                              : tangent_of(PairingLaw{}, nt, pairings[i].penalty, pairings[i].mu);
        st[i].status = law[i].status = initial[i].status;
    }
    u.assign(ndof, 0.0);
    f_prev.assign(ndof, 0.0);
    eps_n.resize(np);
    eps_t.resize(np);
    for (std::size_t i = 0; i < np; ++i) eps_n[i] = eps_t[i] = pairings[i].penalty;
    tangent.resize(np);
    fixed_mask.assign(ndof, 0);
    rvec.resize(ndof), ku.resize(ndof), fc.resize(ndof);
    rhs.resize(ndof), dx.resize(ndof);
    frictional = std::any_of(pairings.begin(), pairings.end(), [](const Pairing& p) { return p.mu > 0.0; });
    width = 1 + nt;
    nx = ndof + np * width;
    lin.resize(np);
    xrhs.resize(nx), xsol.resize(nx), lam_force.resize(ndof);
    pre_v.resize(ndof), pre_z.resize(ndof);
}

// Every stage's increments: the prescribed displacements and loads move
// linearly from the stage before's to the stage's own.
std::optional<std::string> StagedContact::run() {
    for (const LoadStage& stage : stages) {
        const std::vector<double> us = u;
        for (std::size_t j = 0; j < ndof; ++j) fixed_mask[j] = stage.prescribed[j].has_value();
        for (std::size_t n = 1; n <= stage.increments; ++n) {
            const double s = static_cast<double>(n) / static_cast<double>(stage.increments);
            Increment inc;
            inc.predict = n >= 2;
            inc.f.resize(ndof);
            for (std::size_t d = 0; d < ndof; ++d) {
                if (stage.prescribed[d]) u[d] = us[d] + (*stage.prescribed[d] - us[d]) * s;
                inc.f[d] = f_prev[d] + (stage.load[d] - f_prev[d]) * s;
            }
            // A displacement held where the stage began is no load of its own: a dragged edge
            // kept in place once the press is off moves the body rigidly, its forces round-off.
            const bool after_unloaded = unloaded;
            unloaded = true;
            for (std::size_t d = 0; d < ndof && unloaded; ++d)
                unloaded = inc.f[d] == 0.0 && !(fixed_mask[d] && u[d] != 0.0 && u[d] != us[d]);
            if (after_unloaded && !unloaded) drop_round_off_pressures();
            bool coupled = false;
            if (frictional && !coupled_off) {
                if (auto err = coupled_increment(inc)) return err;
                coupled = !coupled_off;
            }
            if (!coupled)
                if (auto err = penalty_increment(inc)) return err;
            keep_slip_references();
            reached = std::max(reached, last_scale);
            for (std::size_t i = 0; i < np; ++i)
                if (closed(st[i].status))
                    pressure_reached = std::max(pressure_reached, st[i].lambda_n / pairings[i].area);
            if (!inc.converged) out.converged = false;
            out.pressure_error = std::max(out.pressure_error, inc.remaining);
        }
        f_prev = stage.load;
    }
    report_time("contact solve (" + std::to_string(out.augmentations) + " augmentations, " +
                    std::to_string(out.iterations) + " Newton steps, " + std::to_string(out.krylov_steps) +
                    " GMRES steps, " + std::to_string(system->factorisations()) + " factorisations)",
                t0);
    return std::nullopt;
}

// The contact points and the reactions at the last stage's prescribed dofs.
DeformableContactResult StagedContact::finish() {
    std::fill(fc.begin(), fc.end(), 0.0);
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
            add_pair_force(i, st[i].lambda_n, st[i].lambda_t, fc);
        }
        cp.pressure = cp.normal_force / pr.area;
    }
    kbase.matvec(u, ku);
    out.reactions.assign(ndof, 0.0);
    const LoadStage& last = stages.back();
    for (std::size_t d = 0; d < ndof; ++d)
        if (last.prescribed[d]) out.reactions[d] = ku[d] - last.load[d] - fc[d];
    out.factorisations = system->factorisations();
    out.analyses = system->analyses();
    return std::move(out);
}

void StagedContact::measures(std::size_t i, double& g, std::array<double, 2>& s) const {
    g = pairings[i].gap0 + dot_u(rows[i].dofs, rows[i].n, u);
    s = {0.0, 0.0};
    for (unsigned q = 0; q < nt; ++q) s[q] = dot_u(rows[i].dofs, rows[i].t[q], u);
}

void StagedContact::evaluate() {
    for (std::size_t i = 0; i < np; ++i) {
        double g;
        std::array<double, 2> s;
        measures(i, g, s);
        law[i] = coulomb_law(nt, g, s, eps_n[i], eps_t[i], pairings[i].mu, st[i].lambda_n, st[i].lambda_t,
                             st[i].slip_ref, closed(law[i].status));
    }
}

// to += N^T pn + T^T pt of pairing i.
void StagedContact::add_pair_force(std::size_t i, double pn, const std::array<double, 2>& pt,
                                   std::vector<double>& to) const {
    const Rows& r = rows[i];
    for (std::size_t e = 0; e < r.dofs.size(); ++e) {
        double v = pn * r.n[e];
        for (unsigned q = 0; q < nt; ++q) v += pt[q] * r.t[q][e];
        to[r.dofs[e]] += v;
    }
}

// rvec = ku - f - forces on the free dofs (0 on prescribed ones); returns
// the largest of `big` and its components and sets `scale`, the largest
// component of any of the three terms.
double StagedContact::free_residual(const std::vector<double>& f, const std::vector<double>& forces, double big,
                                    double& scale) {
    scale = 0.0;
    for (std::size_t j = 0; j < ndof; ++j) {
        if (fixed_mask[j]) {
            rvec[j] = 0.0;
            continue;
        }
        rvec[j] = ku[j] - f[j] - forces[j];
        big = std::max(big, std::abs(rvec[j]));
        scale = std::max({scale, std::abs(ku[j]), std::abs(f[j]), std::abs(forces[j])});
    }
    return big;
}

// R = K u - f - contact forces of the law on the free dofs: its largest
// component, and `scale`.
double StagedContact::residual(const std::vector<double>& f, double& scale) {
    kbase.matvec(u, ku);
    std::fill(fc.begin(), fc.end(), 0.0);
    for (std::size_t i = 0; i < np; ++i)
        if (closed(law[i].status)) add_pair_force(i, law[i].p, law[i].t, fc);
    return free_residual(f, fc, 0.0, scale);
}

// A new solver of M: K plus the symmetric part of the present tangents,
// prescribed rows and columns identity.
std::optional<std::string> StagedContact::setup_solver() {
    solver.reset();
    std::span<double> values = system->values();
    std::copy(kbase.values.begin(), kbase.values.end(), values.begin());
    for (std::size_t i = 0; i < np; ++i) {
        const Rows& r = rows[i];
        const Tangent& tk = tangent[i];
        const std::size_t nd = r.dofs.size();
        const double* n = r.n.data();
        const double* t0 = r.t[0].data();
        const double* t1 = nt > 1 ? r.t[1].data() : t0;
        for (std::size_t x = 0; x < nd; ++x) {
            // kn n_x n_y + sum_ab t_ax ktt_ab t_by, the row's factors taken once
            // (the same products in the same order: the same bits).
            const double kx = tk.kn * n[x];
            const std::size_t* pos = r.pos.data() + x * nd;
            if (nt == 1) {
                const double a00 = t0[x] * tk.ktt[0][0];
                for (std::size_t y = 0; y < nd; ++y) {
                    double v = kx * n[y];
                    v += a00 * t0[y];
                    values[pos[y]] += v;
                }
            } else if (nt == 2) {
                const double a00 = t0[x] * tk.ktt[0][0], a01 = t0[x] * tk.ktt[0][1];
                const double a10 = t1[x] * tk.ktt[1][0], a11 = t1[x] * tk.ktt[1][1];
                for (std::size_t y = 0; y < nd; ++y) {
                    double v = kx * n[y];
                    v += a00 * t0[y];
                    v += a01 * t1[y];
                    v += a10 * t0[y];
                    v += a11 * t1[y];
                    values[pos[y]] += v;
                }
            } else {
                for (std::size_t y = 0; y < nd; ++y) values[pos[y]] += kx * n[y];
            }
        }
    }
    // The entries of prescribed rows and columns, found once per set of prescribed dofs.
    if (fixed_found != fixed_mask) {
        const qor_linalg::CsrMatrix& pat = pattern();
        fixed_entries.clear(), fixed_diagonal.clear();
        for (std::size_t j = 0; j < ndof; ++j)
            for (std::size_t p = pat.row_ptr[j]; p < pat.row_ptr[j + 1]; ++p) {
                const std::size_t c = pat.col_idx[p];
                if (fixed_mask[j] || fixed_mask[c]) (c == j ? fixed_diagonal : fixed_entries).push_back(p);
            }
        fixed_found = fixed_mask;
    }
    for (const std::size_t p : fixed_entries) values[p] = 0.0;
    for (const std::size_t p : fixed_diagonal) values[p] = 1.0;
    auto s = SpdSolver::setup(*system, settings);
    if (auto* err = std::get_if<std::string>(&s))
        return "contact system is singular (" + *err +
               "): a body may be free to move; support it or start with its surfaces touching";
    solver.emplace(std::move(std::get<SpdSolver>(s)));
    solver_tangent = tangent;
    solver_fixed = fixed_mask;
    solver_raises = raises;
    refactor_next = false;
    return std::nullopt;
}

// Whether the kept solver must be remade: none yet, other prescribed dofs,
// (for the penalty steps) other penalties, a slow last solve, or more than
// kReuseChanges pairings of another status.
bool StagedContact::solver_stale(bool penalties) const {
    if (!solver || fixed_mask != solver_fixed || (penalties && raises != solver_raises) || refactor_next) return true;
    return status_changes() > kReuseChanges;
}

std::size_t StagedContact::status_changes() const {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < np; ++i) changed += tangent[i].status != solver_tangent[i].status;
    return changed;
}

void StagedContact::precondition(std::span<const double> v, std::span<double> z) {
    std::fill(z.begin(), z.end(), 0.0);
    const auto stats = solver->solve(v, z);
    if (!stats.converged) inner_failed = true, inner_note = stats.to_string();
}

// One increment by augmentations: Newton steps on u at fixed multipliers,
// then the multipliers take the law's forces, until the steps converged and
// the gaps, tangential changes and pressures are within tolerance.
std::optional<std::string> StagedContact::penalty_increment(Increment& inc) {
    for (std::size_t aug = 1; aug <= options.max_augmentations; ++aug) {
        ++out.augmentations;
        bool inner_converged = false, inner_settled = false;  // to kResidualTol, to kLooseTol
        if (auto err = newton_steps(inc, aug, inner_converged, inner_settled)) return err;
        const Augmented a = take_multipliers();
        // The prediction of how far the pressures still are from their limit
        // when successive changes contract by rho.
        const double rho = inc.change_before > 0.0 ? a.change / inc.change_before : HUGE_VAL;
        inc.remaining = a.change == 0.0 ? 0.0 : rho < 1.0 ? a.change * rho / (1.0 - rho) : a.change;
        const bool settled = inc.remaining <= kPressureTolPerTol * options.tol;
        // The first change of an increment builds the pressures up; it is no contraction.
        inc.change_before = aug >= 2 ? a.change : 0.0;
        const bool within = a.tc <= options.tol && a.grel <= options.tol && settled;
        if (inner_converged && within) {
            inc.converged = true;
            break;
        }
        inc.strict = within;
        raise_penalties(inc, a, inner_converged || inner_settled);
        inc.grel_before = a.grel, inc.tc_before = a.tc;
    }
    return std::nullopt;
}

// The Newton steps of one augmentation, until the residual is within
// kResidualTol (converged) or, from the second augmentation on, kLooseTol
// (settled), or after kNewtonSteps.
std::optional<std::string> StagedContact::newton_steps(const Increment& inc, std::size_t aug, bool& converged,
                                                       bool& settled) {
    for (std::size_t it = 0;; ++it) {
        qor::poll_interrupt();
        evaluate();
        double scale = 0.0;
        const double big = residual(inc.f, scale);
        last_scale = scale;
        if (!first_step && big <= kResidualTol * judged(scale)) {
            converged = true;
            break;
        }
        if (aug >= 2 && !inc.strict && it >= 1 && big <= kLooseTol * scale) {
            settled = true;
            break;
        }
        if (it == kNewtonSteps) break;
        set_tangents();
        first_step = false;
        ++out.iterations;
        if (auto err = newton_step()) return err;
        halve_step(inc.f, big);
    }
    return std::nullopt;
}

// The tangents of the law; on the first step a pairing that starts closed
// keeps its closed tangent even where the law opened it.
void StagedContact::set_tangents() {
    for (std::size_t i = 0; i < np; ++i)
        tangent[i] = first_step && closed(initial[i].status) && !closed(law[i].status)
                         ? initial[i]
                         : tangent_of(law[i], nt, pairings[i].penalty, pairings[i].mu);
}

void StagedContact::apply_j(std::span<const double> x, std::span<double> y) const {
    kbase.matvec(x, y);
    for (std::size_t i = 0; i < np; ++i) {
        const Rows& r = rows[i];
        const Tangent& tk = tangent[i];
        const double a = dot_u(r.dofs, r.n, x);
        std::array<double, 2> b{};
        for (unsigned q = 0; q < nt; ++q) b[q] = dot_u(r.dofs, r.t[q], x);
        std::array<double, 2> ft{};
        for (unsigned q = 0; q < nt; ++q) {
            ft[q] = tk.ktn[q] * a;
            for (unsigned c = 0; c < nt; ++c) ft[q] += tk.ktt[q][c] * b[c];
        }
        for (std::size_t e = 0; e < r.dofs.size(); ++e) {
            double v = tk.kn * a * r.n[e];
            for (unsigned q = 0; q < nt; ++q) v += ft[q] * r.t[q][e];
            y[r.dofs[e]] += v;
        }
    }
    for (std::size_t j = 0; j < ndof; ++j)
        if (fixed_mask[j]) y[j] = x[j];
}

// One Newton step: J dx = -R by FGMRES on the kept or a new factor. Inexact
// Newton: the step reduces the residual by kForcing.
std::optional<std::string> StagedContact::newton_step() {
    const double rtol = std::max(kKrylovTol, kForcing);
    bool fresh = solver_stale(true);
    for (std::size_t j = 0; j < ndof; ++j) rhs[j] = -rvec[j];
    const auto apply = [this](std::span<const double> x, std::span<double> y) { apply_j(x, y); };
    const auto pre = [this](std::span<const double> v, std::span<double> z) { precondition(v, z); };
    for (int attempt = 0;; ++attempt) {
        if (fresh)
            if (auto err = setup_solver()) return err;
        std::fill(dx.begin(), dx.end(), 0.0);
        inner_failed = false;
        const auto stats =
            qor_linalg::fgmres(apply, pre, rhs, dx, rtol, kKrylovSteps, fresh ? 2 * kKrylovSteps : kKrylovSteps);
        out.krylov_steps += stats.iterations;
        if (stats.converged || (fresh && attempt > 0)) {
            if (!stats.converged && inner_failed) return "contact: linear solver failed (" + inner_note + ")";
            if (stats.iterations > kRefactorAfter) refactor_next = true;
            break;
        }
        if (fresh) {
            if (inner_failed) return "contact: linear solver failed (" + inner_note + ")";
            break;  // a fresh factor that leaves GMRES short: take its step
        }
        fresh = true;
    }
    for (std::size_t j = 0; j < ndof; ++j) u[j] += dx[j];
    return std::nullopt;
}

// A step that does not shrink the residual is halved (up to kHalvings
// times): stick/slip switches can make full steps cycle.
void StagedContact::halve_step(const std::vector<double>& f, double big) {
    double step = 1.0;
    for (std::size_t half = 0; half < kHalvings; ++half) {
        evaluate();
        double s2 = 0.0;
        if (residual(f, s2) < big) break;
        step *= 0.5;
        for (std::size_t j = 0; j < ndof; ++j) u[j] -= step * dx[j];
    }
}

// The multipliers take the forces of the Newton solution. Gap and
// tangential errors are measured against each node's own facet size.
Augmented StagedContact::take_multipliers() {
    Augmented a;
    double gmax = 0.0, dp = 0.0, pmax = 0.0;
    for (std::size_t i = 0; i < np; ++i) {
        st[i].status = law[i].status;
        if (!closed(law[i].status)) {
            st[i].lambda_n = 0.0, st[i].lambda_t = {0.0, 0.0};
            continue;
        }
        double g;
        std::array<double, 2> sm;
        measures(i, g, sm);
        const double before = st[i].lambda_n;
        st[i].lambda_n = law[i].p;
        dp = std::max(dp, std::abs(st[i].lambda_n - before) / pairings[i].area);
        pmax = std::max(pmax, st[i].lambda_n / pairings[i].area);
        gmax = std::max(gmax, std::abs(g));
        a.grel = std::max(a.grel, std::abs(g) / pairings[i].size);
        if (!(pairings[i].mu > 0.0)) continue;  // no tangential force
        for (unsigned q = 0; q < nt; ++q) {
            a.tc = std::max(a.tc, std::abs(law[i].t[q] - st[i].lambda_t[q]) / eps_t[i] / pairings[i].size);
            st[i].lambda_t[q] = law[i].t[q];
        }
    }
    out.max_gap_error = gmax;
    pmax = std::max(pmax, pressure_floor());
    a.change = pmax > 0.0 ? dp / pmax : 0.0;
    return a;
}

// A penalty grows after an augmentation whose Newton steps settled and
// that shrank its error (gap or slip) by less than kSlowContraction.
void StagedContact::raise_penalties(Increment& inc, const Augmented& a, bool settled) {
    if (!settled) return;
    const bool slow_n = raises_n < kPenaltyRaises && inc.grel_before < HUGE_VAL && a.grel > options.tol &&
                        a.grel > kSlowContraction * inc.grel_before;
    const bool slow_t = raises_t < kPenaltyRaises && inc.tc_before < HUGE_VAL && a.tc > options.tol &&
                        a.tc > kSlowContraction * inc.tc_before;
    if (slow_n) ++raises_n;
    if (slow_t) ++raises_t;
    for (std::size_t i = 0; i < np; ++i) {
        if (slow_n) eps_n[i] *= kPenaltyGrowth;
        if (slow_t) eps_t[i] *= kPenaltyGrowth;
    }
    if (slow_n || slow_t) ++raises, inc.change_before = 0.0;
}

// A load put back after the loads were taken off starts from the pairings open where the
// increment without load left pressures of round-off: their statuses and directions are
// noise, and taken as slipping they let a body held by friction slide away.
void StagedContact::drop_round_off_pressures() {
    const double floor = options.tol * pressure_reached;
    for (std::size_t i = 0; i < np; ++i)
        if (std::abs(st[i].lambda_n) / pairings[i].area < floor) {
            st[i].lambda_n = 0.0;
            st[i].lambda_t = {0.0, 0.0};
            st[i].correction = {0.0, 0.0};
            st[i].status = ContactStatus::Open;
            law[i] = PairingLaw{};
        }
}

// The next increment measures slip from where this one ended.
void StagedContact::keep_slip_references() {
    for (std::size_t i = 0; i < np; ++i) {
        double g;
        std::array<double, 2> sm;
        measures(i, g, sm);
        for (unsigned q = 0; q < nt; ++q) st[i].slip_ref[q] = sm[q];
    }
}

// One frictional increment: Newton steps (at most max_augmentations, each
// updating the multipliers) until both residuals are within kResidualTol.
// Without a factor it gives the increment back as it found it and turns
// the coupled steps off (coupled_off).
std::optional<std::string> StagedContact::coupled_increment(Increment& inc) {
    inc.converged = false;
    const std::vector<double> u_start = u;
    const std::vector<PairingState> st_start = st;
    const std::vector<PairingLaw> law_start = law;
    double last_change = 0.0;  // of the pressures in the last step, relative to the largest
    for (std::size_t step = 0;; ++step) {
        qor::poll_interrupt();
        double scale = 0.0;
        const double big = coupled_residual(inc.f, scale);
        last_scale = scale;
        if (big <= kResidualTol * judged(scale)) {
            inc.converged = true;
            break;
        }
        if (step == options.max_augmentations) break;
        ++out.augmentations, ++out.iterations;
        linearise(step == 0 && inc.predict);
        coupled_tangents();
        coupled_rhs(inc.f);
        bool abandoned = false;
        if (auto err = coupled_solve(abandoned)) return err;
        if (abandoned) {
            --out.augmentations, --out.iterations;
            u = u_start, st = st_start, law = law_start;
            return std::nullopt;
        }
        multiplier_steps();
        first_step = false;
        last_change = coupled_line_search(inc.f, big);
    }
    coupled_measures(inc, last_change);
    return std::nullopt;
}

// R_u = K u - f - sum (N^T lambda_n + T^T lambda_t) on free dofs and the
// law's residuals lambda - P: their largest component, and `scale`.
double StagedContact::coupled_residual(const std::vector<double>& f, double& scale) {
    evaluate();
    kbase.matvec(u, ku);
    std::fill(lam_force.begin(), lam_force.end(), 0.0);
    double big = 0.0;
    for (std::size_t i = 0; i < np; ++i) {
        add_pair_force(i, st[i].lambda_n, st[i].lambda_t, lam_force);
        big = std::max(big, std::abs(st[i].lambda_n - law[i].p));
        for (unsigned q = 0; q < nt; ++q) big = std::max(big, std::abs(st[i].lambda_t[q] - law[i].t[q]));
    }
    return free_residual(f, lam_force, big, scale);
}

// The pairings' linearisation at the present law. The first step of the
// analysis takes the pairings that start touching as sticking. With
// `predict` (an increment's first step, from the second increment of a stage
// on) a pairing the law finds sticking that slipped at the end of the
// increment before is linearised as slipping along its tangential force:
// within a stage the slip zone moves little, and every step taken from all
// sticking would spend Newton steps finding it again.
void StagedContact::linearise(bool predict) {
    for (std::size_t i = 0; i < np; ++i) {
        Linearised& l = lin[i];
        l = Linearised{};
        l.chat = kCoupledPenalty * pairings[i].penalty;
        const bool touch = first_step && closed(initial[i].status);
        if (!closed(law[i].status) && !touch) continue;
        l.closed = true;
        if (!(pairings[i].mu > 0.0)) continue;
        l.stick = law[i].status == ContactStatus::Stick || (touch && !closed(law[i].status));
        if (l.stick && predict && st[i].status == ContactStatus::Slip) l.stick = false;
        if (l.stick) continue;
        l.slip = true;
        double g;
        std::array<double, 2> s;
        measures(i, g, s);
        std::array<double, 2> tr{};
        for (unsigned q = 0; q < nt; ++q) tr[q] = st[i].lambda_t[q] - eps_t[i] * (s[q] - st[i].slip_ref[q]);
        const double norm = std::hypot(tr[0], tr[1]);
        const double rho = norm > 0.0 ? pairings[i].mu * law[i].p / norm : 0.0;
        const double free = std::max(1.0 - rho, kSlipFloor);
        l.inv_free = 1.0 / free;
        l.transverse = rho / free * eps_t[i];
        for (unsigned q = 0; q < nt; ++q) {
            l.n[q] = norm > 0.0 ? tr[q] / norm : 0.0;
            l.rt[q] = st[i].lambda_t[q] - law[i].t[q];
        }
    }
}

// The symmetric part the preconditioner factorises, as pairing tangents.
void StagedContact::coupled_tangents() {
    for (std::size_t i = 0; i < np; ++i) {
        const Linearised& l = lin[i];
        const double w = kOpenSpring * eps_t[i];
        Tangent k;
        k.status = law[i].status;
        if (!l.closed) {
            k.kn = w;
            for (unsigned q = 0; q < nt; ++q) k.ktt[q][q] = w;
        } else {
            k.kn = l.chat;
            for (unsigned a = 0; a < nt; ++a)
                for (unsigned b = 0; b < nt; ++b) {
                    const double nn = l.n[a] * l.n[b];
                    k.ktt[a][b] = l.stick ? (a == b ? l.chat : 0.0)
                                  : l.slip ? l.transverse * ((a == b ? 1.0 : 0.0) - nn) + w * nn
                                           : (a == b ? w : 0.0);
                }
        }
        tangent[i] = k;
    }
}

// The coupled step's right side, augmented like the operator.
void StagedContact::coupled_rhs(const std::vector<double>& f) {
    std::fill(xrhs.begin(), xrhs.end(), 0.0);
    for (std::size_t j = 0; j < ndof; ++j) xrhs[j] = -(ku[j] - f[j]);
    for (std::size_t i = 0; i < np; ++i) {
        const Linearised& l = lin[i];
        if (!l.closed) continue;
        const Rows& r = rows[i];
        const std::size_t slot = ndof + i * width;
        double g;
        std::array<double, 2> s;
        measures(i, g, s);
        double fn = st[i].lambda_n - l.chat * g;
        std::array<double, 2> ft{};
        xrhs[slot] = -l.chat * g;
        if (l.stick) {
            for (unsigned q = 0; q < nt; ++q) {
                const double c = s[q] - st[i].slip_ref[q];
                xrhs[slot + 1 + q] = -l.chat * c;
                ft[q] = st[i].lambda_t[q] - l.chat * c;
            }
        } else if (l.slip) {
            double nr = 0.0;
            for (unsigned q = 0; q < nt; ++q) nr += l.n[q] * l.rt[q];
            for (unsigned q = 0; q < nt; ++q)
                ft[q] = st[i].lambda_t[q] - l.n[q] * nr - (l.rt[q] - l.n[q] * nr) * l.inv_free;
        }
        for (std::size_t e = 0; e < r.dofs.size(); ++e) {
            double v = fn * r.n[e];
            for (unsigned q = 0; q < nt; ++q) v += ft[q] * r.t[q][e];
            xrhs[r.dofs[e]] += v;
        }
    }
    for (std::size_t j = 0; j < ndof; ++j)
        if (fixed_mask[j]) xrhs[j] = 0.0;
}

// The coupled Newton operator in augmented form: the u rows carry
// chat C^T C of the constraint rows C (N of closed pairings, T of
// sticking ones), whose own rows are chat C du (forces, like the u rows);
// the other slots are identity.
void StagedContact::apply_coupled(std::span<const double> x, std::span<double> y) const {
    kbase.matvec(x.subspan(0, ndof), y.subspan(0, ndof));
    for (std::size_t i = 0; i < np; ++i) {
        const Rows& r = rows[i];
        const Linearised& l = lin[i];
        const double w = kOpenSpring * eps_t[i];
        const std::size_t slot = ndof + i * width;
        const double a = dot_u(r.dofs, r.n, x);
        std::array<double, 2> b{};
        for (unsigned q = 0; q < nt; ++q) b[q] = dot_u(r.dofs, r.t[q], x);
        double fn = 0.0;
        std::array<double, 2> ft{};
        if (!l.closed) {
            fn = w * a;
            for (unsigned q = 0; q < nt; ++q) ft[q] = w * b[q];
        } else {
            fn = l.chat * a - x[slot];
            if (l.stick) {
                for (unsigned q = 0; q < nt; ++q) ft[q] = l.chat * b[q] - x[slot + 1 + q];
            } else if (l.slip) {
                const double mu = pairings[i].mu;
                double nb = 0.0;
                for (unsigned q = 0; q < nt; ++q) nb += l.n[q] * b[q];
                for (unsigned q = 0; q < nt; ++q)
                    ft[q] = mu * l.n[q] * (eps_n[i] * a - x[slot]) + l.transverse * (b[q] - l.n[q] * nb) +
                            w * l.n[q] * nb;
            } else {
                for (unsigned q = 0; q < nt; ++q) ft[q] = w * b[q];
            }
        }
        for (std::size_t e = 0; e < r.dofs.size(); ++e) {
            double v = fn * r.n[e];
            for (unsigned q = 0; q < nt; ++q) v += ft[q] * r.t[q][e];
            y[r.dofs[e]] += v;
        }
        y[slot] = l.closed ? l.chat * a : x[slot];
        for (unsigned q = 0; q < nt; ++q) y[slot + 1 + q] = l.stick ? l.chat * b[q] : x[slot + 1 + q];
    }
    for (std::size_t j = 0; j < ndof; ++j)
        if (fixed_mask[j]) y[j] = x[j];
}

// Block-triangular preconditioner: the constraint slots take -r,
// then the u rows are solved on the factor of the operator's symmetric
// part with those multipliers moved to the right side.
void StagedContact::precondition_coupled(std::span<const double> v, std::span<double> z) {
    std::copy(v.begin() + static_cast<std::ptrdiff_t>(ndof), v.end(), z.begin() + static_cast<std::ptrdiff_t>(ndof));
    std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(ndof), pre_v.begin());
    for (std::size_t i = 0; i < np; ++i) {
        const Linearised& l = lin[i];
        if (!l.closed) continue;
        const Rows& r = rows[i];
        const std::size_t slot = ndof + i * width;
        z[slot] = -v[slot];
        std::array<double, 2> ct{};
        if (l.stick)
            for (unsigned q = 0; q < nt; ++q) ct[q] = z[slot + 1 + q] = -v[slot + 1 + q];
        else if (l.slip)
            for (unsigned q = 0; q < nt; ++q) ct[q] = pairings[i].mu * l.n[q] * z[slot];
        for (std::size_t e = 0; e < r.dofs.size(); ++e) {
            double add = z[slot] * r.n[e];
            for (unsigned q = 0; q < nt; ++q) add += ct[q] * r.t[q][e];
            pre_v[r.dofs[e]] += add;
        }
    }
    for (std::size_t j = 0; j < ndof; ++j)
        if (fixed_mask[j]) pre_v[j] = v[j];
    std::fill(pre_z.begin(), pre_z.end(), 0.0);
    const auto stats = solver->solve(pre_v, pre_z);
    if (!stats.converged) inner_failed = true, inner_note = stats.to_string();
    std::copy(pre_z.begin(), pre_z.end(), z.begin());
}

// The coupled step xsol by FGMRES on the kept or a new factor. Sets
// `abandoned` (and coupled_off) when the system is not factorised: every
// preconditioning would then be a whole iterative solve of the stiff
// augmented rows, so the augmentations take this increment and the rest.
std::optional<std::string> StagedContact::coupled_solve(bool& abandoned) {
    bool fresh = solver_stale(false) || (kept_failed > kept_served && status_changes() > 0);
    const auto apply = [this](std::span<const double> x, std::span<double> y) { apply_coupled(x, y); };
    const auto pre = [this](std::span<const double> v, std::span<double> z) { precondition_coupled(v, z); };
    for (int attempt = 0;; ++attempt) {
        if (fresh) {
            if (auto err = setup_solver()) return err;
            if (!solver->is_direct()) {
                coupled_off = true, refactor_next = true, abandoned = true;
                return std::nullopt;
            }
        }
        std::fill(xsol.begin(), xsol.end(), 0.0);
        inner_failed = false;
        const auto stats = qor_linalg::fgmres(apply, pre, xrhs, xsol, kCoupledKrylovTol, kCoupledKrylov,
                                              fresh ? 2 * kCoupledKrylov : kept_factor_steps(fresh_steps));
        out.krylov_steps += stats.iterations;
        if (fresh) fresh_steps = stats.iterations;
        else ++(stats.converged ? kept_served : kept_failed);
        if (inner_failed) return "contact: linear solver failed (" + inner_note + ")";
        if (stats.converged || fresh) {
            if (stats.iterations > kRefactorAfter) refactor_next = true;
            break;
        }
        fresh = true;
    }
    return std::nullopt;
}

// The multiplier steps: solved for on the constraint slots, from the law
// elsewhere.
void StagedContact::multiplier_steps() {
    for (std::size_t i = 0; i < np; ++i) {
        const Linearised& l = lin[i];
        const Rows& r = rows[i];
        const std::size_t slot = ndof + i * width;
        if (!l.closed) {
            xsol[slot] = -st[i].lambda_n;
            for (unsigned q = 0; q < nt; ++q) xsol[slot + 1 + q] = -st[i].lambda_t[q];
            continue;
        }
        if (l.stick) continue;
        if (!l.slip) {
            for (unsigned q = 0; q < nt; ++q) xsol[slot + 1 + q] = -st[i].lambda_t[q];
            continue;
        }
        const double a = dot_u(r.dofs, r.n, xsol);
        std::array<double, 2> b{};
        for (unsigned q = 0; q < nt; ++q) b[q] = dot_u(r.dofs, r.t[q], xsol);
        double nb = 0.0, nr = 0.0;
        for (unsigned q = 0; q < nt; ++q) nb += l.n[q] * b[q], nr += l.n[q] * l.rt[q];
        const double along = pairings[i].mu * (xsol[slot] - eps_n[i] * a) - nr;
        for (unsigned q = 0; q < nt; ++q)
            xsol[slot + 1 + q] = l.n[q] * along - l.transverse * (b[q] - l.n[q] * nb) -
                                 (l.rt[q] - l.n[q] * nr) * l.inv_free;
    }
}

// Takes the coupled step, halved (up to kHalvings times) while the residual
// does not shrink below `big`; returns the pressures' largest change relative
// to the largest pressure.
double StagedContact::coupled_line_search(const std::vector<double>& f, double big) {
    const std::vector<PairingState> st0 = st;
    const std::vector<double> u0 = u;
    double step_len = 1.0;
    for (std::size_t half = 0;; ++half) {
        for (std::size_t j = 0; j < ndof; ++j) u[j] = u0[j] + step_len * xsol[j];
        for (std::size_t i = 0; i < np; ++i) {
            const std::size_t slot = ndof + i * width;
            st[i].lambda_n = st0[i].lambda_n + step_len * xsol[slot];
            for (unsigned q = 0; q < nt; ++q) st[i].lambda_t[q] = st0[i].lambda_t[q] + step_len * xsol[slot + 1 + q];
        }
        if (half == kHalvings) break;
        double s2 = 0.0;
        if (coupled_residual(f, s2) < big) break;
        step_len *= 0.5;
    }
    double dpn = 0.0, pn = 0.0;
    for (std::size_t i = 0; i < np; ++i) {
        dpn = std::max(dpn, std::abs(st[i].lambda_n - st0[i].lambda_n) / pairings[i].area);
        pn = std::max(pn, std::abs(st[i].lambda_n) / pairings[i].area);
    }
    return pn > 0.0 ? dpn / pn : 0.0;
}

// Measures of a coupled increment's result, as the augmentations record them.
void StagedContact::coupled_measures(Increment& inc, double last_change) {
    double gmax = 0.0, dp = 0.0, pmax = 0.0;
    bool gaps_within = true;
    for (std::size_t i = 0; i < np; ++i) {
        st[i].status = law[i].status;
        if (!closed(law[i].status)) continue;
        double g;
        std::array<double, 2> s;
        measures(i, g, s);
        gmax = std::max(gmax, std::abs(g));
        gaps_within = gaps_within && std::abs(g) <= options.tol * pairings[i].size;
        dp = std::max(dp, std::abs(st[i].lambda_n - law[i].p) / pairings[i].area);
        pmax = std::max(pmax, law[i].p / pairings[i].area);
    }
    out.max_gap_error = gmax;
    pmax = std::max(pmax, pressure_floor());
    inc.remaining = pmax > 0.0 ? dp / pmax : 0.0;
    // A run stopped short: its last Newton step's change bounds how far the pressures were.
    if (!inc.converged) inc.remaining = std::max(inc.remaining, last_change);
    inc.converged = inc.converged && gaps_within && inc.remaining <= kPressureTolPerTol * options.tol;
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
    // An infinite tolerance took every gap as closed: the first augmentation read as converged.
    if (std::isinf(options.tol) || std::isinf(options.penalty))
        return std::string("contact options: the penalty and tolerance must be finite, not inf");
    const auto& mesh = problem.mesh();
    const std::size_t ndof = mesh.nodes.size() * mesh.dim;
    for (const auto& s : stages)
        if (s.load.size() != ndof || s.prescribed.size() != ndof)
            return std::string("contact: a load stage does not match the mesh");
    for (const auto& s : stages)
        if (std::none_of(s.prescribed.begin(), s.prescribed.end(), [](const auto& v) { return v.has_value(); }))
            return std::string("contact: every stage needs some prescribed displacements");

    // A modulus past 2^+-256 takes the stiffness, penalties and contact forces far from 1,
    // beside the unit rows of the prescribed dofs and the solver's norms (at 1000 x 2^700 Pa
    // no increment converged in 120 augmentations): the same contact is solved with the
    // modulus and the loads scaled by a power of two, exactly (penalties follow the modulus),
    // its displacements, gaps and slips as they are and its forces scaled back. An orthotropic
    // ply's moduli are scaled alike, the largest of them judged (the isotropic modulus, which
    // the penalties follow, with them).
    constexpr double kFar = 0x1p256;
    double modulus = problem.material.youngs_modulus;
    if (problem.orthotropic) {
        const composite::Orthotropic& ply = problem.orthotropic->ply;
        modulus = std::max({ply.E1, ply.E2, ply.E3, ply.G12, ply.G13, ply.G23});
    }
    if (std::isfinite(modulus) && modulus > 0.0 && (modulus > kFar || modulus < 1.0 / kFar)) {
        // By a multiple of 2^256: the contact of a modulus within 2^+-256 of the ordinary one
        // solves to the same bits, which a modulus brought near 1 does not.
        const int e = 256 * static_cast<int>(std::lround(std::ilogb(modulus) / 256.0));
        ElasticityProblem scaled = problem;
        scaled.material.youngs_modulus = std::ldexp(problem.material.youngs_modulus, -e);
        if (scaled.orthotropic) {
            composite::Orthotropic& ply = scaled.orthotropic->ply;
            for (double* v : {&ply.E1, &ply.E2, &ply.E3, &ply.G12, &ply.G13, &ply.G23}) *v = std::ldexp(*v, -e);
        }
        std::vector<LoadStage> scaled_stages = stages;
        for (LoadStage& st : scaled_stages)
            for (double& v : st.load) v = std::ldexp(v, -e);
        auto out = solve_deformable_contact_staged(scaled, pairs, options, scaled_stages);
        if (auto* r = std::get_if<DeformableContactResult>(&out)) {
            for (double& v : r->reactions) v = std::ldexp(v, e);
            for (ContactPoint& p : r->points) {
                p.normal_force = std::ldexp(p.normal_force, e);
                p.pressure = std::ldexp(p.pressure, e);
                p.shear = std::ldexp(p.shear, e);
                for (double& v : p.friction_force) v = std::ldexp(v, e);
            }
        }
        return out;
    }

    StagedContact c(problem, options, stages);
    if (auto err = c.set_up(pairs)) return std::move(*err);
    c.start();
    if (auto err = c.run()) return std::move(*err);
    return c.finish();
}

}  // namespace qor_mech::friction
