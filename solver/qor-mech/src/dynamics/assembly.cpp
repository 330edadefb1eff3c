#include "qor_mech/dynamics/assembly.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/small_matrix.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "qor_mech/solid/internal_modes.hpp"
#include "solid/mass.hpp"

#include <algorithm>

namespace qor_mech::dynamics {

std::vector<std::size_t> gdofs(const qor_mesh::Mesh& mesh, std::size_t cell) {
    std::vector<std::size_t> out;
    const unsigned d = mesh.dim;
    out.reserve(mesh.cells[cell].size() * d);
    for (auto n : mesh.cells[cell])
        for (unsigned c = 0; c < d; ++c) out.push_back(static_cast<std::size_t>(n) * d + c);
    return out;
}

std::vector<Vec3> coords(const qor_mesh::Mesh& mesh, std::size_t cell) { return cell_coords(mesh, cell); }

namespace {

// Rows of the parts of the row loops over a whole matrix.
constexpr std::size_t kRowBlock = 16384;

// f(r0, r1) over parts of [0, rows) on the workers; each row is handled alone.
template <class F>
void for_row_blocks(std::size_t rows, F&& f) {
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(qor_linalg::par::n_threads(),
                                                                             rows / kRowBlock));
    const auto rs = qor_linalg::par::ranges(rows, parts);
    qor_linalg::par::run_workers(rs.size(), [&](std::size_t j) { f(rs[j].first, rs[j].second); },
                                 "a scoped thread panicked");
}

// The loop of assemble, the element matrix written by element(cell, work, k)
// into a SmallMatrix with the calling worker's workspace.
template <class Work, class Element>
qor_linalg::CsrMatrix assemble_with(const ElasticityProblem& problem, bool unit_diagonal, std::vector<Work>& work,
                                    Element&& element) {
    const auto& mesh = problem.mesh();
    const auto& fixed = problem.fixed;
    std::vector<char> is_fixed(fixed.size());
    for (std::size_t d = 0; d < fixed.size(); ++d) is_fixed[d] = fixed[d].has_value() ? 1 : 0;
    qor_linalg::CsrMatrix a =
        dof_pattern(mesh, mesh.dim, [&is_fixed](std::size_t d) { return is_fixed.at(d) != 0; }, unit_diagonal);
    CellPositions::check(a, is_fixed);
    // Each cell's positions by node pairs (the matrix is a dof_pattern one): n x n
    // offsets found per cell instead of (n d)^2 positions; every entry gets the same
    // terms in the same order as by positions.
    struct CellValue {
        SmallMatrix k;
        NodePairPositions pos;
    };
    const unsigned d = mesh.dim;
    double* values = a.values.data();
    assemble_cells<CellValue>(
        CellColouring::of(mesh), mesh.cells.size(), work,
        [&](std::size_t c, Work& w, CellValue& v) {
            const std::size_t n = mesh.cells[c].size() * d;
            element(c, w, v.k);
            QOR_CHECK(v.k.rows() == n, "element matrix has one row per cell dof");
            QOR_CHECK(v.k.cols() == n, "element matrix has one column per cell dof");
            v.pos.find(mesh, c, d, a, is_fixed);
        },
        [&](std::size_t, CellValue& v) {
            const NodePairPositions& ps = v.pos;
            const std::size_t n = ps.g.size(), nn = n / d;
            for (std::size_t i = 0; i < n; ++i) {
                if (ps.row[i] == CellPositions::kFixedRow) continue;
                double* row = values + ps.row[i];
                const std::uint32_t* pair = ps.pair.data() + (i / d) * nn;
                const double* ki = v.k.row(i);
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t q = ps.rank[j];
                    if (q != CellPositions::kFixedColumn) row[pair[j / d] + q] += ki[j];
                }
            }
        },
        [](std::size_t, CellValue&) {});
    if (unit_diagonal)
        for (std::size_t d = 0; d < fixed.size(); ++d)
            if (is_fixed[d]) a.values[*a.find(d, d)] += 1.0;
    return a;
}

}  // namespace

qor_linalg::CsrMatrix assemble(const ElasticityProblem& problem, bool unit_diagonal, const ElementMatrix& element) {
    std::vector<char> work(qor_linalg::par::n_threads());
    return assemble_with(problem, unit_diagonal, work, [&](std::size_t c, char&, SmallMatrix& k) {
        const Matrix m = element(c);
        const std::size_t rows = m.size(), cols = rows == 0 ? 0 : m[0].size();
        for (const auto& row : m) QOR_CHECK(row.size() == cols, "element matrix has one column per cell dof");
        k.reshape(rows, cols);
        for (std::size_t i = 0; i < rows; ++i) std::copy_n(m[i].begin(), cols, k.row(i));
    });
}

Matrix element_stiffness(const ElasticityProblem& problem, std::size_t cell, const Matrix& d, double t) {
    const auto& mesh = problem.mesh();
    const auto xs = coords(mesh, cell);
    return solid::stiffness_with_loads(mesh.cell_type, xs, mesh.dim, d, d.size(), t, problem.incompatible_modes,
                                       problem.bubble)
        .stiffness;
}

namespace {

// The workspace kernels of element_stiffness for a cell without loads or a
// bubble (the same numbers bit for bit): each worker keeps its rule,
// derivatives and buffers from cell to cell, and the modes' coupling of a
// condensed cell is not formed.
struct StiffnessWork {
    solid::KernelWork plain;
    solid::CondensedWork condensed;
    std::vector<Vec3> xs;
};

void kernel_stiffness(const qor_mesh::Mesh& mesh, std::size_t c, const Matrix& d, double t, bool condensed,
                      StiffnessWork& w, SmallMatrix& k) {
    w.xs.clear();
    for (auto node : mesh.cells[c]) w.xs.push_back(mesh.nodes[node]);
    if (condensed)
        solid::condensed_into(mesh.cell_type, w.xs, mesh.dim, d, d.size(), t, w.condensed, k, nullptr);
    else
        solid::stiffness_into(mesh.cell_type, w.xs, mesh.dim, d, d.size(), t, w.plain, k);
}

}  // namespace

qor_linalg::CsrMatrix stiffness(const ElasticityProblem& problem) {
    const Matrix d = problem.d_matrix();
    const double t = problem.thickness_factor();
    const auto& mesh = problem.mesh();
    if (solid::bubble_active(mesh.cell_type, problem.bubble))
        return assemble(problem, true, [&](std::size_t c) { return element_stiffness(problem, c, d, t); });
    const bool condensed = solid::incompatible_modes_active(mesh.cell_type, problem.incompatible_modes);
    std::vector<StiffnessWork> work(qor_linalg::par::n_threads());
    return assemble_with(problem, true, work, [&](std::size_t c, StiffnessWork& w, SmallMatrix& k) {
        kernel_stiffness(mesh, c, d, t, condensed, w, k);
    });
}

qor_linalg::CsrMatrix mass(const ElasticityProblem& problem, double density, bool unit_diagonal) {
    const double t = problem.thickness_factor();
    const auto& mesh = problem.mesh();
    const auto& fixed = problem.fixed;
    const unsigned d = mesh.dim;
    std::vector<char> is_fixed(fixed.size());
    for (std::size_t j = 0; j < fixed.size(); ++j) is_fixed[j] = fixed[j].has_value() ? 1 : 0;
    qor_linalg::CsrMatrix a = dof_pattern(mesh, d, is_fixed, unit_diagonal);
    CellPositions::check(a, is_fixed);
    struct Work {
        solid::MassWork mass;
        std::vector<Vec3> xs;
    };
    struct CellValue {
        SmallMatrix m;
        NodePairPositions pos;
    };
    std::vector<Work> work(qor_linalg::par::n_threads());
    double* values = a.values.data();
    // The element mass couples each component with itself only: its other
    // entries are zeros, which would leave every sum as it is, and are not
    // added (the same bits as adding the whole matrix).
    assemble_cells<CellValue>(
        CellColouring::of(mesh), mesh.cells.size(), work,
        [&](std::size_t c, Work& w, CellValue& v) {
            w.xs.clear();
            for (auto node : mesh.cells[c]) w.xs.push_back(mesh.nodes[node]);
            solid::mass_into(mesh.cell_type, w.xs, d, density, t, w.mass, v.m);
            v.pos.find(mesh, c, d, a, is_fixed);
        },
        [&](std::size_t, CellValue& v) {
            const NodePairPositions& ps = v.pos;
            const std::size_t nn = ps.g.size() / d;
            for (std::size_t na = 0; na < nn; ++na)
                for (unsigned p = 0; p < d; ++p) {
                    const std::size_t i = na * d + p;
                    if (ps.row[i] == CellPositions::kFixedRow) continue;
                    double* row = values + ps.row[i];
                    const std::uint32_t* pair = ps.pair.data() + na * nn;
                    const double* mi = v.m.row(i);
                    for (std::size_t nb = 0; nb < nn; ++nb) {
                        const std::uint32_t q = ps.rank[nb * d + p];
                        if (q != CellPositions::kFixedColumn) row[pair[nb] + q] += mi[nb * d + p];
                    }
                }
        },
        [](std::size_t, CellValue&) {});
    if (unit_diagonal)
        for (std::size_t j = 0; j < fixed.size(); ++j)
            if (is_fixed[j]) a.values[*a.find(j, j)] += 1.0;
    return a;
}

qor_linalg::CsrMatrix stiffness_and_mass(const ElasticityProblem& problem, double ck, double cm, double density) {
    const Matrix d = problem.d_matrix();
    const double t = problem.thickness_factor();
    const auto& mesh = problem.mesh();
    const bool general = solid::bubble_active(mesh.cell_type, problem.bubble);
    const bool condensed = solid::incompatible_modes_active(mesh.cell_type, problem.incompatible_modes);
    struct Work {
        StiffnessWork stiffness;
        solid::MassWork mass;
        SmallMatrix m;
    };
    std::vector<Work> work(qor_linalg::par::n_threads());
    return assemble_with(problem, true, work, [&](std::size_t c, Work& w, SmallMatrix& k) {
        if (general) {
            const Matrix ke = element_stiffness(problem, c, d, t);
            const std::size_t n = ke.size();
            k.reshape(n, n);
            for (std::size_t i = 0; i < n; ++i) std::copy_n(ke[i].begin(), n, k.row(i));
            w.stiffness.xs = coords(mesh, c);
        } else {
            kernel_stiffness(mesh, c, d, t, condensed, w.stiffness, k);
        }
        solid::mass_into(mesh.cell_type, w.stiffness.xs, mesh.dim, density, t, w.mass, w.m);
        QOR_CHECK(w.m.rows() == k.rows(), "element mass and stiffness have the same dofs");
        const std::size_t n = k.rows() * k.cols();
        double* kv = k.data();
        const double* mv = w.m.data();
        for (std::size_t i = 0; i < n; ++i) kv[i] = ck * kv[i] + cm * mv[i];
    });
}

namespace {

// Mass row i (node i / D, component i % D) from the node-pair values of its node
// (`values`, at the offsets of the node's stiffness row): the columns of component
// i % D of stiffness row i, each with the value at its node's first column, without
// the exact zeros off the diagonal. Writes them when cols is given; returns their count.
template <unsigned D>
std::size_t mass_row(const qor_linalg::CsrMatrix& k, const double* values, std::size_t i, qor_linalg::ColIndex* cols,
                     double* out) {
    const std::size_t row = k.row_ptr[i], end = k.row_ptr[i + 1];
    const std::size_t p = i % D;
    std::size_t count = 0, node = SIZE_MAX, first = 0;
    for (std::size_t e = row; e < end; ++e) {
        const std::size_t col = k.col_idx[e], at = col / D;
        if (at != node) {
            node = at;
            first = e - row;
        }
        if (col - at * D != p) continue;
        const double v = values[first];
        if (v == 0.0 && col != i) continue;
        if (cols) {
            cols[count] = k.col_idx[e];
            out[count] = v;
        }
        ++count;
    }
    return count;
}

}  // namespace

StiffnessAndMass stiffness_and_compact_mass(const ElasticityProblem& problem, double density) {
    const Matrix dm = problem.d_matrix();
    const double t = problem.thickness_factor();
    const auto& mesh = problem.mesh();
    const auto& fixed = problem.fixed;
    const bool general = solid::bubble_active(mesh.cell_type, problem.bubble);
    const bool condensed = solid::incompatible_modes_active(mesh.cell_type, problem.incompatible_modes);
    const unsigned d = mesh.dim;
    std::vector<char> is_fixed(fixed.size());
    for (std::size_t j = 0; j < fixed.size(); ++j) is_fixed[j] = fixed[j].has_value() ? 1 : 0;
    StiffnessAndMass out;
    qor_linalg::CsrMatrix& a = out.k;
    a = dof_pattern(mesh, d, is_fixed, true);
    CellPositions::check(a, is_fixed);
    // The element mass is the same for every component (a node-pair value times the
    // identity), so it is added once per node pair, at the pair's first column in a
    // copy of each node's first free row of the stiffness's pattern (every free row
    // of a node has the same columns), then written into the mass's own rows: each
    // entry gets the terms the separate assembly gives it, in the same order.
    const std::size_t n_nodes = mesh.nodes.size();
    std::vector<std::size_t> node_ptr(n_nodes + 1, 0);
    for (std::size_t node = 0; node < n_nodes; ++node) {
        std::size_t len = 0;
        for (unsigned p = 0; p < d; ++p) {
            const std::size_t r = node * d + p;
            if (!is_fixed[r]) {
                len = a.row_ptr[r + 1] - a.row_ptr[r];
                break;
            }
        }
        node_ptr[node + 1] = node_ptr[node] + len;
    }
    std::vector<double> mv;
    qor_linalg::par::fresh_array(mv, node_ptr[n_nodes]);
    struct Work {
        StiffnessWork stiffness;
        solid::MassWork mass;
        SmallMatrix k, m;
        NodePairPositions pos;
    };
    std::vector<Work> work(qor_linalg::par::n_threads());
    double* kvalues = a.values.data();
    double* mvalues = mv.data();
    const std::size_t* row_ptr = a.row_ptr.data();
    // Each cell computed where it is added, in the groups of the separate assemblies
    // (so each entry gets the same terms in the same order): its positions found, the
    // rows of the next one fetched meanwhile, then its mass (first, as the separate
    // assemblies ran: the first failing kernel speaks) and stiffness, both added; the
    // mass couples each component with itself only.
    // The node-pair offsets of the cells without prescribed dofs, found node by node (each
    // row walked once, not once for every cell at the node); the others by their rows.
    const CellPairPositions free_pairs(mesh, d, a, is_fixed);
    const bool by_pairs = d == 2 || d == 3;
    auto compute_add = [&](std::size_t c, Work& w) {
        NodePairPositions& ps = w.pos;
        const bool free = by_pairs && free_pairs.all_free(c);
        if (!free) ps.find(mesh, c, d, a, is_fixed);
        if (c + 1 < mesh.cells.size() && !(by_pairs && free_pairs.all_free(c + 1)))
            prefetch_cell_rows(mesh, c + 1, d, a);
        const std::uint32_t* pairs = free ? free_pairs.of(c) : ps.pair.data();
        const std::size_t n = mesh.cells[c].size() * d, nn = n / d;
        // a free cell's entries fetched while its matrices are computed
        if (free && d == 3)
            prefetch_free_cell<3>(kvalues, row_ptr, mesh.cells[c], pairs);
        else if (free)
            prefetch_free_cell<2>(kvalues, row_ptr, mesh.cells[c], pairs);
        if (free)
            for (std::size_t na = 0; na < nn; ++na) {
                const double* mrow = mvalues + node_ptr[mesh.cells[c][na]];
                for (std::size_t nb = 0; nb < nn; ++nb) __builtin_prefetch(mrow + pairs[na * nn + nb], 1, 3);
            }
        w.stiffness.xs.clear();
        for (auto node : mesh.cells[c]) w.stiffness.xs.push_back(mesh.nodes[node]);
        solid::mass_into(mesh.cell_type, w.stiffness.xs, d, density, t, w.mass, w.m);
        if (general) {
            const Matrix ke = element_stiffness(problem, c, dm, t);
            QOR_CHECK(ke.size() == n, "element matrix has one row per cell dof");
            w.k.reshape(n, n);
            for (std::size_t i = 0; i < n; ++i) {
                QOR_CHECK(ke[i].size() == n, "element matrix has one column per cell dof");
                std::copy_n(ke[i].begin(), n, w.k.row(i));
            }
        } else {
            kernel_stiffness(mesh, c, dm, t, condensed, w.stiffness, w.k);
        }
        QOR_CHECK(w.k.rows() == n && w.k.cols() == n, "element matrix has one row and one column per cell dof");
        QOR_CHECK(w.m.rows() == n, "element mass and stiffness have the same dofs");
        if (free && d == 3) {
            add_free_cell<3>(kvalues, row_ptr, mesh.cells[c], pairs, w.k);
        } else if (free) {
            add_free_cell<2>(kvalues, row_ptr, mesh.cells[c], pairs, w.k);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (ps.row[i] == CellPositions::kFixedRow) continue;
                double* krow = kvalues + ps.row[i];
                const std::uint32_t* pair = ps.pair.data() + (i / d) * nn;
                const double* ki = w.k.row(i);
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t q = ps.rank[j];
                    if (q != CellPositions::kFixedColumn) krow[pair[j / d] + q] += ki[j];
                }
            }
        }
        const auto& nodes = mesh.cells[c];
        if (free) {
            for (std::size_t na = 0; na < nn; ++na) {
                double* mrow = mvalues + node_ptr[nodes[na]];
                const std::uint32_t* pair = pairs + na * nn;
                const double* mi = w.m.row(na * d);
                for (std::size_t nb = 0; nb < nn; ++nb) mrow[pair[nb]] += mi[nb * d];
            }
            return;
        }
        // a node without free rows has no mass rows, one without free columns no mass columns
        auto has_free = [&](std::size_t node) {
            for (unsigned p = 0; p < d; ++p)
                if (!is_fixed[std::size_t{node} * d + p]) return true;
            return false;
        };
        for (std::size_t na = 0; na < nn; ++na) {
            if (!has_free(nodes[na])) continue;
            double* mrow = mvalues + node_ptr[nodes[na]];
            const std::uint32_t* pair = ps.pair.data() + na * nn;
            const double* mi = w.m.row(na * d);
            for (std::size_t nb = 0; nb < nn; ++nb)
                if (has_free(nodes[nb])) mrow[pair[nb]] += mi[nb * d];
        }
    };
    add_cells(CellColouring::of(mesh), mesh.cells.size(), work, compute_add);
    for (std::size_t j = 0; j < fixed.size(); ++j)
        if (is_fixed[j]) a.values[*a.find(j, j)] += 1.0;
    // The mass's own arrays: free rows without their stored zeros off the diagonal.
    qor_linalg::CsrMatrix& m = out.m;
    m.nrows = a.nrows;
    m.ncols = a.ncols;
    m.row_ptr.assign(a.nrows + 1, 0);
    auto rows = [&]<unsigned D>() {
        for_row_blocks(a.nrows, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t i = r0; i < r1; ++i)
                m.row_ptr[i + 1] = is_fixed[i] ? 0 : mass_row<D>(a, mv.data() + node_ptr[i / D], i, nullptr, nullptr);
        });
        for (std::size_t i = 0; i < a.nrows; ++i) m.row_ptr[i + 1] += m.row_ptr[i];
        m.col_idx.resize(m.row_ptr[a.nrows]);
        m.values.resize(m.row_ptr[a.nrows]);
        for_row_blocks(a.nrows, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t i = r0; i < r1; ++i)
                if (!is_fixed[i])
                    mass_row<D>(a, mv.data() + node_ptr[i / D], i, m.col_idx.data() + m.row_ptr[i],
                                m.values.data() + m.row_ptr[i]);
        });
    };
    if (d == 3)
        rows.template operator()<3>();
    else if (d == 2)
        rows.template operator()<2>();
    else
        rows.template operator()<1>();
    return out;
}

}  // namespace qor_mech::dynamics
