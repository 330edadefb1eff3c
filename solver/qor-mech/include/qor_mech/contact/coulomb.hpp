// Coulomb friction law of the deformable-body contact solve, per paired slave
// node: augmented Lagrangian normal contact and penalty-regularised stick.
//
// With the trial normal multiplier p = lambda_n - eps g and the trial
// traction t_k = lambda_t_k - eps (s_k - slip_ref_k) (k < nt, nt = dim - 1),
// return_map gives Stick when mu > 0 and |t| <= (1 + 1e-12) mu max(p, 0), and
// otherwise Slip with the correction dt = t (c / |t| - 1) (dt = -t when t = 0)
// that returns t radially onto the Coulomb circle of radius c = mu max(p, 0)
// (onto zero for mu = 0 or p <= 0).
//
// coulomb_law: the forces of one pairing at its measures g = gap and s and
// their consistent tangent, for a Newton step. With p_tr = lambda_n - eps_n g
// the pairing is closed when p_tr > 0 (or p_tr = 0 and it was closed), with
// normal force P = p_tr and tangential force t = t_tr + correction of
// return_map(p = P); an open one carries nothing. The tangent is -dP/dg = kn
// (eps_n when closed), -dt/ds = ktt and -dt/dg = ktn: eps_t I in stick; in
// slip, with n = t_tr / |t_tr|, ktt = (mu P / |t_tr|) eps_t (I - n n^T) and
// ktn = mu eps_n n (the only unsymmetric term); zero without friction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace qor_mech::friction {

enum class ContactStatus : std::uint8_t { Open = 0, Stick = 1, Slip = 2 };

inline bool closed(ContactStatus s) { return s != ContactStatus::Open; }

struct PairingState {
    double lambda_n = 0.0;
    std::array<double, 2> lambda_t{};
    std::array<double, 2> slip_ref{};
    std::array<double, 2> correction{};
    ContactStatus status = ContactStatus::Open;
};

struct ReturnMap {
    ContactStatus status = ContactStatus::Stick;
    std::array<double, 2> correction{};
};

// s: the tangential measures T_k . u (first nt used).
ReturnMap return_map(unsigned nt, std::span<const double> s, double eps, double mu, double p,
                     const std::array<double, 2>& lambda_t, const std::array<double, 2>& slip_ref);

struct PairingLaw {
    ContactStatus status = ContactStatus::Open;
    double p = 0.0;                              // normal force
    std::array<double, 2> t{};                   // tangential force
    double kn = 0.0;                             // -dP/dg
    std::array<std::array<double, 2>, 2> ktt{};  // -dt/ds
    std::array<double, 2> ktn{};                 // -dt/dg
    std::array<double, 2> direction{};           // n of a slipping pairing, else 0
};

PairingLaw coulomb_law(unsigned nt, double g, std::span<const double> s, double eps_n, double eps_t, double mu,
                       double lambda_n, const std::array<double, 2>& lambda_t, const std::array<double, 2>& slip_ref,
                       bool was_closed);

}  // namespace qor_mech::friction
