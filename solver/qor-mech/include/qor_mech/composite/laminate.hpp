// qor_mech::composite::Laminate: classical lamination theory for a stack of
// orthotropic plies, bottom ply first (ply 1 is the lowest; z = -h/2 at the
// bottom face).
//
// In-plane vectors are ordered x, y, xy; strains carry the engineering shear
// gamma_xy; curvatures kappa_x, kappa_y, kappa_xy. The transverse shear
// stiffness H is over (gamma_yz, gamma_xz) with the factor 5/6.
//
// A laminate owns its plies and never changes after create(). Errors are
// returned as message strings; abd, z, thickness, is_symmetric and
// thermal_resultants never fail.
#pragma once

#include "qor_mech/composite/failure.hpp"
#include "qor_mech/composite/orthotropic.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::composite {

struct Ply {
    Orthotropic material;
    double thickness = 0.0;
    double angle = 0.0;  // degrees, from the laminate x axis to the ply 1 axis
};

struct LaminateStiffness {
    std::array<std::array<double, 2>, 2> shear{};  // (gamma_yz, gamma_xz)
    Mat3 a{}, b{}, d{};
    double thickness = 0.0;
};

struct EngineeringConstants {
    double ex = 0.0, ey = 0.0, gxy = 0.0, nuxy = 0.0;
};

using Vec3d = std::array<double, 3>;

struct PlyResult {
    unsigned index = 0;
    std::array<double, 2> z{};
    std::array<Vec3d, 2> strain{};     // laminate axes, bottom and top
    std::array<Vec3d, 2> stress{};     // laminate axes
    std::array<Vec3d, 2> stress_12{};  // ply axes
    std::array<std::optional<PlyFailure>, 2> failure{};
};

struct LaminateResponse {
    Vec3d eps0{};
    Vec3d kappa{};
    std::vector<PlyResult> plies;
    std::optional<double> first_ply_failure;
};

class Laminate {
public:
    static std::variant<Laminate, std::string> create(std::vector<Ply> plies);

    const std::vector<Ply>& plies() const { return plies_; }
    double thickness() const;
    std::vector<double> z() const;
    LaminateStiffness abd() const;
    std::variant<EngineeringConstants, std::string> engineering_constants() const;
    bool is_symmetric(double tol) const;
    // (N_T x, y, xy, M_T x, y, xy).
    std::array<double, 6> thermal_resultants(double dt) const;
    std::variant<LaminateResponse, std::string> response(const Vec3d& n, const Vec3d& m, double dt) const;

    // A copy whose every ply angle is reduced by `by` degrees (the shells'
    // reference direction).
    Laminate rotated(double by) const;

private:
    explicit Laminate(std::vector<Ply> plies) : plies_(std::move(plies)) {}
    std::vector<Ply> plies_;
};

}  // namespace qor_mech::composite
