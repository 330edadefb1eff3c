/*
 * Builds structured meshes of a rectangle or a cuboid and recognises such grids again from their
 * connectivity. Both builders check their arguments, count the nodes, refuse a grid too large for
 * memory, and only then fill nodes, cells and named boundary facets. Nodes are numbered with x
 * running fastest, then y, then z, and all cells and facets compute their indices from that rule
 * instead of searching. grid_nodes() tests for the same numbering and cell order, so a change to
 * either in the builders has to be made there too.
 */
#include "qor_mesh/structured.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/memory.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace qor_mesh {

namespace {

using u64 = std::uint64_t;

// Node count of a grid; a count beyond 64 bits throws std::length_error (as
// reserving more than a vector can hold does), never wraps around.
u64 grid_size(std::initializer_list<u64> points) {
    u64 n = 1;
    for (u64 p : points)
        if (__builtin_mul_overflow(n, p, &n)) throw std::length_error("structured grid too large");
    return n;
}

// Bytes of n node lists of k entries each: the vector itself and its block
// on the heap (glibc: 8 bytes of header, 16-byte steps, 32 at least).
double lists_bytes(double n, u64 k) {
    // For k = 4 the block is 8 * 4 + 8 = 40 bytes, rounded up to 48; for k = 2 it is 24 bytes,
    // which becomes the minimum of 32.
    const double block = std::max<double>(32.0, std::ceil((8.0 * static_cast<double>(k) + 8.0) / 16.0) * 16.0);
    return n * (static_cast<double>(sizeof(NodeList)) + block);
}

// A grid whose nodes, cells and boundary facets alone would not fit in the
// memory the process may still take is refused before anything is built:
// building it would take the memory page by page until the system stops the
// process. The refusal is the allocator's (std::bad_alloc), as for a grid
// whose first array cannot be had.
void ensure_room(double nodes, double cells, u64 cell_nodes, double facets, u64 facet_nodes) {
    // The sum is taken in double, so huge counts give a huge need instead of wrapping round to a
    // small one that would pass.
    const double need = nodes * static_cast<double>(sizeof(Point)) + lists_bytes(cells, cell_nodes) +
                        lists_bytes(facets, facet_nodes);
    if (need > static_cast<double>(qor_linalg::available_memory())) throw std::bad_alloc();
}

double grid_coord(u64 i, double length, u64 steps) {
    const double x = static_cast<double>(i) * length / static_cast<double>(steps);
    // With i = 2, length = 1e308 and steps = 2 the product is infinite, and the scaled form below
    // returns 1e308. A length that is itself infinite or NaN stays non-finite on both paths.
    if (std::isfinite(x)) return x;
    // i * length passed the largest double (a side near 1e308): the same quotient with the
    // length scaled by a power of two, which rounds alike.
    return std::ldexp(static_cast<double>(i) * std::ldexp(length, -64) / static_cast<double>(steps), 64);
}

}  // namespace

Mesh rectangle(double lx, double ly, unsigned nx, unsigned ny, CellType type) {
    // Zero steps would make grid_coord() divide by zero. Past this check W and H are at least 2.
    if (!(nx > 0 && ny > 0)) throw qor::InternalError("assertion failed: nx > 0 && ny > 0");
    bool quadratic;
    CellType facet;
    switch (type) {
        case CellType::Tri3:
        case CellType::Quad4: quadratic = false, facet = CellType::Line2; break;
        case CellType::Tri6:
        case CellType::Quad9: quadratic = true, facet = CellType::Line3; break;
        default:
            throw qor::InternalError("rectangle(): unsupported cell type " + std::string(name(type)));
    }
    // Grid steps per cell side: quadratic cells take two, so their corners sit on even grid
    // positions and the extra nodes in between. Quad9 with nx = 3 and ny = 2 gives W = 7, H = 5
    // and 35 nodes. The 64-bit type also keeps g * nx from wrapping at 32 bits.
    const u64 g = quadratic ? 2 : 1;
    const u64 W = g * nx + 1, H = g * ny + 1;
    const bool tri = type == CellType::Tri3 || type == CellType::Tri6;
    const u64 n_nodes = grid_size({W, H});
    ensure_room(static_cast<double>(n_nodes),
                (tri ? 2.0 : 1.0) * static_cast<double>(nx) * static_cast<double>(ny), nodes_per_cell(type),
                2.0 * (static_cast<double>(nx) + static_cast<double>(ny)), quadratic ? 3 : 2);

    Mesh mesh;
    mesh.dim = 2;
    mesh.cell_type = type;
    mesh.nodes.reserve(n_nodes);
    // Rows are the outer loop, which gives node (i, j) the index i + j * W that cells and edges
    // rely on below.
    for (u64 j = 0; j < H; ++j) {
        qor::poll_interrupt();
        for (u64 i = 0; i < W; ++i)
            mesh.nodes.push_back({grid_coord(i, lx, g * nx), grid_coord(j, ly, g * ny), 0.0});
    }

    for (u64 r = 0; r < ny; ++r) {
        qor::poll_interrupt();
        for (u64 c = 0; c < nx; ++c) {
            // Lower left corner of the cell. For Quad9 with W = 7, r = 1 and c = 2 it is 2 * 1 * 7
            // + 2 * 2 = 18, the node at i = 4, j = 2.
            const u64 n = g * r * W + g * c;
            switch (type) {
                case CellType::Quad4: mesh.cells.push_back({n, n + 1, n + W + 1, n + W}); break;
                case CellType::Tri3:
                    // Both triangles hold the diagonal from n to n + W + 1, so they meet without a
                    // gap and run the same way round.
                    mesh.cells.push_back({n, n + 1, n + W + 1});
                    mesh.cells.push_back({n, n + W + 1, n + W});
                    break;
                case CellType::Quad9:
                    // Corners first, then the middles of the bottom, right, top and left sides,
                    // then the centre.
                    mesh.cells.push_back({n, n + 2, n + 2 * W + 2, n + 2 * W, n + 1, n + W + 2,
                                          n + 2 * W + 1, n + W, n + W + 1});
                    break;
                default:  // Tri6
                    // Each middle node follows the side it halves: 0-1, 1-2, 2-0. The centre n + W
                    // + 1 lies on the diagonal and is shared by both triangles.
                    mesh.cells.push_back({n, n + 2, n + 2 * W + 2, n + 1, n + W + 2, n + W + 1});
                    mesh.cells.push_back({n, n + 2 * W + 2, n + 2 * W, n + W + 1, n + 2 * W + 1, n + W});
                    break;
            }
        }
    }

    // Takes two corners in grid positions and returns their node indices, with the middle node
    // last for quadratic cells. The halving is exact because quadratic corners have even
    // coordinates: (0, 0) to (2, 0) gives {0, 2, 1}.
    auto edge = [&](u64 i0, u64 j0, u64 i1, u64 j1) {
        NodeList f{i0 + j0 * W, i1 + j1 * W};
        if (quadratic) f.push_back(((j0 + j1) / 2) * W + (i0 + i1) / 2);
        return f;
    };
    FacetSet bottom{{}, facet}, top{{}, facet}, left{{}, facet}, right{{}, facet};
    // Facets run anticlockwise round the rectangle for positive lengths: bottom to the right,
    // right side up, top to the left, left side down. The interior is thus on the left of each
    // edge.
    for (u64 k = 0; k < nx; ++k) {
        bottom.facets.push_back(edge(g * k, 0, g * (k + 1), 0));
        top.facets.push_back(edge(g * (k + 1), g * ny, g * k, g * ny));
    }
    for (u64 k = 0; k < ny; ++k) {
        right.facets.push_back(edge(g * nx, g * k, g * nx, g * (k + 1)));
        left.facets.push_back(edge(0, g * (k + 1), 0, g * k));
    }
    mesh.facet_sets.emplace("bottom", std::move(bottom));
    mesh.facet_sets.emplace("top", std::move(top));
    mesh.facet_sets.emplace("left", std::move(left));
    mesh.facet_sets.emplace("right", std::move(right));
    return mesh;
}

// Moves the nodes in place with a tanh profile that keeps both ends fixed and narrows the spacing
// towards them. With grading 2, a node at a quarter of the length moves to about 0.105 of it. The
// sign of the grading has no effect, since it cancels in the quotient. Positions are divided by lx
// and ly, so both must be nonzero and match the mesh. Middle nodes are mapped like the others and
// do not stay halfway between their corners.
void apply_grading(Mesh& mesh, double lx, double ly, double grading) {
    const double g = grading;
    for (Point& p : mesh.nodes) {
        double xi = p[0] / lx, eta = p[1] / ly;
        // At zero the quotient of the two tanh values would be 0 / 0; its limit is the ungraded
        // position.
        if (std::abs(g) < 1e-12) {
            p[0] = xi * lx;
            p[1] = eta * ly;
        } else {
            p[0] = (std::tanh(((xi + xi) - 1.0) * g) / std::tanh(g) + 1.0) * 0.5 * lx;
            p[1] = (std::tanh(((eta + eta) - 1.0) * g) / std::tanh(g) + 1.0) * 0.5 * ly;
        }
    }
}

Mesh rectangle_graded(double lx, double ly, unsigned nx, unsigned ny, CellType type, double grading) {
    Mesh mesh = rectangle(lx, ly, nx, ny, type);
    apply_grading(mesh, lx, ly, grading);
    return mesh;
}

Mesh cuboid(double lx, double ly, double lz, unsigned nx, unsigned ny, unsigned nz, CellType type) {
    if (type != CellType::Tet4 && type != CellType::Tet10 && type != CellType::Hex8)
        throw qor::InternalError("cuboid(): Hex8, Tet4 or Tet10 only");
    if (!(nx > 0 && ny > 0 && nz > 0))
        throw qor::InternalError("assertion failed: nx > 0 && ny > 0 && nz > 0");
    const u64 s = type == CellType::Tet10 ? 2 : 1;
    const u64 NX = s * nx + 1, NY = s * ny + 1, NZ = s * nz + 1;
    // Index of grid position (i, j, k); it holds only because the node loop below runs k, j, i
    // from the outside in.
    auto p = [&](u64 i, u64 j, u64 k) { return i + NX * (j + NY * k); };
    const u64 n_nodes = grid_size({NX, NY, NZ});
    {
        const double x = nx, y = ny, z = nz;
        const double per_square = type == CellType::Hex8 ? 1.0 : 2.0;
        ensure_room(static_cast<double>(n_nodes),
                    (type == CellType::Hex8 ? 1.0 : 6.0) * x * y * z, nodes_per_cell(type),
                    per_square * 2.0 * (x * y + y * z + z * x),
                    type == CellType::Hex8 ? 4 : type == CellType::Tet4 ? 3 : 6);
    }

    Mesh mesh;
    mesh.dim = 3;
    mesh.cell_type = type;
    mesh.nodes.reserve(n_nodes);
    for (u64 k = 0; k < NZ; ++k)
        for (u64 j = 0; j < NY; ++j) {
            qor::poll_interrupt();
            for (u64 i = 0; i < NX; ++i)
                mesh.nodes.push_back(
                    {grid_coord(i, lx, s * nx), grid_coord(j, ly, s * ny), grid_coord(k, lz, s * nz)});
        }

    using G = std::array<u64, 3>;  // grid coordinates
    auto node = [&](const G& a) { return p(a[0], a[1], a[2]); };
    auto mid = [](const G& a, const G& b) { return G{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; };
    // Six times the signed volume of the tetrahedron. It reads coordinates from mesh.nodes, so the
    // nodes must be filled before the first call.
    auto triple = [&](const G& g0, const G& g1, const G& g2, const G& g3) {
        const Point &p0 = mesh.nodes[node(g0)], &p1 = mesh.nodes[node(g1)], &p2 = mesh.nodes[node(g2)],
                    &p3 = mesh.nodes[node(g3)];
        double ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
        double bx = p2[0] - p0[0], by = p2[1] - p0[1], bz = p2[2] - p0[2];
        double cx = p3[0] - p0[0], cy = p3[1] - p0[1], cz = p3[2] - p0[2];
        return ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
    };
    // The six orders in which the three axes can be walked from the lowest corner of a cube to the
    // highest. Each walk gives one tetrahedron, and the six share the cube's main diagonal. Since
    // every cube is cut alike, neighbours agree on the diagonal of their common face.
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

    mesh.cells.reserve(type == CellType::Hex8 ? u64(nx) * ny * nz : 6 * u64(nx) * ny * nz);
    for (u64 l = 0; l < nz; ++l) {
        for (u64 r = 0; r < ny; ++r) {
            qor::poll_interrupt();
            for (u64 c = 0; c < nx; ++c) {
                if (type == CellType::Hex8) {
                    mesh.cells.push_back({p(c, r, l), p(c + 1, r, l), p(c + 1, r + 1, l), p(c, r + 1, l),
                                          p(c, r, l + 1), p(c + 1, r, l + 1), p(c + 1, r + 1, l + 1),
                                          p(c, r + 1, l + 1)});
                    continue;
                }
                const G P0{s * c, s * r, s * l};
                const G P3{s * (c + 1), s * (r + 1), s * (l + 1)};
                for (const auto& order : kOrders) {
                    G P1 = P0;
                    // Two steps along the chosen axes; the third needs no code, as it ends at P3.
                    P1[order[0]] += s;
                    G P2 = P1;
                    P2[order[1]] += s;
                    // Half of the orders give a negative volume. In a unit cube {0, 1, 2} yields
                    // +1, while {1, 0, 2} yields -1 and swapping the two inner corners turns the
                    // sign.
                    if (triple(P0, P1, P2, P3) < 0.0) std::swap(P1, P2);
                    NodeList cell{node(P0), node(P1), node(P2), node(P3)};
                    if (type == CellType::Tet10) {
                        // The edge order 01, 12, 02, 03, 23, 13 is the stored Tet10 order;
                        // write_cell() in the VTK writer exchanges the last two on output.
                        for (const auto& [a, b] : std::initializer_list<std::pair<G, G>>{
                                 {P0, P1}, {P1, P2}, {P0, P2}, {P0, P3}, {P2, P3}, {P1, P3}})
                            cell.push_back(node(mid(a, b)));
                    }
                    mesh.cells.push_back(std::move(cell));
                }
            }
        }
    }

    const CellType facet = type == CellType::Hex8 ? CellType::Quad4
                           : type == CellType::Tet4 ? CellType::Tri3
                                                    : CellType::Tri6;
    // One boundary square, corners in cube steps.
    auto square = [&](FacetSet& set, G q0, G q1, G q2, G q3) {
        // Scaling comes before any call of mid(): for Tet10 it makes the coordinates even, so that
        // halving their sum is exact. The corners are copies, so the caller's values stay as they
        // are.
        for (G* q : {&q0, &q1, &q2, &q3})
            for (u64& v : *q) v *= s;
        switch (facet) {
            case CellType::Quad4: set.facets.push_back({node(q0), node(q1), node(q2), node(q3)}); break;
            case CellType::Tri3:
                // The cut from q0 to q2 joins the lowest and highest corner of the square, as the
                // tetrahedra do, so each triangle is a face of a cell.
                set.facets.push_back({node(q0), node(q1), node(q2)});
                set.facets.push_back({node(q0), node(q2), node(q3)});
                break;
            default:
                set.facets.push_back({node(q0), node(q1), node(q2), node(mid(q0, q1)), node(mid(q1, q2)),
                                      node(mid(q2, q0))});
                set.facets.push_back({node(q0), node(q2), node(q3), node(mid(q0, q2)), node(mid(q2, q3)),
                                      node(mid(q3, q0))});
                break;
        }
    };
    FacetSet left{{}, facet}, right{{}, facet}, bottom{{}, facet}, top{{}, facet}, back{{}, facet},
        front{{}, facet};
    for (u64 l = 0; l < nz; ++l)
        for (u64 r = 0; r < ny; ++r) {
            qor::poll_interrupt();
            // Opposite sides are filled in step, so entry k of one set lies across from entry k of
            // the other. Both use the same corner order.
            for (auto [set, X] : std::initializer_list<std::pair<FacetSet*, u64>>{{&left, 0}, {&right, nx}})
                square(*set, {X, r, l}, {X, r + 1, l}, {X, r + 1, l + 1}, {X, r, l + 1});
        }
    for (u64 l = 0; l < nz; ++l)
        for (u64 c = 0; c < nx; ++c) {
            qor::poll_interrupt();
            for (auto [set, Y] : std::initializer_list<std::pair<FacetSet*, u64>>{{&bottom, 0}, {&top, ny}})
                square(*set, {c, Y, l}, {c + 1, Y, l}, {c + 1, Y, l + 1}, {c, Y, l + 1});
        }
    for (u64 r = 0; r < ny; ++r)
        for (u64 c = 0; c < nx; ++c) {
            qor::poll_interrupt();
            for (auto [set, Z] : std::initializer_list<std::pair<FacetSet*, u64>>{{&back, 0}, {&front, nz}})
                square(*set, {c, r, Z}, {c + 1, r, Z}, {c + 1, r + 1, Z}, {c, r + 1, Z});
        }
    mesh.facet_sets.emplace("left", std::move(left));
    mesh.facet_sets.emplace("right", std::move(right));
    mesh.facet_sets.emplace("bottom", std::move(bottom));
    mesh.facet_sets.emplace("top", std::move(top));
    mesh.facet_sets.emplace("back", std::move(back));
    mesh.facet_sets.emplace("front", std::move(front));
    return mesh;
}

// Returns the node counts per axis when the cells are numbered exactly as rectangle() numbers
// Quad4 or cuboid() numbers Hex8, and nothing otherwise. Coordinates are not read, so a graded
// grid is recognised too.
std::optional<std::array<std::size_t, 3>> grid_nodes(const Mesh& mesh) {
    const bool solid = mesh.dim == 3 && mesh.cell_type == CellType::Hex8;
    const bool flat = mesh.dim == 2 && mesh.cell_type == CellType::Quad4;
    if (!(solid || flat) || mesh.cells.empty()) return std::nullopt;
    const u64 n = mesh.nodes.size();
    const NodeList& first = mesh.cells.front();
    if (first.size() != (solid ? 8u : 4u) || first[0] != 0 || first[1] != 1) return std::nullopt;
    // The first cell reveals the grid: its fourth node starts the second row, its fifth the second
    // layer. A Hex8 box of 2 x 3 x 1 cells starts {0, 1, 4, 3, 12, ...}, so W = 3, layer = 12, H =
    // 4 and, with 24 nodes, D = 2.
    const u64 W = first[3];
    const u64 layer = solid ? first[4] : n;
    // The order matters: the first two tests rule out zero before W and layer are used as
    // divisors.
    if (W < 2 || layer < 2 * W || layer % W != 0 || n % layer != 0) return std::nullopt;
    const u64 H = layer / W, D = n / layer;
    if ((solid && D < 2) || (!solid && D != 1)) return std::nullopt;
    const u64 cx = W - 1, cy = H - 1, cz = solid ? D - 1 : 1;
    // An equal count also keeps the running index c within mesh.cells in the loops below.
    if (mesh.cells.size() != cx * cy * cz) return std::nullopt;
    std::size_t c = 0;
    for (u64 l = 0; l < cz; ++l)
        for (u64 r = 0; r < cy; ++r)
            for (u64 q = 0; q < cx; ++q, ++c) {
                const NodeList& cell = mesh.cells[c];
                const u64 b = q + W * (r + H * l);
                if (cell.size() != first.size() || cell[0] != b || cell[1] != b + 1 || cell[2] != b + W + 1 ||
                    cell[3] != b + W)
                    return std::nullopt;
                if (solid && (cell[4] != b + layer || cell[5] != b + layer + 1 || cell[6] != b + layer + W + 1 ||
                              cell[7] != b + layer + W))
                    return std::nullopt;
            }
    return std::array<std::size_t, 3>{std::size_t(W), std::size_t(H), std::size_t(D)};
}

}  // namespace qor_mesh
