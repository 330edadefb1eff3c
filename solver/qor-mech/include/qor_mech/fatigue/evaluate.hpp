// Fatigue of stress states under constant-amplitude loading: every stress row
// (Voigt xx yy zz yz xz xy, tensor shears, Pa) is reduced to a signed
// equivalent stress s; the cycle runs between s_max = scale s and
// s_min = R s_max; the life follows from the stress-life law (Basquin, with a
// mean-stress correction and the endurance limit: the curve flattens at the knee,
// 1e6 cycles, and the life is infinite at or below the lower of S_e and the
// line's stress at the knee; above it the life follows the line) or the strain-life law
// (Coffin-Manson with Neuber's rule on the cyclic Ramberg-Osgood curve);
// damage = design_cycles / N and the safety factor is the factor on the load
// (amplitude and mean together) at which N equals design_cycles.
//
// Out-of-range states give values, not errors: N = 0 (mean at or above the
// strength of the correction), N = 0.5 (strain beyond one reversal), N = inf
// (zero amplitude, at or below the endurance limit as above, compressive peak
// under SWT). Pure functions; rows are independent, and evaluate splits many
// rows over the worker threads, polling for a stop (qor::Interrupted) as it goes.
#pragma once

#include "qor_mech/fatigue/fatigue_material.hpp"

#include <array>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::fatigue {

enum class MeanCorrection { None, Goodman, Gerber, Soderberg, Morrow, Swt };
enum class Equivalent { SignedVonMises, MaxPrincipal, SignedTresca };

struct FatigueSettings {
    double load_ratio = -1.0;
    double scale = 1.0;
    double design_cycles = 1e6;
    double strength_factor = 1.0;
    MeanCorrection mean = MeanCorrection::Goodman;
    Equivalent equivalent = Equivalent::SignedVonMises;
    bool strain_life = false;
};

struct FatiguePoint {
    double life = 0.0;
    double damage = 0.0;
    double safety = 0.0;
    double amplitude = 0.0;
    double mean = 0.0;
};

using StressRow = std::array<double, 6>;

std::array<double, 3> principal(const StressRow& s);
double equivalent(const StressRow& s, Equivalent kind);
double cycles(const FatigueMaterial& m, const FatigueSettings& st, double amplitude, double mean);
FatiguePoint evaluate_point(const FatigueMaterial& m, const FatigueSettings& st, const StressRow& s);
std::variant<std::vector<FatiguePoint>, std::string> evaluate(const FatigueMaterial& m, const FatigueSettings& st,
                                                              std::span<const StressRow> rows);

}  // namespace qor_mech::fatigue
