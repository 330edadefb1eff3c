/*
 * Finds which rigid translations and rotations a set of prescribed dofs fails to stop, and words
 * the finding as messages for an analysis. The mesh overload of free_rigid_motions marks the nodes
 * that cells use and calls the general one, which tests rank about the supports, converts the null
 * vectors to the part's centroid, reduces them to nameable rows and samples each at the dofs.
 * holding_dofs picks dofs from such a basis. unheld_part runs the rank test first and turns to
 * separate bodies only when that names nothing. No state is kept between calls.
 */
#include "rigid_motions.hpp"

#include "qor_linalg/dense.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

namespace qor_mech::dynamics {

namespace {

// Compared with eigenvalues of A^T A, which are squares of singular values: 1e-9 here means that a
// motion is free when the supports resist it by less than about 3.2e-5 of the best held one.
constexpr double kNullTolerance = 1e-9;
// Applied to rows scaled to unit length or to a pivot of 1, so the bound is relative and does not
// depend on the mesh's length unit.
constexpr double kEntryTolerance = 1e-8;

// The mean and the lowest and highest coordinates of points taken one at a time.
struct Spread {
    double centre[3] = {0.0, 0.0, 0.0}, lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    std::size_t count = 0;

    void add(const std::array<double, 3>& p, unsigned dim) {
        for (unsigned k = 0; k < dim; ++k) {
            const double x = p[k];
            centre[k] += x;
            // The first point sets both bounds. Starting from the initial 0 instead would stretch
            // the box to the origin: coordinates 5 and 7 would give an extent of 7, not 2.
            lo[k] = count == 0 ? x : std::min(lo[k], x);
            hi[k] = count == 0 ? x : std::max(hi[k], x);
        }
        ++count;
    }

    // Turns the sums into the mean; returns the largest extent along an axis.
    double finish(unsigned dim) {
        double extent = 0.0;
        for (unsigned k = 0; k < dim; ++k) {
            // Divides in place, so finish may run once only, after the last add. With no points
            // the sums and bounds stay 0 and the extent is 0.
            if (count > 0) centre[k] /= static_cast<double>(count);
            extent = std::max(extent, hi[k] - lo[k]);
        }
        return extent;
    }
};

}  // namespace

FreeMotions free_rigid_motions(const qor_mesh::Mesh& mesh, const std::vector<std::optional<double>>& fixed) {
    // Nodes that no cell uses stay unmarked, so a stray point far away shifts neither the centroid
    // nor the extent.
    std::vector<char> used(mesh.nodes.size(), 0);
    for (const auto& cell : mesh.cells)
        for (auto n : cell) used[n] = 1;
    return free_rigid_motions(mesh.nodes, used, mesh.dim, false, fixed, fixed);
}

// Both optional vectors are indexed by node * per_node + component. `supports` alone decides which
// motions are free; `constrained` only zeroes entries of the finished basis and must cover all nn
// * per_node dofs.
FreeMotions free_rigid_motions(const std::vector<std::array<double, 3>>& points, const std::vector<char>& used,
                               unsigned dim, bool rotation_dofs, const std::vector<std::optional<double>>& supports,
                               const std::vector<std::optional<double>>& constrained) {
    const std::size_t nn = points.size();
    const unsigned per_node = rotation_dofs ? 6 : dim;
    FreeMotions out;
    if ((dim != 2 && dim != 3) || (rotation_dofs && dim != 3)) return out;
    Spread part;
    for (std::size_t n = 0; n < nn; ++n)
        if (used[n]) part.add(points[n], dim);
    if (part.count == 0) return out;
    double extent = part.finish(dim);
    const double* centroid = part.centre;
    // A part of one node, or of coincident nodes, has extent 0; 1.0 keeps the divisions by the
    // scale finite.
    if (!(extent > 0.0)) extent = 1.0;
    // Candidate motions in pivot order: rotations, then translations.
    const std::size_t nrot = dim == 2 ? 1 : 3;
    // 3 candidates in 2D and 6 in 3D, which is why `row` below can be a fixed array of 6.
    const std::size_t m = nrot + dim;
    // Component c of node n (a displacement below dim, else a rotation) of candidate j, its
    // rotations about `centre` with lever arms divided by `scale`.
    auto candidate_about = [&](const double* centre, const double* scale, std::size_t j, std::size_t n,
                               unsigned c) -> double {
        if (!used[n]) return 0.0;
        // The candidate turns by 1 / scale, which is what makes its displacements r / scale. The
        // rotation dof about the same axis has to carry the same angle, or the two kinds of dof
        // would describe different motions.
        if (c >= dim) return j < nrot && j == c - dim ? 1.0 / scale[j] : 0.0;
        if (j >= nrot) return j - nrot == c ? 1.0 : 0.0;
        double r[3] = {0.0, 0.0, 0.0};
        for (unsigned k = 0; k < dim; ++k) r[k] = (points[n][k] - centre[k]) / scale[j];
        const unsigned axis = dim == 2 ? 2 : static_cast<unsigned>(j);
        // u = e_axis x r
        const unsigned a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
        // In 2D, with centre (1, 1), scale 2 and a node at (3, 1), r is (1, 0), a1 is 0 and a2 is
        // 1: x gets 0 and y gets 1. The component along the axis falls through to 0.
        if (c == a1) return -r[a2];
        if (c == a2) return r[a1];
        return 0.0;
    };
    const double extents[3] = {extent, extent, extent};
    auto candidate = [&](std::size_t j, std::size_t n, unsigned c) -> double {
        return candidate_about(centroid, extents, j, n, c);
    };
    // The rank test runs about the supported nodes' own centre and spread: measured against
    // the part's extent, supports close together on a long part (two nodes 2 mm apart at the
    // foot of a 10 km column) hold a rotation by lever arms below the null tolerance.
    Spread held;
    {
        std::size_t last = nn;
        for (std::size_t d = 0; d < supports.size(); ++d) {
            const std::size_t n = d / per_node;
            // A node's dofs are consecutive, so comparing with the last node counts it once.
            // Otherwise a node with three prescribed dofs would pull the centre three times as
            // hard as one with a single dof.
            if (!supports[d].has_value() || n >= nn || !used[n] || n == last) continue;
            last = n;
            held.add(points[n], dim);
        }
    }
    double s_spread = held.finish(dim);
    double* s_centre = held.centre;
    // Supports at a single place have no spread to measure by, so the part's own extent and
    // centroid take over.
    if (!(s_spread > 0.0)) {
        s_spread = extent;
        std::copy(centroid, centroid + 3, s_centre);
    }
    // Each rotation's lever arms are measured against the supports' spread across its axis:
    // against the spread along it, a strip 0.1 m x 10 km x 0.02 m held on three faces (every
    // node, even) had its rotation about the long axis held by 4e-11 of the largest figure,
    // and was called free.
    double s_scale[3] = {s_spread, s_spread, s_spread};
    if (dim == 3 && held.count > 0)
        for (unsigned a = 0; a < 3; ++a) {
            const unsigned a1 = (a + 1) % 3, a2 = (a + 2) % 3;
            // For supports spread over 10 x 2 x 1, the rotation about x is scaled by max(2, 1) = 2
            // and those about y and z by 10. Where nothing spreads across an axis the general
            // scale stays.
            const double across = std::max(held.hi[a1] - held.lo[a1], held.hi[a2] - held.lo[a2]);
            if (across > 0.0) s_scale[a] = across;
        }
    qor_linalg::DenseMatrix g(m, std::vector<double>(m, 0.0));
    bool any = false;
    for (std::size_t d = 0; d < supports.size(); ++d) {
        if (!supports[d].has_value()) continue;
        any = true;
        const std::size_t n = d / per_node;
        const unsigned c = static_cast<unsigned>(d % per_node);
        double row[6];
        for (std::size_t j = 0; j < m; ++j) row[j] = candidate_about(s_centre, s_scale, j, n, c);
        // Adds up A^T A row by row, so A is never stored and the matrix stays m x m however many
        // supports there are. Only the presence of a prescribed value counts, not its size.
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < m; ++j) g[i][j] += row[i] * row[j];
    }
    // With nothing prescribed the result is empty, just as for a part that is fully held;
    // no_constraints tells the two apart.
    if (!any) return out;
    const auto eig = qor_linalg::symmetric_eigen(g);
    double top = 0.0;
    for (double v : eig.values) top = std::max(top, std::abs(v));
    std::vector<std::vector<double>> rows;
    for (std::size_t j = 0; j < m; ++j) {
        // Where supports sit only on unused nodes, g is zero, top is 0 and every candidate passes,
        // since 0 <= 0 holds.
        if (!(std::abs(eig.values[j]) <= kNullTolerance * top)) continue;
        // Back to rotations about the part's centroid: a rotation about the supports' centre
        // is extent / scale of one about the centroid and a translation by e_axis x w.
        std::vector<double> v(m, 0.0);
        for (std::size_t i = nrot; i < m; ++i) v[i] = eig.vectors[i][j];
        for (std::size_t i = 0; i < nrot; ++i) {
            const double a = eig.vectors[i][j];
            double w[3] = {0.0, 0.0, 0.0};
            for (unsigned k = 0; k < dim; ++k) w[k] = (centroid[k] - s_centre[k]) / s_scale[i];
            // With extent 10 and scale 2 the coefficient becomes 5a. For a rotation about z, w =
            // (1, 0, 0) then adds a to the y translation.
            v[i] = a * (extent / s_scale[i]);
            const unsigned axis = dim == 2 ? 2 : static_cast<unsigned>(i);
            const unsigned a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
            if (a1 < dim) v[nrot + a1] -= a * w[a2];
            if (a2 < dim) v[nrot + a2] += a * w[a1];
        }
        // Unit length gives kEntryTolerance the same meaning for each row when pivots are sought.
        double norm = 0.0;
        for (double x : v) norm += x * x;
        norm = std::sqrt(norm);
        for (double& x : v) x /= norm;
        rows.push_back(std::move(v));
    }
    // Reduced row-echelon form, columns in candidate order.
    std::vector<std::size_t> pivots;
    std::size_t r = 0;
    for (std::size_t col = 0; col < m && r < rows.size(); ++col) {
        std::size_t best = r;
        for (std::size_t i = r + 1; i < rows.size(); ++i)
            if (std::abs(rows[i][col]) > std::abs(rows[best][col])) best = i;
        // A column without a usable entry gets no pivot and row r waits for the next one. As
        // rotation columns come first, a row that pivots on a translation has only negligible
        // rotation entries.
        if (!(std::abs(rows[best][col]) > kEntryTolerance)) continue;
        std::swap(rows[r], rows[best]);
        const double p = rows[r][col];
        for (double& v : rows[r]) v /= p;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i == r) continue;
            const double f = rows[i][col];
            if (f == 0.0) continue;
            for (std::size_t j = 0; j < m; ++j) rows[i][j] -= f * rows[r][j];
        }
        pivots.push_back(col);
        ++r;
    }
    // Rows left without a pivot depend on the others within the tolerance; dropping them keeps
    // `rows` and `pivots` the same length.
    rows.resize(r);
    static const char* const kAxis[3] = {"x", "y", "z"};
    struct Named {
        std::size_t order;
        std::string name;
        std::vector<double> coefficients;
    };
    std::vector<Named> named;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t p = pivots[i];
        const bool rotation = p < nrot;
        bool oblique = false;
        // Looks only at entries of the pivot's own kind. In 3D the row (0, 0, 0, 1, 1, 0) is an
        // oblique translation, while (1, 0, 0, 0, 2, 0) is still a rotation about x.
        for (std::size_t j = rotation ? 0 : nrot; j < (rotation ? nrot : m); ++j)
            if (j != p && std::abs(rows[i][j]) > kEntryTolerance) oblique = true;
        std::string name;
        if (rotation)
            name = dim == 2 ? "rotation in the plane"
                   : oblique ? "rotation about an oblique axis"
                             : std::string("rotation about ") + kAxis[p];
        else
            name = oblique ? "translation in an oblique direction" : std::string("translation in ") + kAxis[p - nrot];
        // Translations first in the lists.
        named.push_back({rotation ? p + dim : p - nrot, std::move(name), rows[i]});
    }
    std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.order < b.order; });
    for (const Named& nm : named) {
        std::vector<double> x(nn * per_node, 0.0);
        for (std::size_t n = 0; n < nn; ++n)
            for (unsigned c = 0; c < per_node; ++c) {
                const std::size_t d = n * per_node + c;
                // Left at exactly 0: the null vectors vanish at the supports only within the
                // tolerance, and `constrained` may hold dofs that took no part in the rank test.
                if (constrained[d].has_value()) continue;
                double v = 0.0;
                for (std::size_t j = 0; j < m; ++j) v += nm.coefficients[j] * candidate(j, n, c);
                x[d] = v;
            }
        out.basis.push_back(std::move(x));
        out.names.push_back(nm.name);
    }
    return out;
}

// Example with k = 2 and rows (1, 0), (1, 2), (0, 1): the squared norms 1, 5, 1 pick dof 1.
// Removing its direction leaves (0.8, -0.4) and (-0.4, 0.2), with squared norms 0.8 and 0.2, so
// dof 0 follows and the result is {0, 1}.
std::vector<std::size_t> holding_dofs(const std::vector<std::vector<double>>& basis,
                                      const std::vector<std::optional<double>>& fixed) {
    const std::size_t k = basis.size();
    if (k == 0) return {};
    const std::size_t ndof = basis[0].size();
    // Row d of the basis at rows[d * k ..].
    std::vector<double> rows(ndof * k);
    // A fixed dof gets a zero row, which the strict comparison below can never choose.
    for (std::size_t d = 0; d < ndof; ++d)
        for (std::size_t j = 0; j < k; ++j) rows[d * k + j] = fixed[d].has_value() ? 0.0 : basis[j][d];
    std::vector<std::size_t> held;
    std::vector<char> taken(ndof, 0);
    std::vector<double> q(k);
    for (std::size_t step = 0; step < k; ++step) {
        std::size_t best = ndof;
        double best_norm = 0.0;
        for (std::size_t d = 0; d < ndof; ++d) {
            if (taken[d]) continue;
            double s = 0.0;
            for (std::size_t j = 0; j < k; ++j) s += rows[d * k + j] * rows[d * k + j];
            if (s > best_norm) {
                best_norm = s;
                best = d;
            }
        }
        // Only zero rows remain, so fewer than k dofs are returned.
        if (best == ndof) break;
        // Rounding can leave a small remainder in the chosen row, so the flag, not its norm, keeps
        // it from being picked twice.
        taken[best] = 1;
        held.push_back(best);
        const double norm = std::sqrt(best_norm);
        for (std::size_t j = 0; j < k; ++j) q[j] = rows[best * k + j] / norm;
        for (std::size_t d = 0; d < ndof; ++d) {
            double c = 0.0;
            for (std::size_t j = 0; j < k; ++j) c += rows[d * k + j] * q[j];
            if (c == 0.0) continue;
            for (std::size_t j = 0; j < k; ++j) rows[d * k + j] -= c * q[j];
        }
    }
    std::sort(held.begin(), held.end());
    return held;
}

std::string motion_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names are joined by " and " alone; an empty list gives an empty string.
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

std::string free_motions_sentence(const std::string& analysis, const std::vector<std::string>& names) {
    const bool one = names.size() == 1;
    return analysis + " needs supports that hold the part: they leave " +
           (one ? std::string("a rigid-body motion") : std::to_string(names.size()) + " rigid-body motions") +
           " free (" + motion_list(names) + "); add supports against " + (one ? "it" : "them");
}

std::vector<std::size_t> unheld_bodies(const qor_mesh::Mesh& mesh, const std::vector<std::optional<double>>& fixed) {
    const std::size_t nn = mesh.nodes.size();
    std::vector<std::size_t> parent(nn);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    // Halves the path while walking up: for the chain 4 -> 3 -> 2 -> 1, node 4 is pointed at 2 and
    // the walk goes on from there.
    auto find = [&](std::size_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    };
    std::vector<char> used(nn, 0);
    for (const auto& cell : mesh.cells) {
        if (cell.empty()) continue;
        const std::size_t r0 = find(cell[0]);
        used[cell[0]] = 1;
        for (auto n : cell) {
            used[n] = 1;
            const std::size_t r = find(n);
            if (r != r0) parent[std::max(r, r0)] = std::min(r, r0);
        }
    }
    // a root is the lowest node of its body: each union keeps the lower root
    std::vector<char> body(nn, 0), held(nn, 0);
    const std::size_t d = mesh.dim;
    for (std::size_t n = 0; n < nn; ++n) {
        if (!used[n]) continue;
        const std::size_t r = find(n);
        body[r] = 1;
        // Assumes mesh.dim dofs per node, with no rotations; the bound on fixed.size() lets a
        // shorter vector count as unprescribed past its end.
        for (std::size_t k = 0; k < d && n * d + k < fixed.size(); ++k)
            if (fixed[n * d + k]) held[r] = 1;
    }
    std::vector<std::size_t> out;
    std::size_t bodies = 0;
    for (std::size_t n = 0; n < nn; ++n) {
        if (!body[n]) continue;
        ++bodies;
        if (!held[n]) out.push_back(n);
    }
    if (bodies < 2) out.clear();
    return out;
}

std::optional<std::string> unheld_bodies_sentence(const std::string& analysis, const qor_mesh::Mesh& mesh,
                                                  const std::vector<std::optional<double>>& fixed) {
    const std::vector<std::size_t> free = unheld_bodies(mesh, fixed);
    if (free.empty()) return std::nullopt;
    std::size_t bodies = 0;
    {
        // counted again: the list holds the free ones only
        std::vector<std::optional<double>> all(fixed.size(), std::nullopt);
        // With nothing prescribed no body counts as held, so the list's size is the total. It is
        // not emptied by the limit of two, because a non-empty `free` already implies two bodies.
        bodies = unheld_bodies(mesh, all).size();
    }
    const auto& x = mesh.nodes[free.front()];
    // Four significant digits: 12.3456 prints as 12.35.
    std::ostringstream where;
    where.precision(4);
    where << "(" << x[0] << ", " << x[1];
    if (mesh.dim == 3) where << ", " << x[2];
    where << ")";
    return analysis + " needs supports that hold the part: " + std::to_string(free.size()) + " of its " +
           std::to_string(bodies) + " separate bodies " + (free.size() == 1 ? "is" : "are") +
           " held by no support (one of them has its node " + std::to_string(free.front()) + " at " + where.str() +
           "); add a support on each body or join the bodies";
}

// The rank test treats all used nodes as one rigid part, so two blocks with one of them clamped
// pass it. That is why an empty result still goes on to the check by bodies.
std::optional<std::string> unheld_part(const std::string& analysis, const qor_mesh::Mesh& mesh,
                                       const std::vector<std::optional<double>>& fixed) {
    const FreeMotions motions = free_rigid_motions(mesh, fixed);
    if (motions.names.empty()) return unheld_bodies_sentence(analysis, mesh, fixed);
    return free_motions_sentence(analysis, motions.names);
}

// A dof prescribed as 0.0 counts as a constraint; an empty vector counts as having none.
std::optional<std::string> no_constraints(const std::vector<std::optional<double>>& fixed) {
    if (std::none_of(fixed.begin(), fixed.end(), [](const auto& v) { return v.has_value(); }))
        return std::string("no displacement constraints: the stiffness matrix is singular");
    return std::nullopt;
}

std::string unsupported_or(const std::vector<std::optional<double>>& fixed, std::string solver_error) {
    if (std::none_of(fixed.begin(), fixed.end(), [](const auto& v) { return v.has_value(); }))
        return "no displacement constraints: the stiffness matrix is singular (" + solver_error + ")";
    return solver_error;
}

}  // namespace qor_mech::dynamics
