// HLLC fluxes of limited linear reconstructions, viscous fluxes, the local time steps and the
// Runge-Kutta step built from them.
#include "qor_fv/compressible/compressible_solver.hpp"
#include "qor_fv/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

namespace qor_fv::compressible {

namespace {

// Entries per chunk of the solver's loops over n cells or faces: n / 64 rounded down to a power
// of two, within [64, 1024]. A cell costs some hundred nanoseconds per evaluation, so even a
// tube of a few thousand cells splits over a few threads; the length depends on n only.
std::size_t chunk_of(std::size_t n) {
    return std::clamp<std::size_t>(std::bit_floor(std::max<std::size_t>(n / 64, 1)), 64, 1024);
}

// body(first, last) on runs of whole chunks of 0..n, on the team. Two to eight runs per thread,
// of at least four chunks while there are more than two, which the threads share out as they
// come free: a worker descheduled on a busy machine holds up one short run only, and a run costs
// two atomic operations more than the chunks it covers.
template <class F>
void loop(std::size_t n, F&& body) {
    const std::size_t chunk = chunk_of(n), chunks = (n + chunk - 1) / chunk;
    const std::size_t threads = threads_for(chunks);
    if (threads <= 1) {
        if (n > 0) body(std::size_t{0}, n);
        return;
    }
    const std::size_t parts = std::min({8 * threads, std::max(2 * threads, chunks / 4), chunks});
    run_team(parts, [&](std::size_t j) {
        const std::size_t c0 = j * chunks / parts, c1 = (j + 1) * chunks / parts;
        body(c0 * chunk, std::min(n, c1 * chunk));
    }, threads);
}

// Normal velocities and sound speeds of the two states of a flux.
struct Waves {
    double ql, qr, cl, cr;
};

// The HLLC flux on lanes: T is double (one face), V2 (two faces, one per lane) or V4 (four
// faces, in a function built for AVX2 and taken where the processor has it). Every lane takes
// the same operations in the same order whatever its neighbours do, the branches of the scheme
// becoming selections, so a face's flux has the same bits on every path.
using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
// The lane helpers are always inlined: no V4 crosses a call, whatever the build's target.
#pragma GCC diagnostic ignored "-Wpsabi"
#define QOR_LANES inline __attribute__((always_inline))
#define QOR_INLINE __attribute__((always_inline))

template <class T>
QOR_LANES T splat(double x) {
    if constexpr (std::is_same_v<T, double>)
        return x;
    else if constexpr (std::is_same_v<T, V2>)
        return T{x, x};
    else
        return T{x, x, x, x};
}
QOR_LANES double pick(bool m, double a, double b) { return m ? a : b; }
template <class M, class T>
QOR_LANES T pick(M m, T a, T b) {
    return m ? a : b;
}
QOR_LANES double root(double a) { return std::sqrt(a); }
QOR_LANES V2 root(V2 a) { return V2{std::sqrt(a[0]), std::sqrt(a[1])}; }
QOR_LANES V4 root(V4 a) { return V4{std::sqrt(a[0]), std::sqrt(a[1]), std::sqrt(a[2]), std::sqrt(a[3])}; }
// max_num and min_num lane by lane.
QOR_LANES V2 max_num(V2 a, V2 b) { return a != a ? b : b != b ? a : a > b ? a : b; }
QOR_LANES V2 min_num(V2 a, V2 b) { return a != a ? b : b != b ? a : a < b ? a : b; }
QOR_LANES V4 max_num(V4 a, V4 b) { return a != a ? b : b != b ? a : a > b ? a : b; }
QOR_LANES V4 min_num(V4 a, V4 b) { return a != a ? b : b != b ? a : a < b ? a : b; }
using qor_fv::max_num;
using qor_fv::min_num;

// wl, wr: the primitive states (rho, u, v, w, p); n: the unit normal; f: the flux per unit
// area; waves: normal velocities and sound speeds (ql, qr, cl, cr).
template <class T>
QOR_LANES void hllc_lanes(double g, const T (&wl)[5], const T (&wr)[5], const T (&n)[3], T (&f)[5], T (&waves)[4]) {
    struct Side {
        T rho, u, v, w, p, q, e, h, c, inv_rho;
    };
    // One reciprocal for both densities; the Roe weights from sqrt(rho_R / rho_L).
    const T inv_both = 1.0 / (wl[0] * wr[0]);
    auto side = [&](const T (&s)[5], T inv_rho) {
        Side k{s[0], s[1], s[2], s[3], s[4], T{}, T{}, T{}, T{}, inv_rho};
        k.q = k.u * n[0] + k.v * n[1] + k.w * n[2];
        k.e = k.p / (g - 1) + 0.5 * k.rho * (k.u * k.u + k.v * k.v + k.w * k.w);
        k.h = (k.e + k.p) * k.inv_rho;
        k.c = root(g * k.p * k.inv_rho);
        return k;
    };
    const Side l = side(wl, wr[0] * inv_both), r = side(wr, wl[0] * inv_both);
    waves[0] = l.q;
    waves[1] = r.q;
    waves[2] = l.c;
    waves[3] = r.c;
    const T ratio = root(r.rho * l.inv_rho);
    const T al = 1.0 / (1.0 + ratio), ar = ratio * al;
    auto avg = [&](T a, T b) { return al * a + ar * b; };
    const T qt = avg(l.q, r.q), ut = avg(l.u, r.u), vt = avg(l.v, r.v), wt = avg(l.w, r.w), ht = avg(l.h, r.h);
    const T ct = root(max_num((g - 1) * (ht - 0.5 * (ut * ut + vt * vt + wt * wt)), splat<T>(1e-300)));
    const T s_l = min_num(l.q - l.c, qt - ct), s_r = max_num(r.q + r.c, qt + ct);
    auto flux = [&](const Side& k, T (&out)[5]) {
        out[0] = k.rho * k.q;
        out[1] = k.rho * k.u * k.q + k.p * n[0];
        out[2] = k.rho * k.v * k.q + k.p * n[1];
        out[3] = k.rho * k.w * k.q + k.p * n[2];
        out[4] = (k.e + k.p) * k.q;
    };
    T fl[5], fr[5];
    flux(l, fl);
    flux(r, fr);
    // The star state on the side of the contact's sign (its values unused outside the fan).
    const T ss = (r.p - l.p + l.rho * l.q * (s_l - l.q) - r.rho * r.q * (s_r - r.q)) /
                 (l.rho * (s_l - l.q) - r.rho * (s_r - r.q));
    const auto left = ss >= 0;
    const T rho = pick(left, l.rho, r.rho), u = pick(left, l.u, r.u), v = pick(left, l.v, r.v),
            w = pick(left, l.w, r.w), p = pick(left, l.p, r.p), q = pick(left, l.q, r.q), e = pick(left, l.e, r.e),
            inv_rho = pick(left, l.inv_rho, r.inv_rho), sk = pick(left, s_l, s_r);
    const T rs = rho * (sk - q) / (sk - ss);
    const T dq = ss - q;
    const T us[5] = {rs, rs * (u + dq * n[0]), rs * (v + dq * n[1]), rs * (w + dq * n[2]),
                     rs * (e * inv_rho + dq * (ss + p * inv_rho / (sk - q)))};
    const T uk[5] = {rho, rho * u, rho * v, rho * w, e};
    const auto upwind_l = s_l >= 0, upwind_r = s_r <= 0;
    for (int i = 0; i < 5; ++i) {
        const T star = pick(left, fl[i], fr[i]) + sk * (us[i] - uk[i]);
        f[i] = pick(upwind_l, fl[i], pick(upwind_r, fr[i], star));
    }
}

std::array<double, 5> hllc_flux(double g, const PrimitiveState& wl, const PrimitiveState& wr, const Vec3& n,
                                Waves& waves) {
    const double l[5] = {wl[0], wl[1], wl[2], wl[3], wl[4]}, r[5] = {wr[0], wr[1], wr[2], wr[3], wr[4]};
    const double nn[3] = {n[0], n[1], n[2]};
    double f[5], wv[4];
    hllc_lanes(g, l, r, nn, f, wv);
    waves = {wv[0], wv[1], wv[2], wv[3]};
    return {f[0], f[1], f[2], f[3], f[4]};
}

// HLLC fluxes and waves of the N = lanes of T faces whose states are l[j] | r[j] and unit normals
// n[j]: f[j] the flux per unit area, waves[j] (ql, qr, cl, cr).
template <class T, int N>
QOR_LANES void hllc_block(double g, const PrimitiveState* const* l, const PrimitiveState* const* r, const Vec3* n,
                          double (*f)[5], double (*waves)[4]) {
    auto lanes = [](auto at) QOR_INLINE {
        if constexpr (N == 2)
            return T{at(0), at(1)};
        else
            return T{at(0), at(1), at(2), at(3)};
    };
    T wl[5], wr[5], nn[3], fo[5], wv[4];
    for (int k = 0; k < 5; ++k) {
        wl[k] = lanes([&](int j) QOR_INLINE { return (*l[j])[k]; });
        wr[k] = lanes([&](int j) QOR_INLINE { return (*r[j])[k]; });
    }
    for (int k = 0; k < 3; ++k) nn[k] = lanes([&](int j) QOR_INLINE { return n[j][k]; });
    hllc_lanes(g, wl, wr, nn, fo, wv);
    for (int j = 0; j < N; ++j) {
        for (int k = 0; k < 5; ++k) f[j][k] = fo[k][j];
        for (int k = 0; k < 4; ++k) waves[j][k] = wv[k][j];
    }
}

__attribute__((target("avx2"))) void hllc4_avx2(double g, const PrimitiveState* const* l,
                                                const PrimitiveState* const* r, const Vec3* n, double (*f)[5],
                                                double (*waves)[4]) {
    hllc_block<V4, 4>(g, l, r, n, f, waves);
}

void hllc4_sse(double g, const PrimitiveState* const* l, const PrimitiveState* const* r, const Vec3* n,
               double (*f)[5], double (*waves)[4]) {
    hllc_block<V2, 2>(g, l, r, n, f, waves);
    hllc_block<V2, 2>(g, l + 2, r + 2, n + 2, f + 2, waves + 2);
}

// Whether the processor has AVX2 (and the system keeps its registers).
bool have_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();  // this may run before the run-time library's own initialisation
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// Whether the kernels built for AVX2 run (see avx2_kernels).
std::atomic<bool> avx2_on{have_avx2()};

// Four faces at a time: on AVX2 lanes where the processor has them (the same bits either way).
inline void hllc4(double g, const PrimitiveState* const* l, const PrimitiveState* const* r, const Vec3* n,
                  double (*f)[5], double (*waves)[4]) {
    if (avx2_on.load(std::memory_order_relaxed))
        hllc4_avx2(g, l, r, n, f, waves);
    else
        hllc4_sse(g, l, r, n, f, waves);
}

// The HLLC flux between w and its mirror image across n (a slip wall), in closed form: the Roe
// averages of the pair have zero normal velocity, w's tangential velocity and w's enthalpy, the
// contact speed is zero, and the star state on w's side carries neither mass nor energy through
// the face; the momentum flux is the pressure p + rho q (q - S_L) along n.
std::array<double, 5> slip_flux(double g, const PrimitiveState& w, const Vec3& n, Waves& waves, bool want_waves) {
    const double rho = w[0], p = w[4];
    const double q = w[1] * n[0] + w[2] * n[1] + w[3] * n[2];
    const double c2 = g * p / rho;
    // No velocity through the wall: rho q (q - S_L) is a zero for any finite S_L (a finite
    // positive state), and the wall pressure is p itself; the waves are wanted only for time steps.
    if (!want_waves && q == 0 && p > 0 && rho > 0 && rho < std::numeric_limits<double>::infinity() &&
        c2 < std::numeric_limits<double>::infinity())
        return {0.0, p * n[0], p * n[1], p * n[2], 0.0};
    const double c = std::sqrt(c2);
    waves = {q, -q, c, c};
    // Roe sound speed of the pair: (gamma - 1) (H - |V_t|^2 / 2) = c^2 + (gamma - 1) q^2 / 2.
    // (c itself when no velocity crosses the wall, as along a one-row tube.)
    const double ct =
        q == 0 ? max_num(c, std::sqrt(1e-300)) : std::sqrt(max_num(c2 + 0.5 * (g - 1) * q * q, 1e-300));
    const double s_l = min_num(q - c, -ct);
    const double pw = p + rho * q * (q - s_l);
    return {0.0, pw * n[0], pw * n[1], pw * n[2], 0.0};
}

// The mirror image of wi across a wall of unit normal n.
inline PrimitiveState mirror(const Vec3& n, const PrimitiveState& wi) {
    const Vec3 vi{wi[1], wi[2], wi[3]};
    const Vec3 v = vi - 2 * dot(vi, n) * n;
    return {wi[0], v[0], v[1], v[2], wi[4]};
}

PrimitiveState ghost_state(const CompressibleBc& bc, const Vec3& n, const PrimitiveState& wi, double g,
                           double gas_constant) {
    if (std::holds_alternative<SlipWall>(bc)) return mirror(n, wi);
    const Vec3 vi{wi[1], wi[2], wi[3]};
    const double qi = dot(vi, n);
    auto make = [](double rho, const Vec3& v, double p) { return PrimitiveState{rho, v[0], v[1], v[2], p}; };
    if (std::holds_alternative<Extrapolate>(bc)) return wi;
    if (const auto* c = std::get_if<SupersonicInlet>(&bc)) return c->state;
    if (const auto* c = std::get_if<Farfield>(&bc)) {
        const PrimitiveState& inf = c->state;
        const double ci = std::sqrt(g * wi[4] / wi[0]), cinf = std::sqrt(g * inf[4] / inf[0]);
        if (qi / ci <= -1) return inf;
        if (qi / ci >= 1) return wi;
        const Vec3 vinf{inf[1], inf[2], inf[3]};
        const double rm = dot(vinf, n) - 2 * cinf / (g - 1), rp = qi + 2 * ci / (g - 1);
        const double qb = (rp + rm) / 2, cb = (g - 1) / 4 * (rp - rm);
        const PrimitiveState& up = qb > 0 ? wi : inf;
        const Vec3 vu{up[1], up[2], up[3]};
        const double s = up[4] / std::pow(up[0], g);
        const double rho_b = std::pow(cb * cb / (g * s), 1 / (g - 1));
        return make(rho_b, vu + (qb - dot(vu, n)) * n, rho_b * cb * cb / g);
    }
    if (const auto* c = std::get_if<Inlet>(&bc)) return make(wi[4] / (gas_constant * c->temperature), c->velocity, wi[4]);
    if (const auto* c = std::get_if<Outlet>(&bc)) {
        const double ci = std::sqrt(g * wi[4] / wi[0]);
        if (qi >= ci) return wi;
        return make(wi[0] * std::pow(c->pressure / wi[4], 1 / g), vi, c->pressure);
    }
    const auto& w = std::get<Wall>(bc);
    const Vec3 vg = 2.0 * w.velocity - vi;
    if (!w.temperature) return make(wi[0], vg, wi[4]);
    const double ti = wi[4] / (wi[0] * gas_constant);
    const double tg = max_num(2 * *w.temperature - ti, 0.1 * *w.temperature);
    return make(wi[4] / (gas_constant * tg), vg, wi[4]);
}

// The right state of a boundary face's Riemann problem. A no-slip wall takes the density of the
// face state on both sides: the mirror then has a zero contact speed, so no mass and no energy
// cross the wall (the heat of a wall at a fixed temperature goes through the viscous flux). The
// ghost of the wall temperature has another density, and with it the gas that moves towards the
// wall in a step went through it: a closed box with walls 100 K below the gas gained 0.12 % of
// its mass in 0.01 s.
PrimitiveState boundary_right_state(const CompressibleBc& bc, const Vec3& n, const PrimitiveState& wl, double g,
                                     double gas_constant) {
    PrimitiveState wr = ghost_state(bc, n, wl, g, gas_constant);
    if (std::holds_alternative<Wall>(bc)) wr[0] = wl[0];
    return wr;
}

}  // namespace

std::array<double, 5> hllc(double g, const PrimitiveState& wl, const PrimitiveState& wr, const Vec3& n) {
    Waves waves;
    return hllc_flux(g, wl, wr, n, waves);
}

bool avx2_kernels(std::optional<bool> on) {
    if (on) avx2_on.store(*on && have_avx2());
    return avx2_on.load();
}

PrimitiveState CompressibleSolver::ghost(std::uint64_t f, const PrimitiveState& wi) const {
    const std::size_t pi = mesh.patch_index_of_face(f);
    const Vec3 n = (1.0 / mesh.face_areas[f]) * mesh.face_area_vectors[f];
    return ghost_state(conditions[pi], n, wi, gamma, gas_constant);
}

const CompressibleSolver::Geometry& CompressibleSolver::geometry() const {
    Geometry& g = ws_.geo;
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces();
    if (!g.ptr.empty() && g.n_cells == nc && g.n_faces == nf && g.limiter_k == limiter_k) return g;
    g = Geometry{};
    g.n_cells = nc;
    g.n_faces = nf;
    g.limiter_k = limiter_k;
    g.ptr.assign(nc + 1, 0);
    for (std::uint64_t c = 0; c < nc; ++c) g.ptr[c + 1] = g.ptr[c] + m.cell_faces[c].size();
    const std::size_t ne = g.ptr[nc];
    g.other.resize(ne);
    g.face.resize(ne);
    const std::size_t dim = m.dim == 3 ? 3 : 2;
    g.lsq.resize(2 * dim * ne);
    g.role.resize(ne);
    g.owner_entry.assign(nf, 0);
    g.neighbour_entry.assign(nf, 0);
    for (std::uint64_t c = 0; c < nc; ++c) {
        const auto& faces = m.cell_faces[c];
        const std::array<double, 9> a = m.lsq_matrix(c);
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const std::uint64_t f = faces[i];
            const std::size_t e = g.ptr[c] + i;
            const bool second = i > 0 && faces[i - 1] == f;
            const bool as_owner = m.owner[f] == c, as_neighbour = f < ni && m.neighbour[f] == c;
            g.other[e] = f >= ni ? nc + (f - ni) : as_owner ? m.neighbour[f] : m.owner[f];
            g.face[e] = f;
            const Vec3 offset = as_owner && !second ? m.face_centres[f] - m.cell_centres[c]
                                                    : m.face_centres[f] - (m.cell_centres[c] + m.shift(f));
            const Vec3 d = as_owner ? m.delta(f) : -1.0 * m.delta(f);
            const double times = second ? 0.0 : double(as_owner) + double(as_neighbour);
            const Vec3 r = (times / dot(d, d)) * d;
            const Vec3 weight{a[0] * r[0] + a[1] * r[1] + a[2] * r[2], a[3] * r[0] + a[4] * r[1] + a[5] * r[2],
                              a[6] * r[0] + a[7] * r[1] + a[8] * r[2]};
            for (std::size_t k = 0; k < dim; ++k) {
                g.lsq[2 * dim * e + k] = weight[k];
                g.lsq[2 * dim * e + dim + k] = offset[k];
            }
            g.role[e] = second ? 0 : static_cast<unsigned char>((as_owner ? 1 : 0) | (as_neighbour ? 2 : 0));
            if (as_owner && !second) g.owner_entry[f] = e;
            if (as_neighbour) g.neighbour_entry[f] = e;
        }
    }
    double vt = 0;
    for (double v : m.cell_volumes) vt += v;
    const double l = std::pow(vt, 1.0 / m.dim);
    g.eps_scale.resize(nc);
    for (std::uint64_t c = 0; c < nc; ++c) {
        const double ratio = limiter_k * std::pow(m.cell_volumes[c], 1.0 / m.dim) / l;
        g.eps_scale[c] = ratio * ratio * ratio;
    }
    g.normal.resize(nf);
    for (std::uint64_t f = 0; f < nf; ++f) g.normal[f] = (1.0 / m.face_areas[f]) * m.face_area_vectors[f];
    constexpr std::uint32_t none = 0xffffffffu;
    g.patch.assign(nf - ni, none);
    for (std::size_t p = 0; p < m.patches.size(); ++p)
        for (std::uint64_t f = m.patches[p].start; f < m.patches[p].start + m.patches[p].count; ++f)
            if (f >= ni && f < nf) g.patch[f - ni] = static_cast<std::uint32_t>(p);
    for (std::uint64_t b = 0; b < nf - ni; ++b)
        if (g.patch[b] == none) g.patch[b] = static_cast<std::uint32_t>(m.patch_index_of_face(ni + b));
    return g;
}

namespace {

// Gradients of the primitive variables (and of T) of cell c from its entries, the least and
// greatest values around it, then the Venkatakrishnan limiter and the limited states at its
// faces. D: the mesh's dimension (the z terms vanish in 2D). Planar: a 2D flow without z
// velocity in any cell or ghost state, whose w keeps its zero gradient and stays out of the
// loops.
template <int D, bool Planar>
struct CellKernel {
    const std::vector<std::size_t>& ptr;
    const std::vector<std::uint64_t>& other;
    const std::vector<double>& lsq;
    const std::vector<double>& eps_scale;
    const std::vector<PrimitiveState>& w;
    const std::vector<PrimitiveState>& ghosts;
    const std::vector<double>& t_cell;
    const std::vector<double>& t_ghost;
    std::vector<PrimitiveState>& face_states;
    std::vector<std::array<Vec3, 4>>& grad_vt;
    std::size_t nc;
    bool second_order, viscous;

    // The variables in the loops: rho, u, v, (w,) p.
    static constexpr int NV = Planar ? 4 : 5;
    static constexpr int var(int j) { return Planar && j == 3 ? 4 : j; }

    QOR_LANES void operator()(std::size_t c) const {
        const PrimitiveState wc = w[c];
        double lo[NV], hi[NV], g[NV][D];
        double gt[D];
        for (int j = 0; j < NV; ++j) {
            lo[j] = hi[j] = wc[var(j)];
            for (int i = 0; i < D; ++i) g[j][i] = 0.0;
        }
        for (int i = 0; i < D; ++i) gt[i] = 0.0;
        const std::size_t e0 = ptr[c], e1 = ptr[c + 1];
        for (std::size_t e = e0; e < e1; ++e) {
            const std::uint64_t o = other[e];
            const double* a = &lsq[2 * D * e];
            double delta[NV], dt = 0.0;
            if (o < nc) {
                const PrimitiveState& v = w[o];
                for (int j = 0; j < NV; ++j) {
                    const double x = v[var(j)];
                    lo[j] = x < lo[j] ? x : lo[j];
                    hi[j] = x > hi[j] ? x : hi[j];
                    delta[j] = x - wc[var(j)];
                }
                if (viscous) dt = t_cell[o] - t_cell[c];
            } else {
                const std::size_t b = o - nc;
                const PrimitiveState& v = ghosts[b];
                for (int j = 0; j < NV; ++j) {
                    const double x = v[var(j)];
                    lo[j] = x < lo[j] ? x : lo[j];
                    hi[j] = x > hi[j] ? x : hi[j];
                    delta[j] = 0.5 * (wc[var(j)] + x) - wc[var(j)];
                }
                if (viscous) dt = 0.5 * (t_ghost[b] + t_cell[c]) - t_cell[c];
            }
            for (int j = 0; j < NV; ++j)
                for (int i = 0; i < D; ++i) g[j][i] += delta[j] * a[i];
            if (viscous)
                for (int i = 0; i < D; ++i) gt[i] += dt * a[i];
        }
        if (viscous) {
            auto& out = grad_vt[c];
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < 3; ++i) out[k][i] = i < D && !(Planar && k == 2) ? g[k + 1][i] : 0.0;
            for (int i = 0; i < 3; ++i) out[3][i] = i < D ? gt[i] : 0.0;
        }
        if (!second_order) return;
        // Venkatakrishnan's limiter over the cell's faces. Its factor for a step d2 towards the
        // bound d1 on the step's side is non-increasing in |d2| (1 up to |d2| = |d1| / 2, then
        // falling), so the least over the faces is the factor of the largest step of each sign.
        // The steps to the face centres are kept in face_states and become the limited states.
        double up[NV], down[NV];
        for (int j = 0; j < NV; ++j) up[j] = down[j] = 0.0;
        for (std::size_t e = e0; e < e1; ++e) {
            const double* d = &lsq[2 * D * e + D];
            PrimitiveState& step = face_states[e];
            for (int j = 0; j < NV; ++j) {
                double d2 = g[j][0] * d[0];
                for (int i = 1; i < D; ++i) d2 += g[j][i] * d[i];
                step[var(j)] = d2;
                up[j] = d2 > up[j] ? d2 : up[j];
                down[j] = d2 < down[j] ? d2 : down[j];
            }
        }
        // The factor of a step d2 towards d1 (the same sign) is
        // (d1^2 + eps^2 + 2 d1 d2) / (d1^2 + 2 d2^2 + d1 d2 + eps^2), non-negative, at most 1
        // once clipped, and exactly 1 without a step (d2 = 0); both signs of every variable
        // first, then the divisions in pairs, without branches. A numerator at least its
        // denominator (all steps zero, as in a uniform region) gives a factor clipped to 1, and
        // so does a NaN: a cell none of whose factors falls below 1 skips the divisions.
        double phi[NV];
        for (int j = 0; j < NV; ++j) phi[j] = 1.0;
        bool steps = false;
        for (int j = 0; j < NV; ++j) steps = steps | (up[j] != 0) | (down[j] != 0);
        if (steps) {
            const double floor_v = std::sqrt(wc[4] / wc[0]);
            double num[2][NV], den[2][NV];
            bool below = false;
            for (int j = 0; j < NV; ++j) {
                const int k = var(j);
                const double sc = max_num(std::fabs(wc[k]), (k >= 1 && k <= 3) ? floor_v : 1e-300);
                const double eps2 = eps_scale[c] * sc * sc;
                const double d1u = hi[j] - wc[k], d1d = lo[j] - wc[k], d2u = up[j], d2d = down[j];
                num[0][j] = d1u * d1u + eps2 + 2 * d1u * d2u;
                den[0][j] = d1u * d1u + 2 * d2u * d2u + d1u * d2u + eps2;
                num[1][j] = d1d * d1d + eps2 + 2 * d1d * d2d;
                den[1][j] = d1d * d1d + 2 * d2d * d2d + d1d * d2d + eps2;
                below = below | (num[0][j] < den[0][j]) | (num[1][j] < den[1][j]);
            }
            if (below) {
                double ratio[2][NV];
                for (int s = 0; s < 2; ++s)
                    for (int j = 0; j < NV; ++j) ratio[s][j] = num[s][j] / den[s][j];
                // A NaN (0 / 0) leaves the factor at 1.
                for (int j = 0; j < NV; ++j) phi[j] = std::min(std::min(1.0, ratio[0][j]), ratio[1][j]);
            }
        }
        for (std::size_t e = e0; e < e1; ++e) {
            PrimitiveState& r = face_states[e];
            for (int j = 0; j < NV; ++j) r[var(j)] = wc[var(j)] + phi[j] * r[var(j)];
            if (Planar) r[3] = wc[3];
            if (!(r[0] > 0) || !(r[4] > 0)) r = wc;
        }
    }
};

// kernel(c) for the cells c0 .. c1, built for AVX2 where the processor has it (no fused
// multiply-add: the same bits either way).
template <class K>
__attribute__((target("avx2"))) void cells_avx2(const K& kernel, std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) kernel(c);
}
template <class K>
void cells_sse(const K& kernel, std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) kernel(c);
}
template <class K>
void cells(const K& kernel, std::size_t c0, std::size_t c1) {
    if (avx2_on.load(std::memory_order_relaxed))
        cells_avx2(kernel, c0, c1);
    else
        cells_sse(kernel, c0, c1);
}

}  // namespace

bool CompressibleSolver::planar() const {
    return mesh.dim == 2 && std::find(ws_.z_velocity.begin(), ws_.z_velocity.end(), 1) == ws_.z_velocity.end();
}

void CompressibleSolver::fluxes(bool spectral) const {
    const Geometry& geo = geometry();
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces();
    const bool viscous = viscosity > 0;
    Workspace& ws = ws_;
    const auto& w = ws.w;
    const auto& gh = ws.ghosts;

    // Per cell: gradients, limiter and face states.
    if (second_order || viscous) {
        if (second_order) ws.face_states.resize(geo.ptr[nc]);
        if (viscous) ws.grad_vt.resize(nc);
        auto run = [&](const auto& kernel) {
            loop(nc, [&](std::size_t c0, std::size_t c1) { cells(kernel, c0, c1); });
        };
        auto kernel = [&]<int D, bool Planar>() {
            return CellKernel<D, Planar>{geo.ptr, geo.other, geo.lsq, geo.eps_scale, w, gh,
                                         ws.t_cell, ws.t_ghost, ws.face_states, ws.grad_vt, nc, second_order,
                                         viscous};
        };
        if (m.dim == 3)
            run(kernel.template operator()<3, false>());
        else if (planar())
            run(kernel.template operator()<2, true>());
        else
            run(kernel.template operator()<2, false>());
    }

    // Per face: the flux and the spectral terms.
    const double cp = gamma * gas_constant / (gamma - 1);
    const double kcond = cp * viscosity / prandtl;
    const double av = std::max(gamma / prandtl, 4.0 / 3.0) * viscosity;
    const double g = gamma;
    const auto& fs = ws.face_states;
    const auto& gvt = ws.grad_vt;
    const auto& tc = ws.t_cell;
    const auto& tg = ws.t_ghost;
    ws.face_flux.resize(nf);
    if (spectral) ws.face_spectral.resize(nf);
    std::array<double, 5>* out = ws.face_flux.data();
    FaceSpectral* spec = ws.face_spectral.data();
    // The viscous flux of face f (subtracted from the inviscid flux fl per unit area).
    auto viscous_flux = [&](std::uint64_t f, std::array<double, 5>& fl) {
        const std::uint64_t p = m.owner[f];
        const double area = m.face_areas[f];
        const Vec3& n = geo.normal[f];
        // Face gradients of u, v, w, T and the face velocity.
        const Vec3& s = m.face_area_vectors[f];
        std::array<Vec3, 3> gv;
        Vec3 gt, vf;
        const Vec3& d = m.delta(f);
        const double dd = dot(d, d);
        if (f < ni) {
            const std::uint64_t nn = m.neighbour[f];
            const double wt = m.face_weights[f];
            for (int k = 0; k < 3; ++k) {
                Vec3 gk = (1 - wt) * gvt[p][k] + wt * gvt[nn][k];
                gv[k] = gk + ((w[nn][k + 1] - w[p][k + 1] - dot(gk, d)) / dd) * d;
                vf[k] = (1 - wt) * w[p][k + 1] + wt * w[nn][k + 1];
            }
            Vec3 gk = (1 - wt) * gvt[p][3] + wt * gvt[nn][3];
            gt = gk + ((tc[nn] - tc[p] - dot(gk, d)) / dd) * d;
        } else {
            const auto& bc = conditions[geo.patch[f - ni]];
            const PrimitiveState& g0 = gh[f - ni];
            const Vec3 vp{w[p][1], w[p][2], w[p][3]};
            bool adiabatic = false;
            double tf = 0.5 * (tc[p] + tg[f - ni]);
            if (std::holds_alternative<SlipWall>(bc)) {
                vf = vp - dot(vp, n) * n;
                adiabatic = true;
            } else if (const auto* wall = std::get_if<Wall>(&bc)) {
                vf = wall->velocity;
                if (wall->temperature)
                    tf = *wall->temperature;
                else
                    adiabatic = true;
            } else {
                vf = {0.5 * (vp[0] + g0[1]), 0.5 * (vp[1] + g0[2]), 0.5 * (vp[2] + g0[3])};
            }
            for (int k = 0; k < 3; ++k)
                gv[k] = gvt[p][k] + ((vf[k] - w[p][k + 1] - dot(gvt[p][k], d)) / dd) * d;
            const Vec3& gtp = gvt[p][3];
            gt = adiabatic ? gtp - dot(gtp, n) * n : gtp + ((tf - tc[p] - dot(gtp, d)) / dd) * d;
        }
        const double div = gv[0][0] + gv[1][1] + gv[2][2];
        double tau[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                tau[i][j] = i == j ? 2 * viscosity * gv[i][i] - (2.0 / 3.0) * viscosity * div
                                   : viscosity * (gv[i][j] + gv[j][i]);
        Vec3 t{tau[0][0] * s[0] + tau[0][1] * s[1] + tau[0][2] * s[2],
               tau[1][0] * s[0] + tau[1][1] * s[1] + tau[1][2] * s[2],
               tau[2][0] * s[0] + tau[2][1] * s[1] + tau[2][2] * s[2]};
        const double fv[5] = {0, t[0], t[1], t[2], dot(t, vf) + kcond * dot(gt, s)};
        for (int k = 0; k < 5; ++k) fl[k] -= fv[k] / area;
    };
    // The rest of a face's work from its inviscid flux fl and waves: the viscous flux, the
    // record, the spectral terms (rho_l, rho_r: the densities of the two states).
    auto finish = [&](std::uint64_t f, std::array<double, 5> fl, const Waves& waves, double rho_l, double rho_r,
                      bool slip) __attribute__((always_inline)) {
        const double area = m.face_areas[f];
        if (viscous) viscous_flux(f, fl);
        for (int k = 0; k < 5; ++k) out[f][k] = fl[k] * area;
        if (!spectral) return;
        const double lambda = (max_num(std::fabs(waves.ql), std::fabs(waves.qr)) + max_num(waves.cl, waves.cr)) *
                              area;
        spec[f] = {lambda, slip ? std::fabs(waves.ql) * area : lambda,
                   viscous ? av / (0.5 * (rho_l + rho_r)) * area * area : 0.0};
    };
    loop(nf, [&](std::size_t f0, std::size_t f1) {
        std::uint64_t f = f0;
        // Internal faces four at a time, one per lane.
        const std::uint64_t blocks_end = std::min<std::uint64_t>(f1, ni);
        for (; f + 4 <= blocks_end; f += 4) {
            const PrimitiveState* l[4];
            const PrimitiveState* r[4];
            Vec3 n[4];
            for (int j = 0; j < 4; ++j) {
                l[j] = second_order ? &fs[geo.owner_entry[f + j]] : &w[m.owner[f + j]];
                r[j] = second_order ? &fs[geo.neighbour_entry[f + j]] : &w[m.neighbour[f + j]];
                n[j] = geo.normal[f + j];
            }
            double f4[4][5], waves4[4][4];
            hllc4(g, l, r, n, f4, waves4);
            for (int j = 0; j < 4; ++j)
                finish(f + j, {f4[j][0], f4[j][1], f4[j][2], f4[j][3], f4[j][4]},
                       Waves{waves4[j][0], waves4[j][1], waves4[j][2], waves4[j][3]}, (*l[j])[0], (*r[j])[0],
                       false);
        }
        for (; f < f1; ++f) {
            const std::uint64_t p = m.owner[f];
            const Vec3& n = geo.normal[f];
            const PrimitiveState& wl = second_order ? fs[geo.owner_entry[f]] : w[p];
            Waves waves;
            if (f < ni) {
                const PrimitiveState& wr = second_order ? fs[geo.neighbour_entry[f]] : w[m.neighbour[f]];
                finish(f, hllc_flux(g, wl, wr, n, waves), waves, wl[0], wr[0], false);
            } else if (std::holds_alternative<SlipWall>(conditions[geo.patch[f - ni]])) {
                // A slip wall sends into the cell only the reflection of the cell's normal velocity
                // (the mirrored ghost's normal velocity is its negative): no acoustic wave crosses
                // it when that velocity is zero, so a one-row tube takes the steps of the
                // one-dimensional problem. The mirror has the state's density.
                finish(f, slip_flux(g, wl, n, waves, spectral), waves, wl[0], wl[0], true);
            } else {
                const CompressibleBc& bc = conditions[geo.patch[f - ni]];
                const PrimitiveState wr = boundary_right_state(bc, n, wl, g, gas_constant);
                finish(f, hllc_flux(g, wl, wr, n, waves), waves, wl[0], wr[0], false);
            }
        }
    });
}

template <bool TimeStep>
void CompressibleSolver::gather(std::size_t c, ConservativeState& res, double* dt) const {
    const Geometry& geo = ws_.geo;
    const std::array<double, 5>* flux = ws_.face_flux.data();
    const FaceSpectral* spec = ws_.face_spectral.data();
    res = {0, 0, 0, 0, 0};
    double conv = 0, all = 0, visc = 0;
    for (std::size_t e = geo.ptr[c]; e < geo.ptr[c + 1]; ++e) {
        const unsigned role = geo.role[e];
        if (role == 0) continue;
        const std::uint64_t f = geo.face[e];
        if (role & 1) {
            for (int k = 0; k < 5; ++k) res[k] += flux[f][k];
            if (TimeStep) {
                conv += spec[f].inflow;
                all += spec[f].lambda;
                visc += spec[f].nu;
            }
        }
        if (role & 2) {
            for (int k = 0; k < 5; ++k) res[k] -= flux[f][k];
            if (TimeStep) {
                conv += spec[f].inflow;
                all += spec[f].lambda;
                visc += spec[f].nu;
            }
        }
    }
    if (!TimeStep) return;
    // A cell closed by slip walls at rest keeps the acoustic bound of all its faces.
    if (!(conv > 0)) conv = all;
    const double v = mesh.cell_volumes[c];
    *dt = cfl * v / (conv + 4 * visc / v);
}

void CompressibleSolver::renew(std::size_t c, const ConservativeState& u) const {
    const Geometry& geo = ws_.geo;
    const std::uint64_t nc = mesh.n_cells;
    Workspace& ws = ws_;
    const PrimitiveState wc = to_primitive(u);
    ws.w[c] = wc;
    const bool viscous = viscosity > 0;
    bool z = wc[3] != 0;
    for (std::size_t e = geo.ptr[c]; e < geo.ptr[c + 1]; ++e) {
        if (geo.other[e] < nc) continue;
        const std::size_t b = geo.other[e] - nc;
        const CompressibleBc& bc = conditions[geo.patch[b]];
        const Vec3& n = geo.normal[geo.face[e]];
        const PrimitiveState gh =
            std::holds_alternative<SlipWall>(bc) ? mirror(n, wc) : ghost_state(bc, n, wc, gamma, gas_constant);
        ws.ghosts[b] = gh;
        z = z || gh[3] != 0;
        if (viscous) ws.t_ghost[b] = gh[4] / (gh[0] * gas_constant);
    }
    if (viscous) ws.t_cell[c] = wc[4] / (wc[0] * gas_constant);
    if (z && mesh.dim == 2) {
        // Written once per chunk: the flags of all chunks share a cache line.
        unsigned char& flag = ws.z_velocity[c / chunk_of(nc)];
        if (!flag) flag = 1;
    }
}

void CompressibleSolver::prepare(const std::vector<ConservativeState>& u) const {
    geometry();
    const std::uint64_t nc = mesh.n_cells, nb = mesh.n_boundary();
    Workspace& ws = ws_;
    ws.w.resize(nc);
    ws.ghosts.resize(nb);
    if (viscosity > 0) {
        ws.t_cell.resize(nc);
        ws.t_ghost.resize(nb);
    }
    ws.z_velocity.assign((nc + chunk_of(nc) - 1) / chunk_of(nc), 0);
    loop(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) renew(c, u[c]);
    });
}

std::pair<std::vector<ConservativeState>, std::vector<double>> CompressibleSolver::residual(
    const std::vector<ConservativeState>& u) const {
    const std::uint64_t nc = mesh.n_cells;
    prepare(u);
    fluxes(true);
    std::vector<ConservativeState> res(nc);
    std::vector<double> dt(nc);
    loop(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) gather<true>(c, res[c], &dt[c]);
    });
    return {std::move(res), std::move(dt)};
}

double CompressibleSolver::step(StepKind kind, double value, double& dt_used, bool renewed) {
    const std::uint64_t nc = mesh.n_cells;
    Workspace& ws = ws_;
    // The start state moves to u0; `state` receives the last stage.
    std::swap(state, ws.u0);
    state.resize(nc);
    const auto& u0 = ws.u0;
    auto& u1 = ws.u1;
    auto& step = ws.step;
    u1.resize(nc);
    step.resize(nc);
    const auto& vol = mesh.cell_volumes;
    if (!renewed) prepare(u0);
    fluxes(true);

    // Stage 1, with the RMS density residual summed per chunk (chunk sums in chunk order) and,
    // for a global step, the least local time step of each chunk.
    const std::size_t chunk = chunk_of(nc), chunks = (nc + chunk - 1) / chunk;
    auto& sums = ws.chunk_values;
    sums.assign(2 * chunks, 0.0);
    auto per_chunk = [&](auto&& body) {
        loop(nc, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t k = c0 / chunk; k * chunk < c1; ++k) body(k, k * chunk, std::min<std::size_t>(c1, (k + 1) * chunk));
        });
    };
    auto stage1 = [&](std::size_t c, const ConservativeState& r) {
        for (int k = 0; k < 5; ++k) u1[c][k] = u0[c][k] - step[c] * r[k];
        renew(c, u1[c]);
    };
    if (kind == StepKind::global) {
        auto& r0 = ws.r0;
        r0.resize(nc);
        per_chunk([&](std::size_t k, std::size_t c0, std::size_t c1) {
            double s = 0.0, least = std::numeric_limits<double>::max();
            for (std::size_t c = c0; c < c1; ++c) {
                double dtc;
                gather<true>(c, r0[c], &dtc);
                const double mass = r0[c][0] / vol[c];
                s += mass * mass;
                least = min_num(least, dtc);
            }
            sums[2 * k] = s;
            sums[2 * k + 1] = least;
        });
        double dt = std::numeric_limits<double>::max();
        for (std::size_t k = 0; k < chunks; ++k) dt = min_num(dt, sums[2 * k + 1]);
        dt = min_num(dt, value);
        dt_used = dt;
        ws.z_velocity.assign(chunks, 0);
        loop(nc, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c) {
                step[c] = dt / vol[c];
                stage1(c, r0[c]);
            }
        });
    } else {
        ws.z_velocity.assign(chunks, 0);
        per_chunk([&](std::size_t k, std::size_t c0, std::size_t c1) {
            double s = 0.0;
            for (std::size_t c = c0; c < c1; ++c) {
                ConservativeState r;
                double dtc;
                gather<true>(c, r, &dtc);
                const double mass = r[0] / vol[c];
                s += mass * mass;
                step[c] = (kind == StepKind::fixed ? value : dtc) / vol[c];
                stage1(c, r);
            }
            sums[2 * k] = s;
        });
        dt_used = value;
    }
    double sum = -0.0;
    for (std::size_t k = 0; k < chunks; ++k) sum += sums[2 * k];
    const double rms = std::sqrt(sum / static_cast<double>(nc));

    // Stage 2 (into u1) and stage 3 (into state).
    fluxes(false);
    ws.z_velocity.assign(chunks, 0);
    loop(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            ConservativeState r;
            gather<false>(c, r, nullptr);
            for (int k = 0; k < 5; ++k) u1[c][k] = 0.75 * u0[c][k] + 0.25 * (u1[c][k] - step[c] * r[k]);
            renew(c, u1[c]);
        }
    });
    // The primitive and ghost states of the new state (the next step's start) and its
    // positivity check ride along: the first failing cell of each chunk.
    fluxes(false);
    ws.z_velocity.assign(chunks, 0);
    auto& bad = ws.chunk_bad;
    bad.assign(chunks, nc);
    per_chunk([&](std::size_t k, std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            ConservativeState r;
            gather<false>(c, r, nullptr);
            for (int j = 0; j < 5; ++j) state[c][j] = u0[c][j] / 3 + (2.0 / 3.0) * (u1[c][j] - step[c] * r[j]);
            renew(c, state[c]);
            if (bad[k] == nc && !physical_primitive(ws.w[c])) bad[k] = c;
        }
    });
    ws.first_bad = nc;
    for (std::size_t k = 0; k < chunks && ws.first_bad == nc; ++k) ws.first_bad = bad[k];
    return rms;
}

}  // namespace qor_fv::compressible
