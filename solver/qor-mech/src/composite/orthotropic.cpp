/*
 * Turns the properties of one orthotropic ply into rotated stiffness and expansion terms.
 * from_properties fills the fields and derives those not given, while validate decides whether
 * they describe a stable material. q_bar gives the plane-stress 3x3 stiffness and c_bar the full
 * 6x6 one; both divide by terms that validate has tested to be positive, so it should pass first.
 * Angles are in degrees, and shear strains are engineering strains.
 */
#include "qor_mech/composite/orthotropic.hpp"

#include "qor_linalg/error.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qor_mech::composite {

namespace {
// False for NaN and infinity as well as for zero and negatives.
bool positive(double x) { return std::isfinite(x) && x > 0.0; }
double radians(double deg) { return deg * (std::numbers::pi / 180.0); }

// The compliance's products underflow or overflow beyond moduli of about 2^+-256 (a ply of
// 2^600 times the usual moduli was refused as "the Poisson ratios give a stiffness that is not
// positive definite"): the normal block is taken of the moduli divided by 2^k, k the exponent
// of the largest, which is exact and leaves the tests as they are; 0 within the range.
int normal_exponent(double e1, double e2, double e3) {
    const double most = std::max({e1, e2, e3});
    int k = 0;
    // frexp writes the largest modulus as a fraction in [0.5, 1) times 2^k: 2^600 gives k = 601
    // and scales to 0.5.
    if (std::isfinite(most) && (most > 0x1p256 || most < 0x1p-256)) std::frexp(most, &k);
    return k;
}
}  // namespace

std::optional<std::string> Orthotropic::validate() const {
    // The moduli are tested first because the compliances below divide by them.
    for (double m : {E1, E2, E3, G12, G13, G23})
        if (!positive(m)) return std::string("orthotropic moduli must be positive");
    const int k = normal_exponent(E1, E2, E3);
    const double e1 = std::ldexp(E1, -k), e2 = std::ldexp(E2, -k), e3 = std::ldexp(E3, -k);
    const double s11 = 1.0 / e1, s22 = 1.0 / e2, s33 = 1.0 / e3;
    const double s12 = -nu12 / e1, s13 = -nu13 / e1, s23 = -nu23 / e2;
    // The tests below are on the leading minors of the symmetric compliance block; all positive
    // means positive definite. The second reduces to nu12^2 < E1/E2, so with E1 = E2 it holds for
    // nu12 = 0.9 and fails for 1.1.
    const double det = s11 * (s22 * s33 - s23 * s23) - s12 * (s12 * s33 - s13 * s23) +
                       s13 * (s12 * s23 - s13 * s22);
    // Negated comparisons so that NaN fails.
    if (!(s11 > 0.0) || !(s11 * s22 > s12 * s12) || !(det > 0.0))
        return std::string(
            "the Poisson ratios give a stiffness that is not positive definite "
            "(check nu12^2 < E1/E2 and the 3D condition)");
    // A NaN expansion made every strain NaN, and NaN strength ratios read as no failure.
    for (double a : {alpha1, alpha2, alpha3})
        if (!std::isfinite(a))
            return std::string("thermal expansion coefficients must be finite numbers");
    if (strengths) {
        const PlyStrengths& p = *strengths;
        for (double v : {p.Xt, p.Xc, p.Yt, p.Yc, p.S})
            if (!positive(v)) return std::string("ply strengths must be positive");
    }
    return std::nullopt;
}

Mat3 Orthotropic::q_bar(double angle_deg) const {
    // nu12 * E2 / E1 is the minor Poisson ratio. The second minor test in validate keeps d above
    // zero; E1 = E2 with nu12 = 0.3 gives 0.91.
    const double d = 1.0 - nu12 * nu12 * E2 / E1;
    const double q11 = E1 / d, q22 = E2 / d, q12 = nu12 * E2 / d, q66 = G12;
    const double t = radians(angle_deg);
    const double c = std::cos(t), s = std::sin(t);
    const double c2 = c * c, s2 = s * s, s4 = s2 * s2, c4 = c2 * c2, s2c2 = s2 * c2;
    Mat3 q{};
    q[0][0] = q11 * c4 + 2.0 * (q12 + 2.0 * q66) * s2c2 + q22 * s4;
    q[1][1] = q11 * s4 + 2.0 * (q12 + 2.0 * q66) * s2c2 + q22 * c4;
    q[0][1] = q[1][0] = (q11 + q22 - 4.0 * q66) * s2c2 + q12 * (s4 + c4);
    q[2][2] = (q11 + q22 - 2.0 * q12 - 2.0 * q66) * s2c2 + q66 * (s4 + c4);
    // These two entries couple stretch with shear. They are odd in the angle, so equal plies at
    // +30 and -30 degrees cancel in a sum, and they vanish at 0 degrees.
    q[0][2] = q[2][0] = (q11 - q12 - 2.0 * q66) * s * c2 * c + (q12 - q22 + 2.0 * q66) * s2 * s * c;
    q[1][2] = q[2][1] = (q11 - q12 - 2.0 * q66) * s2 * s * c + (q12 - q22 + 2.0 * q66) * s * c2 * c;
    return q;
}

Mat6 Orthotropic::c_bar(double angle_deg) const {
    const int k = normal_exponent(E1, E2, E3);
    const double e1 = std::ldexp(E1, -k), e2 = std::ldexp(E2, -k), e3 = std::ldexp(E3, -k);
    const double s11 = 1.0 / e1, s22 = 1.0 / e2, s33 = 1.0 / e3;
    const double s12 = -nu12 / e1, s13 = -nu13 / e1, s23 = -nu23 / e2;
    const double det = s11 * (s22 * s33 - s23 * s23) - s12 * (s12 * s33 - s13 * s23) +
                       s13 * (s12 * s23 - s13 * s22);
    Mat6 cm{};
    cm[0][0] = (s22 * s33 - s23 * s23) / det;
    cm[1][1] = (s11 * s33 - s13 * s13) / det;
    cm[2][2] = (s11 * s22 - s12 * s12) / det;
    cm[0][1] = cm[1][0] = (s13 * s23 - s12 * s33) / det;
    cm[0][2] = cm[2][0] = (s12 * s23 - s13 * s22) / det;
    cm[1][2] = cm[2][1] = (s12 * s13 - s11 * s23) / det;
    // The block so far is the stiffness divided by 2^k, so it is scaled back up. The shear moduli
    // were never scaled and go in as they are.
    if (k != 0)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) cm[i][j] = std::ldexp(cm[i][j], k);
    // Rows 3, 4 and 5 are the 23, 13 and 12 shears; t and alpha_3d keep the same order.
    cm[3][3] = G23;
    cm[4][4] = G13;
    cm[5][5] = G12;
    const double th = radians(angle_deg);
    const double c = std::cos(th), s = std::sin(th);
    Mat6 t{};
    // t takes ply stresses to laminate axes. Its transpose takes engineering strains the other
    // way, so t * cm * transpose(t) is the rotated stiffness and needs no second matrix.
    t[0] = {c * c, s * s, 0, 0, 0, -2.0 * s * c};
    t[1] = {s * s, c * c, 0, 0, 0, 2.0 * s * c};
    t[2] = {0, 0, 1, 0, 0, 0};
    t[3] = {0, 0, 0, c, s, 0};
    t[4] = {0, 0, 0, -s, c, 0};
    t[5] = {s * c, -s * c, 0, 0, 0, c * c - s * s};
    Mat6 tc{};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            double v = 0.0;
            // This k is a summation index and hides the scaling exponent.
            for (int k = 0; k < 6; ++k) v += t[i][k] * cm[k][j];
            tc[i][j] = v;
        }
    Mat6 out{};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            double v = 0.0;
            for (int k = 0; k < 6; ++k) v += tc[i][k] * t[j][k];
            out[i][j] = v;
        }
    return out;
}

std::array<double, 6> Orthotropic::alpha_3d(double angle_deg) const {
    const double th = radians(angle_deg);
    const double c = std::cos(th), s = std::sin(th);
    // With alpha1 = 0, alpha2 = 30 and an angle of 45 degrees, the in-plane entries are 15 and 15
    // and the shear is -30.
    return {c * c * alpha1 + s * s * alpha2, s * s * alpha1 + c * c * alpha2, alpha3, 0.0, 0.0,
            2.0 * s * c * (alpha1 - alpha2)};
}

Orthotropic Orthotropic::from_properties(const std::map<std::string, double>& props) {
    auto required = [&](const char* key) {
        auto it = props.find(key);
        if (it == props.end()) throw qor::UserError(std::string("orthotropic material needs '") + key + "'");
        return it->second;
    };
    auto optional = [&](const char* key, double fallback) {
        auto it = props.find(key);
        return it == props.end() ? fallback : it->second;
    };
    Orthotropic o;
    o.E1 = required("E1");
    o.E2 = required("E2");
    o.nu12 = required("nu12");
    o.G12 = required("G12");
    // The fallbacks give direction 3 the values of direction 2. Order matters, since they read
    // fields set above: nu23 must be known before G23. With E2 = 2.8 and nu23 left at 0.4, G23
    // becomes 1.
    o.E3 = optional("E3", o.E2);
    o.nu13 = optional("nu13", o.nu12);
    o.nu23 = optional("nu23", 0.4);
    o.G13 = optional("G13", o.G12);
    o.G23 = optional("G23", o.E2 / (2.0 * (1.0 + o.nu23)));
    o.alpha1 = optional("alpha1", 0.0);
    o.alpha2 = optional("alpha2", 0.0);
    o.alpha3 = optional("alpha3", o.alpha2);
    const char* keys[] = {"Xt", "Xc", "Yt", "Yc", "S"};
    int present = 0;
    // Counts the strengths so that a partial set is refused. With none given, strengths stays
    // empty and validate skips its check.
    for (const char* k : keys) present += props.count(k) ? 1 : 0;
    if (present == 5) {
        o.strengths = PlyStrengths{props.at("Xt"), props.at("Xc"), props.at("Yt"), props.at("Yc"), props.at("S")};
    } else if (present != 0) {
        throw qor::UserError("give all five ply strengths (Xt, Xc, Yt, Yc, S) or none");
    }
    return o;
}

}  // namespace qor_mech::composite
