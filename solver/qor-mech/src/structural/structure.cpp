#include "qor_mech/structural/structure.hpp"

#include "../dynamics/eigen_solve.hpp"
#include "../dynamics/rigid_motions.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_mech/cell_loop.hpp"
#include "structural/frame_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace qor_mech::structural {

namespace {

// Largest load or prescribed value solved as it is (2^256, about 1.2e77); larger ones are
// solved scaled.
constexpr double kScaledLoad = 0x1p256;

constexpr double kGauss = 0.5773502691896258;

std::vector<std::size_t> node_dofs(std::span<const unsigned> nodes) {
    std::vector<std::size_t> d;
    for (unsigned n : nodes)
        for (std::size_t k = 0; k < 6; ++k) d.push_back(6 * std::size_t(n) + k);
    return d;
}

Vec3 mat_vec(const Axes& a, const Vec3& v) {
    return {a[0][0] * v[0] + a[0][1] * v[1] + a[0][2] * v[2], a[1][0] * v[0] + a[1][1] * v[1] + a[1][2] * v[2],
            a[2][0] * v[0] + a[2][1] * v[1] + a[2][2] * v[2]};
}

// The beam's uniform load per unit length in local axes (nothing when zero).
std::optional<Vec3> beam_local_load(const Beam& b, const Vec3& gravity, const Axes& axes) {
    Vec3 w{};
    for (int i = 0; i < 3; ++i) w[i] = b.density * b.area * gravity[i] + b.load[i];
    if (w[0] == 0.0 && w[1] == 0.0 && w[2] == 0.0) return std::nullopt;
    return mat_vec(axes, w);
}

// A direct factor of a mechanism has a pivot at rounding level instead of
// failing: one solve with a spread right-hand side over the free unknowns
// then grows by about 1 / machine epsilon. Condition estimates above 1e14
// count as singular.
bool singular(const qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& c, const SpdSolver& spd) {
    double k_max = 0.0;
    for (double v : k.values) k_max = std::max(k_max, std::abs(v));
    std::vector<double> z(c.size(), 0.0), w(c.size(), 0.0);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t d = 0; d < c.size(); ++d) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        if (!c[d]) z[d] = (state >> 63 ? 1.0 : -1.0) * (0.5 + double(state >> 11) * 0x1.0p-53);
    }
    spd.solve(z, w);
    double w_max = 0.0;
    for (double v : w) w_max = std::max(w_max, std::abs(v));
    return !(w_max * k_max <= 1e14 * 1.5);
}

}  // namespace

Structure::Structure(std::vector<Vec3> c)
    : coords(std::move(c)), fixed(6 * coords.size()), loads(6 * coords.size(), 0.0) {}

std::variant<std::vector<ElementEntry>, std::string> Structure::element_matrices(bool mass) const {
    std::vector<ElementEntry> out;
    out.reserve(beams.size() + shells.size());
    for (const Beam& b : beams) {
        qor::poll_interrupt();
        auto fr = b.frame(coords);
        if (auto* err = std::get_if<std::string>(&fr)) return *err;
        const auto& f = std::get<Beam::Frame>(fr);
        const Matrix local = mass ? b.local_mass(f.length) : b.local_stiffness(f.length);
        const std::array<unsigned, 2> nodes{b.n1, b.n2};
        out.push_back({node_dofs(nodes), rotate(local, rotation(f.axes))});
    }
    for (const Shell& s : shells) {
        qor::poll_interrupt();
        auto fr = s.frame(coords);
        if (auto* err = std::get_if<std::string>(&fr)) return *err;
        const auto& f = std::get<Shell::Frame>(fr);
        Matrix local;
        if (mass) {
            local = s.local_mass(f);
        } else {
            auto k = s.local_stiffness_in(f);
            if (auto* err = std::get_if<std::string>(&k)) return *err;
            local = std::move(std::get<Matrix>(k));
        }
        out.push_back({node_dofs(s.nodes), rotate(local, rotation(f.axes))});
    }
    return out;
}

std::vector<std::optional<double>> Structure::constraints(const std::vector<ElementEntry>& stiffness) const {
    std::vector<double> s(fixed.size(), 0.0);
    for (const ElementEntry& e : stiffness)
        for (std::size_t i = 0; i < e.dofs.size(); ++i) s[e.dofs[i]] += std::abs(e.matrix[i][i]);
    double s_max = 0.0;
    for (double v : s)
        if (!std::isnan(v)) s_max = std::max(s_max, v);
    const double tol = 1e-14 * s_max;
    std::vector<std::optional<double>> c(fixed.size());
    for (std::size_t d = 0; d < fixed.size(); ++d) {
        if (fixed[d])
            c[d] = fixed[d];
        else if (s[d] <= tol)
            c[d] = 0.0;
    }
    return c;
}

qor_linalg::CsrMatrix Structure::pattern(const std::function<bool(std::size_t)>& constrained) const {
    const std::size_t n = coords.size();
    std::vector<std::vector<unsigned>> nb(n);
    for (std::size_t i = 0; i < n; ++i) nb[i].push_back(static_cast<unsigned>(i));
    for (const Beam& b : beams)
        for (unsigned a : {b.n1, b.n2}) {
            nb[a].push_back(b.n1);
            nb[a].push_back(b.n2);
        }
    for (const Shell& s : shells)
        for (unsigned a : s.nodes)
            for (unsigned c : s.nodes) nb[a].push_back(c);
    for (auto& list : nb) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return qor_linalg::CsrMatrix::with_pattern(6 * n, 6 * n, [&](std::size_t r, std::vector<std::size_t>& cols) {
        if (constrained(r)) {
            cols.push_back(r);
            return;
        }
        for (unsigned j : nb[r / 6])
            for (std::size_t k = 0; k < 6; ++k)
                if (!constrained(6 * std::size_t(j) + k)) cols.push_back(6 * std::size_t(j) + k);
    });
}

qor_linalg::CsrMatrix Structure::assemble(const std::vector<ElementEntry>& entries,
                                          const std::vector<std::optional<double>>& c,
                                          std::vector<double>* rhs) const {
    qor_linalg::CsrMatrix k = pattern([&](std::size_t d) { return c[d].has_value(); });
    for (const ElementEntry& e : entries) {
        for (std::size_t i = 0; i < e.dofs.size(); ++i) {
            const std::size_t r = e.dofs[i];
            if (c[r]) continue;
            const std::size_t begin = k.row_ptr[r], end = k.row_ptr[r + 1];
            for (std::size_t b = 0; b < e.dofs.size(); ++b) {
                const std::size_t col = e.dofs[b];
                if (!c[col]) {
                    const auto first = k.col_idx.begin() + static_cast<std::ptrdiff_t>(begin);
                    const auto last = k.col_idx.begin() + static_cast<std::ptrdiff_t>(end);
                    const auto it = std::lower_bound(first, last, col);
                    if (it != last && *it == col) k.values[static_cast<std::size_t>(it - k.col_idx.begin())] += e.matrix[i][b];
                } else if (rhs != nullptr) {
                    (*rhs)[r] -= *c[col] * e.matrix[i][b];
                }
            }
        }
    }
    for (std::size_t d = 0; d < c.size(); ++d)
        if (c[d])
            if (auto pos = k.find(d, d)) k.values[*pos] += 1.0;
    return k;
}

std::variant<StructSolution, std::string> Structure::solve() const {
    if (std::none_of(fixed.begin(), fixed.end(), [](const auto& v) { return v.has_value(); }))
        return std::string("no supports: the structure can move as a rigid body");
    // A NaN or infinite value would pass through the solve into every displacement.
    static constexpr const char* kDof[6] = {"ux", "uy", "uz", "rx", "ry", "rz"};
    for (std::size_t i = 0; i < fixed.size(); ++i)
        if (fixed[i] && !std::isfinite(*fixed[i]))
            return "the prescribed " + std::string(kDof[i % 6]) + " at node " + std::to_string(i / 6) +
                   " is not finite (NaN or infinite)";
    for (std::size_t i = 0; i < loads.size(); ++i)
        if (!std::isfinite(loads[i]))
            return "the load on " + std::string(kDof[i % 6]) + " at node " + std::to_string(i / 6) +
                   " is not finite (NaN or infinite)";
    if (!(std::isfinite(gravity[0]) && std::isfinite(gravity[1]) && std::isfinite(gravity[2])))
        return std::string("the gravity vector is not finite (NaN or infinite)");
    for (std::size_t i = 0; i < beams.size(); ++i)
        for (double w : beams[i].load)
            if (!std::isfinite(w))
                return "the load per length of beam " + std::to_string(i) + " is not finite (NaN or infinite)";
    for (std::size_t i = 0; i < shells.size(); ++i)
        if (!std::isfinite(shells[i].pressure))
            return "the pressure on shell " + std::to_string(i) + " is not finite (NaN or infinite)";
    const Instant start = now();
    auto made = element_matrices(false);
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    const auto& entries = std::get<std::vector<ElementEntry>>(made);
    const auto c = constraints(entries);

    std::vector<double> f = loads;
    for (const Beam& b : beams) {
        auto fr = b.frame(coords);
        if (auto* err = std::get_if<std::string>(&fr)) return *err;
        const auto& fm = std::get<Beam::Frame>(fr);
        const auto wl = beam_local_load(b, gravity, fm.axes);
        if (!wl) continue;
        const double l = fm.length;
        Vec3 w{};
        for (int i = 0; i < 3; ++i) w[i] = b.density * b.area * gravity[i] + b.load[i];
        const Vec3& ey = fm.axes[1];
        const Vec3& ez = fm.axes[2];
        for (int i = 0; i < 3; ++i) {
            f[6 * b.n1 + i] += w[i] * l / 2.0;
            f[6 * b.n2 + i] += w[i] * l / 2.0;
            const double m1 = -(*wl)[2] * l * l / 12.0 * ey[i] + (*wl)[1] * l * l / 12.0 * ez[i];
            f[6 * b.n1 + 3 + i] += m1;
            f[6 * b.n2 + 3 + i] -= m1;
        }
    }
    for (const Shell& s : shells) {
        auto fr = s.frame(coords);
        if (auto* err = std::get_if<std::string>(&fr)) return *err;
        const auto& fm = std::get<Shell::Frame>(fr);
        Vec3 q{};
        for (int i = 0; i < 3; ++i) q[i] = s.pressure * fm.axes[2][i] + s.density * s.thickness * gravity[i];
        for (double xi : {-kGauss, kGauss})
            for (double eta : {-kGauss, kGauss}) {
                const double nn[4] = {(1 - xi) * (1 - eta) / 4, (1 + xi) * (1 - eta) / 4, (1 + xi) * (1 + eta) / 4,
                                      (1 - xi) * (1 + eta) / 4};
                const double dxi[4] = {-(1 - eta) / 4, (1 - eta) / 4, (1 + eta) / 4, -(1 + eta) / 4};
                const double deta[4] = {-(1 - xi) / 4, -(1 + xi) / 4, (1 + xi) / 4, (1 - xi) / 4};
                double j00 = 0, j01 = 0, j10 = 0, j11 = 0;
                for (int k = 0; k < 4; ++k) {
                    j00 += dxi[k] * fm.corners[k][0];
                    j01 += dxi[k] * fm.corners[k][1];
                    j10 += deta[k] * fm.corners[k][0];
                    j11 += deta[k] * fm.corners[k][1];
                }
                const double det = std::abs(j00 * j11 - j01 * j10);
                for (int k = 0; k < 4; ++k)
                    for (int i = 0; i < 3; ++i) f[6 * s.nodes[k] + i] += q[i] * nn[k] * det;
            }
    }

    // Loads or prescribed values past about 1e77 overflow the solvers' products and sums of
    // squares (the iterative solve of a 1e300 N load failed, a prescribed 1e308 m gave NaN
    // displacements). The displacements are linear in them: the system is solved with both
    // scaled by a power of two, exactly, and the displacements scaled back.
    double top = 0.0;
    for (double v : f) top = std::max(top, std::abs(v));
    for (const auto& v : c)
        if (v) top = std::max(top, std::abs(*v));
    int shift = 0;
    std::vector<std::optional<double>> c_scaled;
    std::vector<double> b = f;
    if (top > kScaledLoad) {
        std::frexp(top, &shift);
        c_scaled = c;
        for (auto& v : c_scaled)
            if (v) v = std::ldexp(*v, -shift);
        for (double& v : b) v = std::ldexp(v, -shift);
    }
    const auto& cs = shift != 0 ? c_scaled : c;
    qor_linalg::CsrMatrix k = assemble(entries, cs, &b);
    report_time("beam and shell assembly (" + std::to_string(beams.size()) + " beams, " +
                    std::to_string(shells.size()) + " shells)",
                start);
    std::vector<double> u(fixed.size(), 0.0);
    for (std::size_t d = 0; d < cs.size(); ++d)
        if (cs[d]) {
            b[d] = *cs[d];
            u[d] = *cs[d];
        }
    // The stiffness is solved as 2^ek K (u / 2^ek) = b with its largest free diagonal brought
    // into [1, 2), u scaled back exactly, the prescribed rows kept unit rows (a modulus of
    // 2e-89 Pa was read as a singular stiffness beside them; a modulus 2^k times another
    // solves to the same bits).
    // A stiffness below the normal doubles (a modulus of 1e-310 Pa) has lost its digits: it was
    // refused as a matrix "not positive definite (pivot inf)", as modal refuses it.
    if (const double k_big = dynamics::largest_free_diagonal(k, cs); k_big > 0.0)
        if (auto err = dynamics::underflow_sentence("the stiffness matrix", k_big)) return std::move(*err);
    const int ek = dynamics::normalise_unit_row_system(k, cs, b, u);
    // The right-hand side is solved scaled by a power of two that brings its largest entry
    // into [0.5, 1), exactly: a small one (a prescribed displacement times a modulus of
    // 2e-239 Pa) underflowed the solvers' sums of squares (the iterative solve took it as
    // solved at once), a large one (a prescribed displacement on 2e261 Pa) overflowed them.
    double least = 0.0;
    for (double v : b) least = std::max(least, std::abs(v));
    int small = 0;
    if (least > 0.0 && std::isfinite(least)) {
        std::frexp(least, &small);
        for (double& v : b) v = std::ldexp(v, -small);
        for (double& v : u) v = std::ldexp(v, -small);
    }
    auto solver = SpdSolver::setup(k, this->solver);
    if (auto* err = std::get_if<std::string>(&solver)) return *err;
    const SpdSolver& spd = std::get<SpdSolver>(solver);
    const qor_linalg::SolveStats stats = spd.solve(b, u);
    if (!stats.converged)
        return "linear solver failed (" + stats.to_string() + "); check the supports for mechanisms";
    if (spd.is_direct() && singular(k, c, spd))
        return "linear solver failed (" + stats.to_string() +
               ", the stiffness matrix is singular); check the supports for mechanisms";
    for (double& v : u) v = std::ldexp(v, shift + ek + small);

    StructSolution out;
    out.reactions.assign(fixed.size(), 0.0);
    for (const ElementEntry& e : entries)
        for (std::size_t i = 0; i < e.dofs.size(); ++i) {
            const std::size_t g = e.dofs[i];
            if (!fixed[g]) continue;
            double s = 0.0;
            for (std::size_t j = 0; j < e.dofs.size(); ++j) s += e.matrix[i][j] * u[e.dofs[j]];
            out.reactions[g] += s;
        }
    for (std::size_t d = 0; d < fixed.size(); ++d) out.reactions[d] = fixed[d] ? out.reactions[d] - f[d] : 0.0;

    for (const Beam& bm : beams) {
        auto fr = bm.frame(coords);
        if (auto* err = std::get_if<std::string>(&fr)) return *err;
        const auto& fm = std::get<Beam::Frame>(fr);
        std::vector<double> ue(12);
        for (int i = 0; i < 6; ++i) {
            ue[i] = u[6 * bm.n1 + i];
            ue[6 + i] = u[6 * bm.n2 + i];
        }
        const std::vector<double> ul = to_local(ue, rotation(fm.axes));
        const Matrix kl = bm.local_stiffness(fm.length);
        std::array<double, 12> q{};
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j) q[i] += kl[i][j] * ul[j];
        if (const auto wl = beam_local_load(bm, gravity, fm.axes)) {
            const double l = fm.length, wx = (*wl)[0], wy = (*wl)[1], wz = (*wl)[2];
            const double fl[12] = {wx * l / 2, wy * l / 2, wz * l / 2, 0, -wz * l * l / 12, wy * l * l / 12,
                                   wx * l / 2, wy * l / 2, wz * l / 2, 0, wz * l * l / 12,  -wy * l * l / 12};
            for (int i = 0; i < 12; ++i) q[i] -= fl[i];
        }
        BeamForces bf{};
        for (int i = 0; i < 6; ++i) {
            bf[i] = -q[i];
            bf[6 + i] = q[6 + i];
        }
        out.beam_forces.push_back(bf);
    }
    auto sr = shell_results(u);
    if (auto* err = std::get_if<std::string>(&sr)) return *err;
    out.shells = std::move(std::get<std::vector<ShellResult>>(sr));
    // Past the largest double the answer would be infinities, or NaN where two of them meet.
    bool finite = std::all_of(u.begin(), u.end(), [](double v) { return std::isfinite(v); }) &&
                  std::all_of(out.reactions.begin(), out.reactions.end(), [](double v) { return std::isfinite(v); });
    for (const BeamForces& bf : out.beam_forces)
        for (double v : bf) finite = finite && std::isfinite(v);
    for (const ShellResult& sh : out.shells) {
        for (double v : sh.n) finite = finite && std::isfinite(v);
        for (double v : sh.m) finite = finite && std::isfinite(v);
        finite = finite && std::isfinite(sh.vm_top) && std::isfinite(sh.vm_bottom);
    }
    if (!finite)
        return std::string(
            "the displacements or the forces they give are beyond the largest number (about 1.8e308): the loads "
            "or prescribed values are too large to solve; give them in SI units (N, N m, m, rad)");
    out.u = std::move(u);
    return out;
}

std::variant<StructModes, std::string> Structure::modal(std::size_t p) const {
    if (std::none_of(fixed.begin(), fixed.end(), [](const auto& v) { return v.has_value(); }))
        return std::string("modal analysis without supports would return rigid-body modes");
    auto made = element_matrices(false);
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    const auto& stiff = std::get<std::vector<ElementEntry>>(made);
    auto c = constraints(stiff);
    for (auto& v : c)
        if (v) v = 0.0;
    // The iteration has no more pairs than free dofs: fewer modes than asked would come back as converged.
    const auto free = static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [](const auto& v) { return !v; }));
    if (p > free)
        return "cannot compute " + std::to_string(p) + " modes: the model has only " + std::to_string(free) +
               " free degrees of freedom";
    qor_linalg::CsrMatrix k = assemble(stiff, c, nullptr);
    auto made_m = element_matrices(true);
    if (auto* err = std::get_if<std::string>(&made_m)) return *err;
    qor_linalg::CsrMatrix m = pattern([&](std::size_t d) { return c[d].has_value(); });
    for (const ElementEntry& e : std::get<std::vector<ElementEntry>>(made_m))
        for (std::size_t i = 0; i < e.dofs.size(); ++i) {
            if (c[e.dofs[i]]) continue;
            for (std::size_t b = 0; b < e.dofs.size(); ++b)
                if (!c[e.dofs[b]])
                    if (auto pos = m.find(e.dofs[i], e.dofs[b])) m.values[*pos] += e.matrix[i][b];
        }
    // The iteration works near 1: K and M scaled by even powers of two, the frequencies and
    // shapes scaled back exactly (a modulus of 1e30 Pa broke the iterative solve down, one of
    // 1e150 gave infinite frequencies read as converged).
    const int em = dynamics::scale_exponent(dynamics::largest_entry(m), true);
    dynamics::scale_by_power_of_two(m, em);
    const int ek = dynamics::scale_exponent(dynamics::largest_free_diagonal(k, c), true);
    dynamics::scale_by_power_of_two(k, ek);
    // Rigid motions that the supports leave free come first at zero frequency; the
    // elastic modes follow from the iteration off them, on K with as many
    // more dofs held (see dynamics::Deflation).
    std::vector<char> used(coords.size(), 0);
    for (const Beam& b : beams) used[b.n1] = used[b.n2] = 1;
    for (const Shell& sh : shells)
        for (unsigned n : sh.nodes) used[n] = 1;
    // Shells stiffen their drilling rotation alone, so that a rigid rotation
    // about a shell's normal strains it slightly (about 1e-4 of a strain of
    // the same size): such a free rotation, a mechanism of the real part, is
    // returned at zero frequency all the same.
    dynamics::FreeMotions motions = dynamics::free_rigid_motions(coords, used, 3, true, fixed, c);
    const std::size_t n_rigid = motions.basis.size();
    std::optional<dynamics::Deflation> deflation;
    std::vector<std::optional<double>> c_held = c;
    if (n_rigid > 0) {
        deflation = dynamics::make_deflation(std::move(motions.basis), m);
        if (!deflation)
            return "modal analysis needs mass where the structure can move freely (" +
                   dynamics::motion_list(motions.names) + "): give the members a density";
        deflation->held = dynamics::holding_dofs(deflation->basis, c);
        for (std::size_t d : deflation->held) c_held[d] = 0.0;
    }
    qor_linalg::CsrMatrix k_held = n_rigid > 0 ? assemble(stiff, c_held, nullptr) : qor_linalg::CsrMatrix{};
    dynamics::scale_by_power_of_two(k_held, ek);
    // Modes that come densely solve nothing with the stiffness: its solver is made for the
    // iteration alone (a factor then took time and memory for nothing).
    std::optional<SpdSolver> ks;
    auto stiffness_solver = [&]() -> std::optional<std::string> {
        auto made = SpdSolver::setup(n_rigid > 0 ? k_held : k, this->solver);
        if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
        ks.emplace(std::move(std::get<SpdSolver>(made)));
        return std::nullopt;
    };
    StructModes out;
    for (std::size_t i = 0; i < std::min(n_rigid, p); ++i) {
        out.frequency_hz.push_back(0.0);
        out.shapes.push_back(deflation->basis[i]);
        for (double& v : out.shapes.back()) v = std::ldexp(v, em / 2);
    }
    const std::size_t pe = p - std::min(n_rigid, p);
    qor_linalg::EigenResult eig;
    eig.converged = true;
    constexpr std::size_t kIterations = 300;
    dynamics::EigenMethod method = dynamics::EigenMethod::Subspace;
    bool iterated = false;
    // Held fast, many modes of a small structure come as the largest 1 / omega^2 on K's
    // dense factor (as the iteration would give them); where K's free part is not positive
    // definite the iteration runs.
    std::optional<qor_linalg::EigenResult> dense_held;
    if (n_rigid == 0 && dynamics::many_modes_for_the_iteration(c, p))
        dense_held = dynamics::dense_largest(c, p, m, false, k);
    if (dense_held) {
        eig = std::move(*dense_held);
    } else if (n_rigid == 0) {
        if (auto err = stiffness_solver()) return std::move(*err);
        eig = dynamics::eigen_solve(c, p, m, false, k, *ks, 1e-10, kIterations, &method);
        iterated = true;
    } else if (pe > 0 && dynamics::deflated_subspace_fits(c, pe, n_rigid)) {
        if (auto err = stiffness_solver()) return std::move(*err);
        eig = dynamics::eigen_solve(c, pe, m, false, k, *ks, 1e-10, kIterations, &method, &*deflation);
        iterated = true;
    } else if (pe > 0) {
        auto dense = dynamics::dense_deflated_pairs(c, k, m, *deflation, pe);
        if (!dense) return std::string("modal analysis needs a density on the members");
        eig = std::move(*dense);
    }
    // Stopped before its limit, the iteration met a projected stiffness that is not positive
    // definite: stiffness solves too inexact for it (see dynamics::modal_analysis).
    if (iterated && method == dynamics::EigenMethod::Subspace && !eig.converged && eig.iterations < kIterations)
        return "modal analysis: the subspace iteration broke down at iteration " + std::to_string(eig.iterations) +
               ", its stiffness solves too inexact for it; use the direct solver or a smaller rtol";
    out.converged = eig.converged;
    for (std::size_t i = 0; i < eig.eigenvalues.size(); ++i) {
        out.frequency_hz.push_back(std::ldexp(1.0 / std::sqrt(eig.eigenvalues[i]), (em - ek) / 2) /
                                   6.283185307179586);
        std::vector<double> x = eig.eigenvectors[i];
        const std::vector<double> mx = m.matvec(x);
        double gm = 0.0;
        for (std::size_t j = 0; j < x.size(); ++j) gm += x[j] * mx[j];
        const double sc = 1.0 / std::sqrt(gm);
        for (double& v : x) v = std::ldexp(v * sc, em / 2);
        out.shapes.push_back(std::move(x));
    }
    return out;
}

}  // namespace qor_mech::structural
