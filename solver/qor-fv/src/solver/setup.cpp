// Construction, boundary values, face fluxes, velocity scale and face viscosity.
#include "qor_fv/solver/fv_solver.hpp"

#include "qor_fv/parallel.hpp"

#include "qor_linalg/format.hpp"

#include <cmath>

namespace qor_fv::solver {

// Sets up a flow solver from a mesh, fluid data and named patch conditions, and derives the
// boundary data that the solver's equations use. FvSolver::build checks the input first, then
// stores one condition per mesh patch so that bcs[i] belongs to mesh.patches[i], a pairing the
// later methods rely on. Inlet velocities are sampled once per boundary face, and arrays over
// boundary faces are indexed by the face number minus mesh.n_internal. Fluxes, boundary pressures,
// wall slip and face viscosities are then computed on demand from the current cell fields, so they
// have to be recomputed after those fields change.
std::string Residuals::display() const {
    std::string it = std::to_string(iteration);
    if (it.size() < 6) it.insert(0, 6 - it.size(), ' ');
    return "iter " + it + "  continuity " + qor::fmt_exp(continuity, 3) + "  momentum " + qor::fmt_exp(momentum, 3) +
           "  energy " + qor::fmt_exp(energy, 3);
}

namespace {

// Escapes a name so that it stays on one line and its quotes remain unambiguous. The loop variable
// is unsigned so that bytes of 0x80 and above, as in UTF-8 text, don't compare as negative and
// land in the control character branch; they pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

std::string not_finite(const std::string& what, const std::string& patch) {
    return "the " + what + " on patch '" + patch + "' must be finite, not NaN or infinite";
}

// The first value of a patch condition that is NaN or infinite, as a message naming it.
std::optional<std::string> non_finite_condition(const std::string& patch, const PatchBc& bc) {
    if (const auto* w = std::get_if<Wall>(&bc.kind); w && !finite(w->velocity))
        return not_finite("wall velocity", patch);
    if (const auto* in = std::get_if<Inlet>(&bc.kind)) {
        // An inlet velocity given as a function has no value to test yet; build checks its result
        // at each face centre.
        const auto* c = std::get_if<Vec3>(&in->velocity);
        if (c && !finite(*c)) return not_finite("inlet velocity", patch);
    }
    if (const auto* o = std::get_if<Outlet>(&bc.kind); o && !std::isfinite(o->pressure))
        return not_finite("outlet pressure", patch);
    if (const auto* t = std::get_if<FixedTemperature>(&bc.thermal); t && !std::isfinite(t->value))
        return not_finite("temperature", patch);
    if (const auto* q = std::get_if<HeatFlux>(&bc.thermal); q && !std::isfinite(q->value))
        return not_finite("heat flux", patch);
    return std::nullopt;
}

}  // namespace

// Returns either a ready solver or a message for the user. Every check that can fail comes before
// the mesh is moved, so on an error the caller's mesh has not been moved from.
std::variant<FvSolver, std::string> FvSolver::build(FvMesh&& mesh, const Fluid& fluid,
                                                    std::map<std::string, PatchBc> bcs,
                                                    const FlowSettings& settings) {
    // Where a face has both cells on one side, the pressure equation is indefinite.
    if (auto folded = mesh.folded_message()) return *folded;
    for (const auto& [name, bc] : bcs) {
        if (!mesh.patch(name)) {
            std::string list = "[";
            for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
                if (i) list += ", ";
                list += quoted(mesh.patches[i].name);
            }
            return "boundary condition for unknown patch '" + name + "' (patches: " + list + "])";
        }
        if (auto err = non_finite_condition(name, bc)) return *err;
    }
    FvSolver s;
    s.settings = settings;
    // Reorders the conditions from name order in the map to patch order in the mesh. A patch
    // without an entry gets a default PatchBc, so bcs ends up exactly as long as mesh.patches.
    for (const auto& p : mesh.patches) {
        auto it = bcs.find(p.name);
        if (it != bcs.end()) {
            s.bcs.push_back(std::move(it->second));
            bcs.erase(it);
        } else {
            s.bcs.push_back(PatchBc{});
        }
    }
    const std::uint64_t nb = mesh.n_boundary(), nc = mesh.n_cells, nf = mesh.n_faces();
    // Sized for all boundary faces, not just inlet ones, so that a face finds its value at f -
    // n_internal without a lookup. Faces of other patches keep zero.
    s.inlet_velocities.assign(nb, Vec3{0, 0, 0});
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto* inlet = std::get_if<Inlet>(&s.bcs[i].kind);
        if (!inlet) continue;
        const auto& p = mesh.patches[i];
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f) {
            // A constant is used as it is, while a profile is evaluated here at the face centre.
            // Later code reads only the stored result, so a profile is not called again by the
            // methods below.
            const Vec3* c = std::get_if<Vec3>(&inlet->velocity);
            const Vec3 u =
                c ? *c : std::get<std::function<Vec3(const Vec3&)>>(inlet->velocity)(mesh.face_centres[f]);
            if (!finite(u)) return not_finite("inlet velocity", p.name);
            // A profile's z on a 2D mesh went nowhere (a constant one is refused by the interface).
            if (mesh.dim == 2 && u[2] != 0.0)
                return "the inlet velocity on patch '" + p.name + "' has the z component " + qor::fmt_shortest(u[2]) +
                       ", which a 2D mesh has no direction for: give 2 components, or 0 for z";
            s.inlet_velocities[f - mesh.n_internal] = u;
        }
    }
    s.density = fluid.density;
    s.viscosity = fluid.viscosity;
    s.conductivity = fluid.conductivity;
    s.specific_heat = fluid.specific_heat;
    s.expansion = fluid.expansion;
    s.reference_temperature = fluid.reference_temperature;
    s.velocity.assign(nc, Vec3{0, 0, 0});
    s.pressure.assign(nc, 0.0);
    s.temperature.assign(nc, fluid.reference_temperature);
    s.mass_flux.assign(nf, 0.0);
    s.eddy_viscosity.assign(nc, 0.0);
    s.pressure_gradient.assign(nc, Vec3{0, 0, 0});
    s.momentum_d.assign(nc, 0.0);
    s.correction_d.assign(nc, 0.0);
    s.temperature_old.assign(nc, fluid.reference_temperature);
    s.temperature_old2.assign(nc, fluid.reference_temperature);
    // Has to be read before the next statement moves the mesh away; from then on only s.mesh may
    // be used.
    s.max_non_orthogonality = mesh.max_non_orthogonality();
    s.mesh = std::move(mesh);
    // Comes last because it reads the mesh, conditions, density, inlet velocities and cell
    // velocities and writes into mass_flux. The cells are still at rest, so outlet fluxes start at
    // zero.
    s.boundary_fluxes();
    return s;
}

// Adds up the volume flow u·S prescribed by inlets and walls. Area vectors point out of the
// domain, so a negative sum means that more enters than leaves. Returns a message if the sum
// doesn't vanish, and nothing if it does or if there is an outlet with faces, whose flow can make
// up the difference.
std::optional<std::string> FvSolver::unbalanced_inflow() const {
    const std::uint64_t ni = mesh.n_internal;
    double net = 0.0, through = 0.0;
    std::string inlets;
    int n_inlets = 0;
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        const auto& bc = bcs[i];
        if (bc.is_outlet() && patch.count > 0) return std::nullopt;
        const auto* w = std::get_if<Wall>(&bc.kind);
        if (!bc.is_inlet() && !w) continue;
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            // Faces of solid cells carry no flow, in line with boundary_fluxes, which sets their
            // flux to zero.
            if (is_solid(mesh.owner[f])) continue;
            const Vec3& u = w ? w->velocity : inlet_velocities[f - ni];
            net += dot(u, mesh.face_area_vectors[f]);
            // the scale of |u| |S|: a wall sliding along itself adds only round-off to net
            through += norm(u) * mesh.face_areas[f];
        }
        if (bc.is_inlet() && patch.count > 0) {
            inlets += (inlets.empty() ? "'" : ", '") + patch.name + "'";
            ++n_inlets;
        }
    }
    // The tolerance is relative to the total flow. With 2 entering and 1.5 leaving, net is -0.5
    // and through is 3.5 when the velocities are normal to the faces, so the limit is 3.5e-9 and
    // the case is reported. If nothing moves, both are 0 and the strict comparison accepts it.
    if (!(std::abs(net) > 1e-9 * through)) return std::nullopt;
    const std::string where = inlets.empty() ? std::string("its moving walls")
                              : (n_inlets == 1 ? "the inlet " : "the inlets ") + inlets;
    return "more fluid " + std::string(net < 0 ? "enters" : "leaves") + " through " + where +
           " than " + (net < 0 ? "leaves" : "enters") +
           ", and the boundary has no outlet: an incompressible flow cannot do that; make the "
           "boundary where the fluid leaves a pressure outlet, or give the inlets velocities whose "
           "flows add up to zero";
}

// Inverts the patch ranges: entry j holds the index of the patch that contains face n_internal +
// j, which also indexes bcs.
std::vector<std::size_t> FvSolver::patch_of_boundary() const {
    std::vector<std::size_t> out(mesh.n_boundary(), 0);
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& p = mesh.patches[i];
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f) out[f - mesh.n_internal] = i;
    }
    return out;
}

// Gives the conditions for velocity component k, from 0 to 2, one per boundary face. A patch that
// is neither wall, inlet nor outlet becomes a slip face, which needs the unit normal as well as k
// because removing the normal velocity mixes the components.
std::vector<FaceBc> FvSolver::velocity_bcs(unsigned k) const {
    std::vector<FaceBc> out(mesh.n_boundary());
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& p = mesh.patches[i];
        const auto& bc = bcs[i];
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f) {
            FaceBc& o = out[f - mesh.n_internal];
            if (const auto* w = std::get_if<Wall>(&bc.kind))
                o = FaceBc::fixed_value(w->velocity[k]);
            else if (bc.is_inlet())
                o = FaceBc::fixed_value(inlet_velocities[f - mesh.n_internal][k]);
            else if (bc.is_outlet())
                o = FaceBc::zero_gradient();
            else
                o = FaceBc::slip((1.0 / mesh.face_areas[f]) * mesh.face_area_vectors[f], k);
        }
    }
    return out;
}

// Evaluates a field on the boundary faces. Faces with a zero gradient or a fixed flux take the
// value of their owner cell, so the size of a fixed flux has no effect on the result here.
std::vector<double> FvSolver::boundary_values(const std::vector<double>& phi, const std::vector<FaceBc>& fbcs) const {
    const std::uint64_t nb = mesh.n_boundary(), ni = mesh.n_internal;
    std::vector<double> out(nb);
    for (std::uint64_t i = 0; i < nb; ++i) {
        const FaceBc& c = fbcs[i];
        const std::uint64_t p = mesh.owner[ni + i];
        switch (c.kind) {
            case FaceBc::Kind::FixedValue: out[i] = c.value; break;
            case FaceBc::Kind::ZeroGradient:
            case FaceBc::Kind::FixedFlux: out[i] = phi[p]; break;
            case FaceBc::Kind::Slip: {
                // Slip ignores phi and reads the full velocity field, since one component alone
                // can't give the normal part. With u = (3, 4, 0) and normal (0, 1, 0), component 0
                // stays 3 and component 1 becomes 4 - 4 * 1 = 0.
                const Vec3& u = velocity[p];
                out[i] = u[c.component] - dot(u, c.normal) * c.normal[c.component];
                break;
            }
        }
    }
    return out;
}

Vec3 FvSolver::force_density(std::uint64_t c) const {
    Vec3 f = settings.body_force;
    if (settings.energy && expansion != 0)
        f += (-density * expansion * (temperature[c] - reference_temperature)) * settings.gravity;
    return f;
}

// Computes face values for the pressure itself or, with correction set, for a pressure correction.
// An outlet fixes the pressure, so its correction is zero. Elsewhere the pressure is extended from
// the cell by the force density along mesh.delta(f), which lets the pressure gradient balance the
// force at the boundary; a correction carries no force and just takes the cell value.
std::vector<double> FvSolver::pressure_boundary(const std::vector<double>& p, bool correction) const {
    const std::uint64_t ni = mesh.n_internal;
    std::vector<double> out(mesh.n_boundary());
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        const auto* outlet = std::get_if<Outlet>(&bcs[i].kind);
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            const std::uint64_t c = mesh.owner[f];
            if (outlet)
                out[f - ni] = correction ? 0.0 : outlet->pressure;
            else
                out[f - ni] = correction ? p[c] : p[c] + dot(force_density(c), mesh.delta(f));
        }
    }
    return out;
}

// Sets the mass flux of the boundary faces, positive out of the domain. Outlets use the present
// velocity of the owner cell, so the result goes stale when the velocity changes. Slip patches
// keep the initial zero.
void FvSolver::boundary_fluxes() {
    const std::uint64_t ni = mesh.n_internal;
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        const auto& bc = bcs[i];
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            const Vec3& s = mesh.face_area_vectors[f];
            double m = 0.0;
            if (const auto* w = std::get_if<Wall>(&bc.kind))
                m = density * dot(w->velocity, s);
            else if (bc.is_inlet())
                m = density * dot(inlet_velocities[f - ni], s);
            else if (bc.is_outlet())
                m = density * dot(velocity[mesh.owner[f]], s);
            // Applied after the choice above so that it overrides any condition, even an inlet, on
            // a face whose cell is solid.
            if (is_solid(mesh.owner[f])) m = 0.0;
            mass_flux[f] = m;
        }
    }
}

// Replaces all mass fluxes by linear interpolation of the cell velocities. The weight w belongs to
// the neighbour: with w = 0.25 and normal velocities 2 in the owner and 6 in the neighbour, the
// face gets 0.75 * 2 + 0.25 * 6 = 3. A face touching a solid cell on either side stays closed.
void FvSolver::interpolate_fluxes() {
    for (std::uint64_t f = 0; f < mesh.n_internal; ++f) {
        const std::uint64_t p = mesh.owner[f], n = mesh.neighbour[f];
        const double w = mesh.face_weights[f];
        mass_flux[f] = (is_solid(p) || is_solid(n))
                           ? 0.0
                           : density * dot((1 - w) * velocity[p] + w * velocity[n], mesh.face_area_vectors[f]);
    }
    boundary_fluxes();
    iterated_fluxes = false;
    level_dt = 0.0;
}

// Takes the configured value if it is positive, otherwise the highest wall or inlet speed. The
// fallback of 1 keeps the result above zero when nothing on the boundary moves, so it can serve as
// a divisor.
double FvSolver::reference_velocity() const {
    if (settings.reference_velocity > 0) return settings.reference_velocity;
    double u = 0;
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        if (const auto* w = std::get_if<Wall>(&bcs[i].kind)) {
            u = max_num(u, norm(w->velocity));
        } else if (bcs[i].is_inlet()) {
            for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f)
                u = max_num(u, norm(inlet_velocities[f - mesh.n_internal]));
        }
    }
    return u > 0 ? u : 1.0;
}

// Speed of the owner cell relative to the wall, with the part normal to the face removed. A cell
// velocity (3, 1, 0), wall velocity (1, 0, 0) and normal (0, 1, 0) leave (2, 0, 0), so the result
// is 2. A patch that isn't a wall is treated as being at rest.
double FvSolver::wall_slip_speed(std::uint64_t f) const {
    std::size_t pi = mesh.patch_index_of_face(f);
    Vec3 uw{0, 0, 0};
    if (const auto* w = std::get_if<Wall>(&bcs[pi].kind)) uw = w->velocity;
    Vec3 n = (1.0 / mesh.face_areas[f]) * mesh.face_area_vectors[f];
    Vec3 u = velocity[mesh.owner[f]] - uw;
    return norm(u - dot(u, n) * n);
}

// Finds the viscosity for which the simple gradient us / yp reproduces the wall shear stress
// density * ut². An empty result means that wall functions don't apply, and the caller then uses
// the fluid's own viscosity.
std::optional<double> FvSolver::wall_viscosity(std::uint64_t f) const {
    if (!settings.wall_functions || !sst_on() || wall_friction_velocity.empty()) return std::nullopt;
    const std::uint64_t i = f - mesh.n_internal;
    double ut = wall_friction_velocity[i], yp = wall_normal_distance[i];
    double us = wall_slip_speed(f);
    // Without slip or friction the formula has no meaning, and us = 0 would divide by zero.
    if (ut <= 0 || us <= 0) return viscosity;
    // With density 1, ut = 0.05, yp = 0.01 and us = 1 this gives 2.5e-5. The lower bound keeps the
    // wall from becoming less viscous than the fluid itself.
    return max_num(density * ut * ut * yp / us, viscosity);
}

std::vector<double> FvSolver::face_viscosity() const {
    std::vector<double> out;
    face_viscosity(out);
    return out;
}

// Fills a caller's buffer, which can be reused between calls to save allocations. Each range
// writes just its own internal faces, so ranges don't depend on one another; the boundary faces
// follow separately.
void FvSolver::face_viscosity(std::vector<double>& out) const {
    out.resize(mesh.n_faces());
    for_range(mesh.n_internal, [&](std::size_t f0, std::size_t f1) {
        for (std::size_t f = f0; f < f1; ++f) out[f] = internal_face_viscosity(f);
    });
    boundary_face_viscosity(out.data());
}

// Writes at full face numbers, not boundary offsets, so out must have room for mesh.n_faces()
// values. Entries of internal faces are left alone.
void FvSolver::boundary_face_viscosity(double* out) const {
    const auto& mut = eddy_viscosity;
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        const bool wall = bcs[i].is_wall();
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            if (wall) {
                auto v = wall_viscosity(f);
                // The eddy viscosity of the cell is not added at a wall; turbulence enters there
                // only through the wall function. Other patches take the owner cell's eddy
                // viscosity unchanged.
                out[f] = v ? *v : viscosity;
            } else {
                out[f] = viscosity + mut[mesh.owner[f]];
            }
        }
    }
}

}  // namespace qor_fv::solver
