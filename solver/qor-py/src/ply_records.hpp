// Ply, lay-up and fatigue material records of scripts, read into the records
// of the finite-element library.
//
// A ply material is a dict (subclasses accepted) with string keys; a key that
// is absent or None counts as absent, a present value takes the interpreter's
// float conversion (its TypeError unchanged); other keys are ignored.
//
//   orthotropic: E1, E2, nu12, G12 required ("orthotropic material needs
//     '{}'", first missing in that order); nu23 = 0.4, E3 = E2, nu13 = nu12,
//     G13 = G12, G23 = E2 / (2 (1 + nu23)), alpha1 = alpha2 = 0, alpha3 =
//     alpha2 unless given; strengths Xt, Xc, Yt, Yc, S all or none ("give all
//     five ply strengths (Xt, Xc, Yt, Yc, S) or none"); then the ply check of
//     the library (moduli, positive definiteness, strengths).
//   laminate: a list of (material dict, thickness, angle in degrees) tuples,
//     bottom ply first; every ply is converted before the library's
//     Laminate::create checks the lay-up (at least one ply; per ply from 1:
//     positive thickness, finite angle, valid material as "ply {}: {}").
//   fatigue_material: E, Su, Sy, sf, b, ef, c, Kp, np required ("fatigue
//     material needs '{}'"), Se optional; then the library's check.
//
// Every failure is a ValueErr with the sentence, or PyErrorSet with the
// interpreter's exception. Nothing is kept between calls; run with the
// interpreter lock held.
#pragma once

#include "ref.hpp"

#include <qor_mech/composite/laminate.hpp>
#include <qor_mech/composite/orthotropic.hpp>
#include <qor_mech/fatigue/fatigue_material.hpp>

#include <array>
#include <optional>
#include <vector>

namespace _core::composites {

// The float value of dict[key], or nothing when absent or None.
std::optional<double> get(PyObject* dict, const char* key);

// The record without the library's ply check, and with it.
qor_mech::composite::Orthotropic read_orthotropic(PyObject* dict);
qor_mech::composite::Orthotropic orthotropic(PyObject* dict);

// The caller has checked that `list` is a list.
qor_mech::composite::Laminate laminate(PyObject* list);

// The caller has checked that `dict` is a dict.
qor_mech::fatigue::FatigueMaterial fatigue_material(PyObject* dict);

// A list of three lists of three floats (rows).
Ref mat3(const std::array<std::array<double, 3>, 3>& m);

}  // namespace _core::composites
