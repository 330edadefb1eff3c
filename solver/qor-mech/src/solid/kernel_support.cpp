/*
 * Gives the element kernels an input check, the spreading of a nodal matrix over the dof
 * components, and one process-wide switch for their AVX2 builds. The switch starts at what the
 * processor supports and can be turned off, but can never be turned on where support is missing.
 */
#include "kernel_support.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/solid/element_stiffness.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace qor_mech::solid {

void check_cell_nodes(std::string_view who, qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim) {
    QOR_CHECK(dim == 2 || dim == 3, std::string(who) + ": dim " + std::to_string(dim) + " is not 2 or 3");
    QOR_CHECK(nodes.size() == qor_mesh::nodes_per_cell(type),
              std::string(who) + ": " + std::to_string(nodes.size()) + " node coordinates for a " +
                  std::string(qor_mesh::name(type)));
}

Matrix expand_nodal(const std::vector<double>& m, std::size_t nn, unsigned dim) {
    const std::size_t n_dof = nn * dim;
    Matrix out = zero_matrix(n_dof, n_dof);
    for (std::size_t a = 0; a < nn; ++a)
        for (std::size_t b = 0; b < nn; ++b)
            for (unsigned c = 0; c < dim; ++c) out[a * dim + c][b * dim + c] = m[a * nn + b];
    return out;
}

namespace {

#if defined(__x86_64__)
bool have_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();  // this may run before the run-time library's own initialisation
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return yes;
}
#else
bool have_avx2() { return false; }
#endif

std::atomic<bool> avx2_switch{have_avx2()};

}  // namespace

// Relaxed order is enough: the flag stands alone and publishes no other data.
bool avx2_on() { return avx2_switch.load(std::memory_order_relaxed); }

// An empty argument only queries. The value returned is the state in force, so a request for true
// comes back false where AVX2 or FMA is missing.
bool hex8_avx2(std::optional<bool> on) {
    if (on) avx2_switch.store(*on && have_avx2());
    return avx2_switch.load();
}

}  // namespace qor_mech::solid
