/*
 * Turns solved nodal displacements into section forces, moments and face stresses, evaluated once
 * per shell at its centre. The displacements are rotated into the shell's own axes, differentiated
 * to strains and curvatures, and multiplied by either a homogeneous plate stiffness or a
 * laminate's. Results keep the order of the shells, and the first error ends the run without
 * partial results. Structure::solve calls this after scaling its displacements back, then rejects
 * non-finite results.
 */
#include "structural/frame_rotation.hpp"
#include "qor_mech/structural/structure.hpp"

#include <algorithm>
#include <cmath>

namespace qor_mech::structural {

namespace {

// Plane stress, with the shear last: a pure shear of 10 gives sqrt(300), about 17.3.
double von_mises_of(const std::array<double, 3>& s) {
    return std::sqrt(s[0] * s[0] + s[1] * s[1] - s[0] * s[1] + 3.0 * s[2] * s[2]);
}

double von_mises(const std::array<double, 3>& s) {
    // Stresses past about 1e154 overflow the squares, those below about 1e-150 underflow
    // them: the stress scaled by a power of two (exactly), its von Mises stress scaled back.
    const double top = std::max({std::abs(s[0]), std::abs(s[1]), std::abs(s[2])});
    const double plain = von_mises_of(s);
    if (std::isfinite(plain) && !(top > 0.0 && top < 1e-150)) return plain;
    // An infinite stress has no usable exponent, so the unscaled result goes back for the caller
    // to detect.
    if (!std::isfinite(top)) return plain;
    int e = 0;
    std::frexp(top, &e);
    return std::ldexp(von_mises_of({std::ldexp(s[0], -e), std::ldexp(s[1], -e), std::ldexp(s[2], -e)}), e);
}

}  // namespace

std::variant<std::vector<ShellResult>, std::string> Structure::shell_results(const std::vector<double>& u) const {
    std::vector<ShellResult> out;
    out.reserve(shells.size());
    for (const Shell& s : shells) {
        auto fr = s.frame(coords);
        if (auto* err = std::get_if<std::string>(&fr)) return *err;
        const auto& f = std::get<Shell::Frame>(fr);
        std::vector<double> ue(24);
        // Six unknowns per node, three translations then three rotations: node 5 starts at u[30].
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 6; ++i) ue[6 * k + i] = u[6 * std::size_t(s.nodes[k]) + i];
        const std::vector<double> ul = to_local(ue, rotation(f.axes));
        // Slopes of the bilinear shape functions at xi = eta = 0, where each is plus or minus 1/4.
        const double dxi[4] = {-0.25, 0.25, 0.25, -0.25}, deta[4] = {-0.25, -0.25, 0.25, 0.25};
        double j00 = 0, j01 = 0, j10 = 0, j11 = 0;
        for (int k = 0; k < 4; ++k) {
            j00 += dxi[k] * f.corners[k][0];
            j01 += dxi[k] * f.corners[k][1];
            j10 += deta[k] * f.corners[k][0];
            j11 += deta[k] * f.corners[k][1];
        }
        const double det = j00 * j11 - j01 * j10;
        std::array<double, 3> eps{}, kap{};
        for (int k = 0; k < 4; ++k) {
            const double dx = (j11 * dxi[k] - j01 * deta[k]) / det;
            const double dy = (-j10 * dxi[k] + j00 * deta[k]) / det;
            const double uu = ul[6 * k], vv = ul[6 * k + 1];
            // A point at height z moves by z * ry along x and -z * rx along y, hence the swap and
            // the sign.
            const double bx = ul[6 * k + 4], by = -ul[6 * k + 3];
            eps[0] += dx * uu;
            eps[1] += dy * vv;
            // This is the full engineering shear, not half of it, which matches the (1 - nu) / 2
            // term below.
            eps[2] += dy * uu + dx * vv;
            kap[0] += dx * bx;
            kap[1] += dy * by;
            kap[2] += dy * bx + dx * by;
        }
        ShellResult r;
        if (!s.layup) {
            const double t = s.thickness, c = s.e / (1.0 - s.nu * s.nu);
            const double m[3][3] = {{1, s.nu, 0}, {s.nu, 1, 0}, {0, 0, (1 - s.nu) / 2}};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    r.n[i] += c * t * m[i][j] * eps[j];
                    r.m[i] += c * t * t * t / 12.0 * m[i][j] * kap[j];
                }
            std::array<double, 3> top{}, bottom{};
            for (int i = 0; i < 3; ++i) {
                // Membrane stress plus or minus bending stress: t = 0.01, n = 1000 and m = 1 give
                // 160000 on top and 40000 below.
                top[i] = r.n[i] / t + 6.0 * r.m[i] / (t * t);
                bottom[i] = r.n[i] / t - 6.0 * r.m[i] / (t * t);
            }
            r.vm_top = von_mises(top);
            r.vm_bottom = von_mises(bottom);
        } else {
            // The layup is turned into the element axes first, since eps and kap are expressed
            // there.
            const composite::Laminate lam = s.layup->rotated(s.reference_angle(f.axes));
            const composite::LaminateStiffness st = lam.abd();
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    // The b terms couple stretching with bending, so a flat strain can produce
                    // moments.
                    r.n[i] += st.a[i][j] * eps[j] + st.b[i][j] * kap[j];
                    r.m[i] += st.b[i][j] * eps[j] + st.d[i][j] * kap[j];
                }
            auto resp = lam.response(r.n, r.m, 0.0);
            if (auto* err = std::get_if<std::string>(&resp)) return *err;
            r.laminate = std::move(std::get<composite::LaminateResponse>(resp));
            // Plies run from bottom to top, so the outer faces are the first ply's stress[0] and
            // the last ply's stress[1].
            r.vm_bottom = von_mises(r.laminate->plies.front().stress[0]);
            r.vm_top = von_mises(r.laminate->plies.back().stress[1]);
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace qor_mech::structural
