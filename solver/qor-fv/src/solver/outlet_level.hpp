// OutletLevel: the pressure held less the first outlet's level while a solver's iterations
// run. At an outlet's level the stored pressure's spacing (1.5e-11 at 1e5 Pa) times a face's
// area bounds the momentum residual; creeping flow into 101325 Pa ran all its iterations at
// 5e-3 against 1e-6, steady and in steps, its answer the 0 Pa one. The outlets take their set
// values back exactly; at a level of 0 nothing is touched. The held pressures are kept
// (FvSolver::HeldPressure) and the next hold at the same level takes them back while the
// fields are still them plus the level; the start's change of a force between runs goes onto
// them (hydrostatic_start).
#pragma once

#include "qor_fv/solver/fv_solver.hpp"

#include <variant>
#include <vector>

namespace qor_fv::solver {

class OutletLevel {
public:
    // `with_old`: the previous time level moves with the pressure.
    OutletLevel(FvSolver& solver, bool with_old) : s_(solver), with_old_(with_old), level_(level_of(solver)) {
        if (level_ == 0.0) return;
        for (const PatchBc& bc : s_.bcs)
            if (const auto* o = std::get_if<Outlet>(&bc.kind)) given_.push_back(o->pressure);
        FvSolver::HeldPressure& kept = s_.held_pressure;
        const bool same = kept.level == level_;
        const bool pressure_kept = same && at_level(kept.pressure, s_.pressure, level_);
        const bool old_kept = same && with_old_ && s_.pressure_old.size() == s_.pressure.size() &&
                              at_level(kept.pressure_old, s_.pressure_old, level_);
        relative();
        if (pressure_kept) s_.pressure = kept.pressure;
        if (old_kept) s_.pressure_old = kept.pressure_old;
    }
    ~OutletLevel() {
        if (level_ == 0.0) return;
        FvSolver::HeldPressure& kept = s_.held_pressure;
        try {
            kept.pressure = s_.pressure;
            if (with_old_) kept.pressure_old = s_.pressure_old;
            kept.level = level_;
        } catch (...) {  // without memory for the copies the next hold takes the level off
            kept = FvSolver::HeldPressure{};
        }
        absolute();
    }
    OutletLevel(const OutletLevel&) = delete;
    OutletLevel& operator=(const OutletLevel&) = delete;

    double level() const { return level_; }
    // The level a hold takes off: the first outlet with faces, also at 0 (a later outlet's
    // level moved the bits of a run into 0 Pa beside another outlet). Inside a hold it is 0:
    // the outlets are held less it.
    static double level_of(const FvSolver& s) {
        for (std::size_t i = 0; i < s.mesh.patches.size(); ++i)
            if (const auto* o = std::get_if<Outlet>(&s.bcs[i].kind); o && s.mesh.patches[i].count > 0)
                return o->pressure;
        return 0.0;
    }
    // True when `p` is `held` plus `level`, as absolute() leaves it.
    static bool at_level(const std::vector<double>& held, const std::vector<double>& p, double level) {
        if (held.size() != p.size()) return false;
        for (std::size_t c = 0; c < p.size(); ++c)
            if (p[c] != held[c] + level) return false;
        return true;
    }
    // The pressures less the level (the outlets' at their set values less it).
    void relative() { move(-level_, true); }
    // The pressures as set.
    void absolute() { move(level_, false); }

private:
    void move(double by, bool away) {
        std::size_t k = 0;
        for (PatchBc& bc : s_.bcs)
            if (auto* o = std::get_if<Outlet>(&bc.kind)) {
                o->pressure = away ? given_[k] - level_ : given_[k];
                ++k;
            }
        for (double& p : s_.pressure) p += by;
        if (with_old_ && s_.pressure_old.size() == s_.pressure.size())
            for (double& p : s_.pressure_old) p += by;
    }

    FvSolver& s_;
    bool with_old_;
    double level_;
    std::vector<double> given_;  // the outlets' pressures as set, in patch order
};

}  // namespace qor_fv::solver
