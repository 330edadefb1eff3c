#include "qor_mech/solid/plain_assembly.hpp"

namespace qor_mech::solid {

std::vector<std::size_t> assemble_plain_stiffness(const PlainAssemblyInput& in, qor_linalg::CsrMatrix& k,
                                                  std::vector<double>& r, std::vector<PlainCellWork>& work) {
    const qor_mesh::Mesh& mesh = in.mesh;
    const unsigned d = in.d;
    const auto& fixed = in.fixed;
    double* values = k.values.data();
    const std::size_t* row_ptr = k.row_ptr.data();
    // A cell found entry by entry: node blocks of d consecutive entries where
    // no dof is prescribed, else its free rows and columns, the couplings to
    // prescribed values into r.
    auto add_found = [&](const NodePairPositions& ps, const SmallMatrix& ke) {
        const std::size_t n = ps.g.size(), nn = n / d;
        if (ps.all_free) {
            add_free_blocks(values, ps, ke, d);
            return;
        }
        for (std::size_t a = 0; a < n; ++a) {
            const std::size_t i = ps.g[a];
            if (fixed[i]) continue;
            const double* ka = ke.row(a);
            double* row = values + ps.row[a];
            const std::uint32_t* pair = ps.pair.data() + (a / d) * nn;
            for (std::size_t b = 0; b < n; ++b) {
                const std::uint32_t q = ps.rank[b];
                if (q != CellPositions::kFixedColumn)
                    row[pair[b / d] + q] += ka[b];
                else
                    r[i] -= *fixed[ps.g[b]] * ka[b];
            }
        }
    };
    // Cells with a prescribed dof, marked by the worker that adds them.
    std::vector<char> touches(mesh.cells.size(), 0);
    // The node-pair offsets of the cells without prescribed dofs, found node by node
    // (each row walked once, not once for every cell at the node).
    const bool by_pairs = d == 2 || d == 3;
    const CellPairPositions free_pairs = by_pairs ? CellPairPositions(mesh, d, k, in.is_fixed_dof)
                                                  : CellPairPositions();
    auto compute_add = [&](std::size_t c, PlainCellWork& w) {
        const bool blocks = by_pairs && free_pairs.all_free(c);
        if (!blocks) w.pos.find(mesh, c, d, k, in.is_fixed_dof);
        // The columns find walks for the next cell (a tile's cells are
        // mostly consecutive), fetched while this one is computed.
        if (c + 1 < mesh.cells.size() && !(by_pairs && free_pairs.all_free(c + 1)))
            prefetch_cell_rows(mesh, c + 1, d, k);
        touches[c] = blocks || w.pos.all_free ? 0 : 1;
        const std::uint32_t* pairs = blocks ? free_pairs.of(c) : nullptr;
        if (blocks) {
            if (d == 3)
                prefetch_free_cell<3>(values, row_ptr, mesh.cells[c], pairs);
            else
                prefetch_free_cell<2>(values, row_ptr, mesh.cells[c], pairs);
        }
        w.xs.clear();
        for (auto node : mesh.cells[c]) w.xs.push_back(mesh.nodes[node]);
        if (in.condensed)
            condensed_into(mesh.cell_type, w.xs, d, in.dm, in.strain_size, in.t, w.condensed, w.k, nullptr);
        else
            stiffness_into(mesh.cell_type, w.xs, d, in.dm, in.strain_size, in.t, w.kernel, w.k);
        if (!blocks)
            add_found(w.pos, w.k);
        else if (d == 3)
            add_free_cell<3>(values, row_ptr, mesh.cells[c], pairs, w.k);
        else
            add_free_cell<2>(values, row_ptr, mesh.cells[c], pairs, w.k);
    };
    if (tiles_suit(in.tiles))
        add_ready_tiles(in.tiles, mesh.cells.size(), work, compute_add);
    else
        add_cells(CellColouring::of(mesh), mesh.cells.size(), work, compute_add);
    std::vector<std::size_t> touching;
    for (std::size_t c = 0; c < mesh.cells.size(); ++c)
        if (touches[c]) touching.push_back(c);
    return touching;
}

}  // namespace qor_mech::solid
