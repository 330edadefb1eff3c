// The stiffness assembly of a static solve whose cells carry no loads and no
// bubble (the plain kernels), into the values of a dof_pattern matrix.
//
// Each cell's matrix is computed by the workspace kernel (stiffness_into, or
// condensed_into where the incompatible modes are active: their coupling is
// not kept, the amplitudes are recovered after the solve) and added by the
// worker that computed it: by tiles of nearby cells where the tiles suit
// (a tile starts once the tiles before it on its nodes are added), else by
// groups of cells that share no node. One assembly of the pattern keeps no
// positions for another: the node-pair offsets of the cells without
// prescribed dofs are found node by node at the start (each row walked once),
// the positions of the others where each is computed, and their couplings to
// the prescribed values subtracted from the right side. Every entry gets its
// cells' contributions in one order, so the bits are the same at any worker
// count.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/small_matrix.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "qor_mesh/mesh.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qor_mech::solid {

// What one worker keeps from cell to cell (a line of its own: the workers
// write into it side by side).
struct alignas(64) PlainCellWork {
    KernelWork kernel;
    CondensedWork condensed;
    std::vector<Vec3> xs;
    SmallMatrix k;          // the cell being added
    NodePairPositions pos;  // its positions, where it has a prescribed dof
};

// What the assembly is given: the mesh (dim 2 or 3, d dofs a node), the
// material matrix dm with its strain size, the thickness factor t, whether
// the incompatible modes are condensed, the prescribed values (fixed, one a
// dof) and their flags (is_fixed_dof, 1 where prescribed), and the tiles of
// the mesh. Not owned: each must outlive the call.
struct PlainAssemblyInput {
    const qor_mesh::Mesh& mesh;
    unsigned d;
    const Matrix& dm;
    std::size_t strain_size;
    double t;
    bool condensed;
    const std::vector<std::optional<double>>& fixed;
    const std::vector<char>& is_fixed_dof;
    const TileColouring& tiles;
};

// Adds the matrix ke of a cell at the positions ps, none of whose dofs is
// prescribed, into values: node blocks of d (2 or 3) consecutive entries.
inline void add_free_blocks(double* values, const NodePairPositions& ps, const SmallMatrix& ke, unsigned d) {
    const std::size_t nn = ps.g.size() / d;
    auto add = [&]<unsigned D>() {
        for (std::size_t na = 0; na < nn; ++na) {
            const std::uint32_t* pair = ps.pair.data() + na * nn;
            for (unsigned p = 0; p < D; ++p) {
                const std::size_t a = na * D + p;
                const double* ka = ke.row(a);
                double* row = values + ps.row[a];
                for (std::size_t b = 0; b < nn; ++b)
                    for (unsigned q = 0; q < D; ++q) row[pair[b] + q] += ka[b * D + q];
            }
        }
    };
    if (d == 3)
        add.template operator()<3>();
    else
        add.template operator()<2>();
}

// Adds every cell's stiffness into k's values (zero or not: they are added
// to) and the couplings to prescribed values into r (one entry a dof), with
// as many workers as `work` has workspaces. Returns the cells with a
// prescribed dof, in cell order.
std::vector<std::size_t> assemble_plain_stiffness(const PlainAssemblyInput& in, qor_linalg::CsrMatrix& k,
                                                  std::vector<double>& r, std::vector<PlainCellWork>& work);

}  // namespace qor_mech::solid
