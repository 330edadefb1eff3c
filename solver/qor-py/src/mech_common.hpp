// Pieces shared by the finite-element classes of the module (Elasticity,
// Conduction): where a prescribed value applies, the set-up methods, the
// solver-settings arguments, set-name checks, the float text of
// representations, result dictionaries, and how a computation runs.
//
// Running a computation (run_released): the finite-element library assembles
// and factorises on worker threads, and some of its element routines evaluate
// load functions there. A worker evaluating a script function takes the
// interpreter lock itself (Val::into_fn), so the calling thread must not hold
// the lock while it waits for its workers: the library computation runs with
// the lock released, every script function re-takes it for its own call, and
// other Python threads run meanwhile. Whatever the computation throws is kept
// and handed back after the lock is held again, so the caller can take its
// callback check point first and prefer a script exception to the library's
// failure. The computing thread polls for Ctrl+C meanwhile (interrupt.hpp),
// and an error of a script function stops the computation at the next poll;
// the lock stays released during the computation.
#pragma once

#include "args.hpp"
#include "borrow.hpp"
#include "error_slot.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "interrupt.hpp"
#include "ref.hpp"
#include "val.hpp"

#include <qor_linalg/interrupt.hpp>
#include <qor_linalg/solve_stats.hpp>
#include <qor_mech/spd_solver.hpp>
#include <qor_mesh/mesh.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace _core::mech {

// Where a prescribed value applies: a node set or facet set by name, or a
// list of node indices (kept as given, duplicates included).
struct Target {
    std::variant<std::string, std::vector<std::uint64_t>> where;

    static Target set(std::string name) { return {std::move(name)}; }
    static Target nodes(std::vector<std::uint64_t> list) { return {std::move(list)}; }
};

// The nodes of a target: a node set of that name, else the sorted distinct
// nodes of the facet set; ValueErr "no node or facet set named '{}'".
std::vector<std::uint64_t> target_nodes(const qor_mesh::Mesh& mesh, const Target& target);

// "auto", "direct", "iterative" (exact); ValueErr otherwise.
qor_mech::SolveMethod method(const std::string& text);

// ValueErr "no set named '{}' (sets: {})" unless the mesh has a node set or
// facet set of that name.
void require_set(const qor_mesh::Mesh& mesh, const std::string& name);
// ValueErr "no facet set named '{}'" unless the mesh has a facet set of that name.
void require_facet_set(const qor_mesh::Mesh& mesh, const std::string& name);
// ValueErr "node {} out of range (n_nodes = {})" for the first index >= n.
void require_nodes(const std::vector<std::uint64_t>& nodes, std::uint64_t n_nodes);
// ValueErr "monitored dof {} out of range ({} dofs)" for the first entry >= n_dofs.
void require_monitor(const std::vector<std::uint64_t>& monitor, std::uint64_t n_dofs);

// ValueErr "{what} must be finite, not NaN or infinite" ("a traction must be
// ...") for a non-finite constant (a function is checked where it is
// evaluated).
void require_finite(double value, const char* what);
void require_finite(const Val& value, const char* what);
void require_finite(const VecVal& value, const char* what);

// The optional arguments of set_solver that every finite-element class shares,
// converted (in parameter order by the caller) but not yet checked.
struct SolverArgs {
    std::optional<std::string> method;
    std::optional<double> rtol;
    std::optional<std::uint64_t> max_iter;
    std::optional<double> direct_mb;
    std::optional<double> amg_mb;
};

// Validates and stores, one by one, amg_mb, method, direct_mb, rtol, max_iter:
// a rejected value throws with the settings before it already stored.
void store_solver(const SolverArgs& args, qor_mech::SolverSettings& settings);

// The float form of representations: shortest digits, positional notation.
std::string float_text(double x);

// sqrt(0.5 ((xx - yy)^2 + (yy - zz)^2 + (zz - xx)^2) + 3 (yz^2 + xz^2 + xy^2)).
double von_mises(const std::array<double, 6>& s);

// A new dict, and insertion of an owned value under a key.
Ref new_dict();
void set_item(const Ref& dict, const char* key, const Ref& value);
Ref py_bool(bool b);
Ref float_list(const std::vector<double>& values);
// A list with a float_list per row.
Ref float_lists(const std::vector<std::vector<double>>& rows);
// The last entries of a static solve's result: "iterations", "residual" and
// "converged" (True: a solve that fails raises instead), then "note" when the
// solve departed from its settings (SolveStats::note).
void set_solve_stats(const Ref& dict, const qor_linalg::SolveStats& stats);
// "solver", "preconditioner" and "solver_reason" of a static solve.
void set_solver_choice(const Ref& dict, const qor_mech::SolverChoice& choice);

// A set-up method of a finite-element class: takes the exclusive borrow of
// the record, runs body(args, record) and returns None.
template <class Record, class F>
PyObject* setup_call(const Signature& sig, Record& rec, PyObject* args, PyObject* kwargs, F body) {
    return borrowed_call<ExclusiveBorrow>(sig, rec.borrow, args, kwargs, [&](const Args& a) {
        body(a, rec);
        Py_RETURN_NONE;
    });
}

// Runs f with the interpreter lock released (see the file comment); returns
// what f threw, or nullptr. Call with the lock held.
template <class F>
std::exception_ptr run_released(F&& f) {
    AllowThreads released;
    qor::InterruptScope polled;
    try {
        f();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// Runs a library service returning variant<Result, std::string> with the lock
// released, takes the check point of slot, then raises what the service threw,
// or its message as ValueErr, or returns its result. Call with the lock held.
template <class Result, class F>
Result run_service(ErrorSlot& slot, F service) {
    std::optional<std::variant<Result, std::string>> out;
    WatchedSlot watched(slot);
    std::exception_ptr failure = run_released([&] { out = service(); });
    raise_if_set(slot);
    if (failure) std::rethrow_exception(failure);
    if (auto* err = std::get_if<std::string>(&*out)) throw ValueErr(*err);
    return std::move(std::get<Result>(*out));
}

}  // namespace _core::mech
