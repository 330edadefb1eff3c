#include "qor_mech/contact/pairing.hpp"

#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/contact/facet_ops.hpp"
#include "qor_linalg/par.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace qor_mech::friction {

namespace {

using qor_mesh::CellType;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 unit(const Vec3& a) {
    const double n = std::sqrt(dot(a, a));
    return {a[0] / n, a[1] / n, a[2] / n};
}

bool overlaps(const std::array<Vec3, 2>& a, const std::array<Vec3, 2>& b) {
    for (int i = 0; i < 3; ++i)
        if (!(a[0][i] <= b[1][i] && b[0][i] <= a[1][i])) return false;
    return true;
}

struct MasterFacet {
    std::vector<std::uint32_t> nodes;
    std::vector<Vec3> coords;
    Vec3 outward{};
    double size = 0.0;
    std::array<Vec3, 2> box{};    // the nodes' box grown by the search reach
    std::array<Vec3, 2> near{};   // a box that holds the facet's surface (surface_box)
    double limit = HUGE_VAL;      // no accepted projection lies farther than this
};

// A box that holds the whole surface x(xi) of a facet, not only its nodes: the
// nodes' box grown on each axis by what the quadratic terms can add, and by
// `slack` for rounding. Line3 and Tri6 are their corners' linear map plus
// sum_e 4 L_a L_b d_e (d_e: the mid node's offset from its edge's midpoint,
// 4 L_a L_b <= 1), so the growth is sum_e |d_e|; the negative parts of the
// Quad9 shape functions sum to at most 0.28125 (the 1D functions' absolute
// values sum to at most 1.25), so x stays within that share of the nodes'
// extent outside their box. Linear facets lie in their nodes' hull.
std::array<Vec3, 2> surface_box(CellType type, const std::vector<Vec3>& x, double slack) {
    std::array<Vec3, 2> b{Vec3{HUGE_VAL, HUGE_VAL, HUGE_VAL}, Vec3{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
    for (const auto& p : x)
        for (int i = 0; i < 3; ++i) b[0][i] = std::min(b[0][i], p[i]), b[1][i] = std::max(b[1][i], p[i]);
    static constexpr std::array<std::array<unsigned, 3>, 3> kTri6Edges{{{3, 0, 1}, {4, 1, 2}, {5, 0, 2}}};
    for (int i = 0; i < 3; ++i) {
        double grow = slack;
        if (type == CellType::Line3) {
            grow += std::abs(x[2][i] - 0.5 * (x[0][i] + x[1][i]));
        } else if (type == CellType::Tri6) {
            for (const auto& [mid, a, c] : kTri6Edges) grow += std::abs(x[mid][i] - 0.5 * (x[a][i] + x[c][i]));
        } else if (type == CellType::Quad9) {
            grow += 0.28125 * (b[1][i] - b[0][i]);
        }
        b[0][i] -= grow, b[1][i] += grow;
    }
    return b;
}

// Distance from x to the box b (0 inside).
double box_distance(const std::array<Vec3, 2>& b, const Vec3& x) {
    double s = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double d = std::max({b[0][i] - x[i], 0.0, x[i] - b[1][i]});
        s += d * d;
    }
    return std::sqrt(s);
}

// Distance between the boxes a and b (0 where they overlap): for every point
// x of b, box_distance(a, x) is at least this, in floating point too.
double box_gap(const std::array<Vec3, 2>& a, const std::array<Vec3, 2>& b) {
    double s = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double d = std::max({a[0][i] - b[1][i], 0.0, b[0][i] - a[1][i]});
        s += d * d;
    }
    return std::sqrt(s);
}

// The sums of one slave node over its integration points, added in facet
// order, then point order. The weights are few (the nodes of the facets it
// meets), found through a scratch index per node of the mesh (`at`, -1 where
// absent, cleared again by done()); sorted by node at the end.
struct Acc {
    double area = 0.0;
    Vec3 normal_sum{}, gap_sum{};
    std::vector<std::pair<std::uint32_t, double>> weights;

    void add(std::vector<std::int32_t>& at, std::uint32_t node, double w) {
        std::int32_t& slot = at[node];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(weights.size());
            weights.emplace_back(node, w);
        } else {
            weights[static_cast<std::size_t>(slot)].second += w;
        }
    }
    void done(std::vector<std::int32_t>& at) const {
        for (const auto& [node, w] : weights) at[node] = -1;
    }
};

}  // namespace

Row Pairing::row(const std::vector<std::pair<std::uint32_t, double>>& entries, unsigned dim, const Vec3& direction) {
    Row r;
    r.reserve(entries.size() * dim);
    for (const auto& [k, w] : entries)
        for (unsigned c = 0; c < dim && c < 3; ++c) r.emplace_back(std::size_t{k} * dim + c, w * direction[c]);
    return r;
}

std::vector<std::vector<std::size_t>> box_candidates(const std::vector<std::array<Vec3, 2>>& masters,
                                                     const std::vector<std::array<Vec3, 2>>& slaves, bool brute) {
    std::vector<std::vector<std::size_t>> out(slaves.size());
    if (brute || masters.size() < 16) {
        for (std::size_t s = 0; s < slaves.size(); ++s)
            for (std::size_t m = 0; m < masters.size(); ++m)
                if (overlaps(masters[m], slaves[s])) out[s].push_back(m);
        return out;
    }
    // Uniform grid over the master boxes, cells about the mean box extent.
    Vec3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    double extent = 0.0;
    std::size_t counted = 0;
    for (const auto& b : masters)
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], b[0][i]);
            hi[i] = std::max(hi[i], b[1][i]);
            if (std::isfinite(b[1][i] - b[0][i])) extent += b[1][i] - b[0][i], ++counted;
        }
    extent = counted ? extent / static_cast<double>(counted) : 0.0;
    std::array<std::size_t, 3> n{1, 1, 1};
    std::array<double, 3> cell{1.0, 1.0, 1.0};
    for (int i = 0; i < 3; ++i) {
        const double span = hi[i] - lo[i];
        if (!(span > 0.0) || !std::isfinite(span) || !(extent > 0.0)) continue;
        n[i] = std::clamp<std::size_t>(static_cast<std::size_t>(span / extent), 1, 256);
        cell[i] = span / static_cast<double>(n[i]);
    }
    auto index_range = [&](const std::array<Vec3, 2>& b, int i) {
        auto at = [&](double x) -> std::size_t {
            if (!(x > lo[i])) return 0;
            const double k = std::floor((x - lo[i]) / cell[i]);
            return k >= static_cast<double>(n[i]) ? n[i] - 1 : static_cast<std::size_t>(k);
        };
        return std::pair{at(b[0][i]), at(b[1][i])};
    };
    std::vector<std::vector<std::size_t>> bins(n[0] * n[1] * n[2]);
    auto visit = [&](const std::array<Vec3, 2>& b, auto&& f) {
        const auto [x0, x1] = index_range(b, 0);
        const auto [y0, y1] = index_range(b, 1);
        const auto [z0, z1] = index_range(b, 2);
        for (std::size_t x = x0; x <= x1; ++x)
            for (std::size_t y = y0; y <= y1; ++y)
                for (std::size_t z = z0; z <= z1; ++z) f((x * n[1] + y) * n[2] + z);
    };
    for (std::size_t m = 0; m < masters.size(); ++m) visit(masters[m], [&](std::size_t c) { bins[c].push_back(m); });
    std::vector<std::size_t> found;
    for (std::size_t s = 0; s < slaves.size(); ++s) {
        found.clear();
        bool outside = false;
        for (int i = 0; i < 3; ++i)
            if (!(slaves[s][1][i] >= lo[i] && slaves[s][0][i] <= hi[i])) outside = true;
        if (outside) continue;
        visit(slaves[s], [&](std::size_t c) { found.insert(found.end(), bins[c].begin(), bins[c].end()); });
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        for (std::size_t m : found)
            if (overlaps(masters[m], slaves[s])) out[s].push_back(m);
    }
    return out;
}

std::variant<PairingResult, std::string> pair_surfaces(const ElasticityProblem& problem,
                                                       const std::vector<ContactPair>& pairs,
                                                       const ContactOptions& options, const PairingSearch& how) {
    const unsigned workers = how.threads != 0 ? how.threads : qor_linalg::par::n_threads();
    const auto& mesh = problem.mesh();
    const unsigned dim = mesh.dim;
    const double t = problem.material.model == Model::Solid3D ? 1.0 : problem.material.thickness;
    Vec3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const auto& x : mesh.nodes)
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], x[i]), hi[i] = std::max(hi[i], x[i]);
    double diag = 0.0;
    if (!mesh.nodes.empty())
        for (int i = 0; i < 3; ++i) diag += (hi[i] - lo[i]) * (hi[i] - lo[i]);
    diag = std::sqrt(diag);
    const double search = options.search.value_or(0.05 * diag);
    if (!(search > 0.0)) return std::string("the contact search distance must be positive");
    const double tol_l = 1e-12 * diag;
    const double kappa = options.penalty * problem.material.youngs_modulus;

    PairingResult out;
    std::vector<double> master_sizes;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const ContactPair& cp = pairs[p];
        if (!(cp.mu >= 0.0) || !std::isfinite(cp.mu)) return std::string("the friction coefficient must be zero or positive");
        const auto mit = mesh.facet_sets.find(cp.master);
        if (mit == mesh.facet_sets.end()) return "no facet set named '" + cp.master + "'";
        const auto sit = mesh.facet_sets.find(cp.slave);
        if (sit == mesh.facet_sets.end()) return "no facet set named '" + cp.slave + "'";
        const auto& mset = mit->second;
        const auto& sset = sit->second;
        if (sset.facets.empty() || mset.facets.empty())
            return "contact surface '" + cp.slave + "' or '" + cp.master + "' is empty";
        for (CellType ft : {sset.facet_type, mset.facet_type}) {
            const bool ok = ft == CellType::Line2 || ft == CellType::Line3 || ft == CellType::Tri3 ||
                            ft == CellType::Tri6 || ft == CellType::Quad4 || ft == CellType::Quad9;
            if (!ok || qor_mesh::info(ft).dim + 1 != dim)
                return std::string("contact surfaces must be facet sets (edges in 2D, faces in 3D)");
        }
        // The cells on each master facet's first node, in mesh order: the facet's owner is
        // the first of them that holds all its nodes.
        std::vector<char> first_node(mesh.nodes.size(), 0);
        for (const auto& f : mset.facets) first_node[f[0]] = 1;
        std::vector<std::vector<std::size_t>> node_cells(mesh.nodes.size());
        for (std::size_t c = 0; c < mesh.cells.size(); ++c)
            for (auto n : mesh.cells[c])
                if (first_node[n]) node_cells[n].push_back(c);
        std::vector<MasterFacet> masters;
        std::vector<std::array<Vec3, 2>> mboxes;
        std::vector<char> master_nodes(mesh.nodes.size(), 0);
        for (const auto& f : mset.facets) {
            MasterFacet m;
            m.nodes.assign(f.begin(), f.end());
            for (auto n : f) m.coords.push_back(mesh.nodes[n]);
            std::optional<std::size_t> owner;
            for (std::size_t c : node_cells[f[0]]) {
                const auto& cell = mesh.cells[c];
                if (std::all_of(f.begin(), f.end(), [&](auto n) { return std::find(cell.begin(), cell.end(), n) != cell.end(); })) {
                    owner = c;
                    break;
                }
            }
            if (!owner) return "a facet of '" + cp.master + "' is not on a cell";
            Vec3 fc{}, cc{};
            for (const auto& x : m.coords)
                for (int i = 0; i < 3; ++i) fc[i] += x[i] / static_cast<double>(m.coords.size());
            const auto cx = cell_coords(mesh, *owner);
            for (const auto& x : cx)
                for (int i = 0; i < 3; ++i) cc[i] += x[i] / static_cast<double>(cx.size());
            for (int i = 0; i < 3; ++i) m.outward[i] = fc[i] - cc[i];
            m.size = facet_size(mset.facet_type, m.coords);
            master_sizes.push_back(m.size);
            const double r = std::isnan(m.size / 2) ? search : std::max(search, m.size / 2);
            m.box = {Vec3{HUGE_VAL, HUGE_VAL, HUGE_VAL}, Vec3{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
            for (const auto& x : m.coords)
                for (int i = 0; i < 3; ++i) m.box[0][i] = std::min(m.box[0][i], x[i]), m.box[1][i] = std::max(m.box[1][i], x[i]);
            // An accepted projection has |g| <= max(D, h_m / 2) and tau <= 1e-6 h_m + tol_L:
            // a facet whose surface box lies farther from a point cannot take it.
            double magnitude = 0.0;  // of the coordinates, for their rounding
            for (const auto& x : m.coords)
                for (int i = 0; i < 3; ++i) magnitude = std::max(magnitude, std::abs(x[i]));
            const double hs = std::isfinite(m.size) ? m.size : 0.0;
            m.near = surface_box(mset.facet_type, m.coords, 1e-9 * hs + 1e-13 * magnitude + tol_l);
            m.limit = (std::max(search, 0.5 * m.size) + 1e-6 * m.size + tol_l) * (1.0 + 1e-9);
            if (!std::isfinite(m.limit)) m.limit = HUGE_VAL;
            for (int i = 0; i < 3; ++i) m.box[0][i] -= r, m.box[1][i] += r;
            for (auto n : f) master_nodes[n] = 1;
            mboxes.push_back(m.box);
            masters.push_back(std::move(m));
        }
        std::vector<std::array<Vec3, 2>> sboxes;
        for (const auto& f : sset.facets) {
            std::array<Vec3, 2> b{Vec3{HUGE_VAL, HUGE_VAL, HUGE_VAL}, Vec3{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
            for (auto n : f)
                for (int i = 0; i < 3; ++i) b[0][i] = std::min(b[0][i], mesh.nodes[n][i]), b[1][i] = std::max(b[1][i], mesh.nodes[n][i]);
            sboxes.push_back(b);
        }
        const auto boxed = box_candidates(mboxes, sboxes, false);
        const unsigned mcorners = qor_mesh::info(mset.facet_type).corners;
        // Per node of the mesh: its sums, its slave area and the sizes of its slave facets.
        std::vector<Acc> acc(mesh.nodes.size());
        std::vector<std::uint32_t> touched;
        std::vector<double> full(mesh.nodes.size(), 0.0);
        std::vector<std::pair<double, std::size_t>> around(mesh.nodes.size());
        // What one slave facet adds: its size, its points' shares of its nodes'
        // areas, and each point that met a master with what the projection found.
        struct Met {
            double w = 0.0;  // the point's weight
            std::array<double, 9> phi{}, nm{}, shape{};  // slave test functions, master and slave shape values
            const MasterFacet* best = nullptr;
            Vec3 n{}, v{};
        };
        struct SlaveFacet {
            double size = 0.0;
            std::vector<double> full;  // per point of the whole rule, per node
            std::vector<Met> met;
        };
        // The facets are searched on worker threads, each taking the next few facets
        // as it finishes (the facets near the master cost the most); each node's sums
        // are then added in facet order, the nodes dealt to the workers.
        std::vector<SlaveFacet> found(sset.facets.size());
        const std::size_t nf = sset.facets.size();
        const bool line = dim == 2;
        // A surface's rule does not depend on its coordinates.
        const element::Rule surface_rule = line ? element::Rule{} : slave_rule(sset.facet_type, {}, {});
        auto search_facet = [&](std::size_t sf) {
            const auto& f = sset.facets[sf];
            SlaveFacet out_f;
            std::vector<Vec3> xs;
            for (auto n : f) xs.push_back(mesh.nodes[n]);
            out_f.size = facet_size(sset.facet_type, xs);
            const element::Rule whole = line ? slave_rule(sset.facet_type, xs, {}) : element::Rule{};
            const element::Rule& full_rule = line ? whole : surface_rule;
            std::vector<FacetMap> points;
            points.reserve(full_rule.size());
            out_f.full.reserve(full_rule.size() * f.size());
            for (const auto& rp : full_rule) {
                const Vec3 xi{rp[0], rp[1], rp[2]};
                const FacetMap fp = facet_map(sset.facet_type, xs, xi);
                const auto phi = test_values(sset.facet_type, xi);
                const double scale = fp.scale(line);
                for (std::size_t k = 0; k < f.size(); ++k) out_f.full.push_back(phi[k] * rp[3] * scale * t);
                points.push_back(fp);
            }
            // Masters that share a node with the slave facet are no candidates.
            std::vector<std::size_t> cand;
            const bool shares = std::any_of(f.begin(), f.end(), [&](auto n) { return master_nodes[n] != 0; });
            for (std::size_t m : boxed[sf]) {
                const auto& mn = masters[m].nodes;
                if (!shares || std::none_of(f.begin(), f.end(), [&](auto n) {
                        return std::find(mn.begin(), mn.end(), n) != mn.end();
                    }))
                    cand.push_back(m);
            }
            if (cand.empty()) return out_f;
            // Edges of a 2D slave are integrated piecewise between the masters' corners.
            element::Rule cut;
            if (line) {
                std::vector<Vec3> breaks;
                for (std::size_t m : cand)
                    for (unsigned c = 0; c < mcorners; ++c) breaks.push_back(masters[m].coords[c]);
                cut = slave_rule(sset.facet_type, xs, breaks);
                points.clear();
                for (const auto& rp : cut) points.push_back(facet_map(sset.facet_type, xs, Vec3{rp[0], rp[1], rp[2]}));
            }
            const element::Rule& rule = line ? cut : surface_rule;
            // The candidates by their surface boxes' distance from the box of the facet's
            // points (no nearer to any point than that), those beyond their limit dropped.
            std::array<Vec3, 2> reach{Vec3{HUGE_VAL, HUGE_VAL, HUGE_VAL}, Vec3{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
            for (const auto& fp : points)
                for (int i = 0; i < 3; ++i)
                    reach[0][i] = std::min(reach[0][i], fp.x[i]), reach[1][i] = std::max(reach[1][i], fp.x[i]);
            std::vector<std::pair<double, std::size_t>> order;
            for (std::size_t m : cand) {
                const double gap = box_gap(masters[m].near, reach);
                if (!(gap > masters[m].limit)) order.emplace_back(gap, m);
            }
            if (order.empty() && !how.exhaustive) return out_f;
            std::sort(order.begin(), order.end());
            std::size_t last = SIZE_MAX;  // the facet that took the point before
            for (std::size_t q = 0; q < rule.size(); ++q) {
                const auto& rp = rule[q];
                const FacetMap& fp = points[q];
                const MasterFacet* best = nullptr;
                FacetProjection best_proj;
                Vec3 best_n{}, best_v{};
                double best_d = HUGE_VAL;
                std::size_t best_m = 0;
                // The nearest accepted projection wins, the first in master order of equally
                // near ones. A facet whose surface box lies farther than the best distance so
                // far (or than its limit) cannot win; nor can one as far that comes later in
                // master order. The facet that took the previous point is tried first: it
                // mostly takes this one too, and its distance prunes the rest.
                auto consider = [&](std::size_t m) {
                    const MasterFacet& mf = masters[m];
                    if (!how.exhaustive) {
                        const double bd = box_distance(mf.near, fp.x);
                        if (bd > mf.limit || bd > best_d || (bd == best_d && m > best_m)) return;
                    }
                    const FacetProjection pr = project(mset.facet_type, mf.coords, fp.x);
                    Vec3 n = line ? Vec3{pr.tangent_xi[1], -pr.tangent_xi[0], 0.0} : cross(pr.tangent_xi, pr.tangent_eta);
                    n = unit(n);
                    if (dot(n, mf.outward) < 0.0) n = {-n[0], -n[1], -n[2]};
                    const Vec3 v{fp.x[0] - pr.position[0], fp.x[1] - pr.position[1], fp.x[2] - pr.position[2]};
                    const double g = dot(n, v);
                    const double tau = std::sqrt(std::max(dot(v, v) - g * g, 0.0));
                    if (tau > 1e-6 * mf.size + tol_l || g < -0.5 * mf.size || g > search) return;
                    const double d = std::sqrt(dot(v, v));
                    if (best == nullptr || d < best_d || (d == best_d && m < best_m))
                        best = &mf, best_proj = pr, best_n = n, best_v = v, best_d = d, best_m = m;
                };
                if (how.exhaustive) {
                    for (std::size_t m : cand) consider(m);
                } else {
                    if (last != SIZE_MAX) consider(last);
                    for (const auto& [reach_gap, m] : order) {
                        if (reach_gap > best_d) break;
                        if (m != last) consider(m);
                    }
                }
                if (best == nullptr) continue;
                last = best_m;
                Met& mt = out_f.met.emplace_back();
                mt.nm = facet_map(mset.facet_type, best->coords, best_proj.natural).values;
                mt.phi = test_values(sset.facet_type, Vec3{rp[0], rp[1], rp[2]});
                mt.w = rp[3] * fp.scale(line) * t;
                mt.shape = fp.values;
                mt.best = best, mt.n = best_n, mt.v = best_v;
            }
            return out_f;
        };
        {
            constexpr std::size_t kFacetsPerPart = 4;
            const std::size_t parts = (nf + kFacetsPerPart - 1) / kFacetsPerPart;
            LowestFailure failure;
            qor_linalg::par::run_dealt(parts, workers, [&](std::size_t, std::size_t part) {
                for (std::size_t sf = part * kFacetsPerPart; sf < std::min(nf, (part + 1) * kFacetsPerPart); ++sf) {
                    try {
                        found[sf] = search_facet(sf);
                    } catch (...) {
                        failure.record(sf);
                    }
                }
            }, "a scoped thread panicked");
            failure.rethrow();
        }
        for (std::size_t sf = 0; sf < nf; ++sf) {
            const auto& f = sset.facets[sf];
            for (auto n : f) around[n].first += found[sf].size, ++around[n].second;
            for (std::size_t q = 0; q < found[sf].full.size(); q += f.size())
                for (std::size_t k = 0; k < f.size(); ++k) full[f[k]] += found[sf].full[q + k];
        }
        // The slave nodes in order, each with its facets in order; each node's sums are
        // added by one worker, a few nodes at a time to whichever worker is free.
        std::vector<std::uint32_t> slave_nodes;
        for (const auto& f : sset.facets) slave_nodes.insert(slave_nodes.end(), f.begin(), f.end());
        std::sort(slave_nodes.begin(), slave_nodes.end());
        slave_nodes.erase(std::unique(slave_nodes.begin(), slave_nodes.end()), slave_nodes.end());
        std::vector<std::size_t> on_start(mesh.nodes.size() + 1, 0);
        for (const auto& f : sset.facets)
            for (auto n : f) ++on_start[n + 1];
        for (std::size_t i = 0; i < mesh.nodes.size(); ++i) on_start[i + 1] += on_start[i];
        std::vector<std::pair<std::uint32_t, std::uint32_t>> on(on_start.back());  // (facet, position in it)
        {
            std::vector<std::size_t> next(on_start.begin(), on_start.end() - 1);
            for (std::size_t sf = 0; sf < nf; ++sf)
                for (std::size_t k = 0; k < sset.facets[sf].size(); ++k)
                    on[next[sset.facets[sf][k]]++] = {static_cast<std::uint32_t>(sf), static_cast<std::uint32_t>(k)};
        }
        constexpr std::size_t kNodesPerPart = 32;
        std::vector<std::vector<std::int32_t>> scratch(workers);
        qor_linalg::par::run_dealt((slave_nodes.size() + kNodesPerPart - 1) / kNodesPerPart, workers,
                                   [&](std::size_t slot, std::size_t part) {
            auto& at = scratch[slot];
            if (at.empty()) at.assign(mesh.nodes.size(), -1);
            for (std::size_t i = part * kNodesPerPart; i < std::min(slave_nodes.size(), (part + 1) * kNodesPerPart); ++i) {
                const std::uint32_t node = slave_nodes[i];
                if (master_nodes[node]) continue;
                Acc& a = acc[node];
                for (std::size_t o = on_start[node]; o < on_start[node + 1]; ++o) {
                    const auto [sf, k] = on[o];
                    const auto& f = sset.facets[sf];
                    for (const Met& mt : found[sf].met) {
                        if (!(mt.phi[k] > 0.0)) continue;
                        const double c = mt.phi[k] * mt.w;
                        a.area += c;
                        for (int d = 0; d < 3; ++d) a.normal_sum[d] += c * mt.n[d], a.gap_sum[d] += c * mt.v[d];
                        for (std::size_t q = 0; q < f.size(); ++q) a.add(at, f[q], c * mt.shape[q]);
                        for (std::size_t q = 0; q < mt.best->nodes.size(); ++q) a.add(at, mt.best->nodes[q], -(c * mt.nm[q]));
                    }
                }
                a.done(at);
            }
        }, "a scoped thread panicked");
        for (const std::uint32_t node : slave_nodes)
            if (!acc[node].weights.empty()) touched.push_back(node);
        for (const std::uint32_t node : touched) {
            Acc& a = acc[node];
            std::sort(a.weights.begin(), a.weights.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            if (!(a.area > 1e-6 * full[node])) continue;
            Pairing pr;
            pr.node = node;
            pr.pair = p;
            pr.mu = cp.mu;
            pr.area = a.area;
            pr.normal = unit(a.normal_sum);
            pr.gap0 = dot(a.gap_sum, pr.normal) / a.area;
            if (pr.gap0 > 0.0 && pr.gap0 <= options.adjust_to_touch) pr.gap0 = 0.0;
            if (dim == 2) {
                pr.t1 = {pr.normal[1], -pr.normal[0], 0.0};
            } else {
                const Vec3 ax = std::abs(pr.normal[0]) < 0.6 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
                pr.t1 = unit(cross(pr.normal, ax));
                pr.t2 = cross(pr.normal, pr.t1);
            }
            for (const auto& [m, w] : a.weights)
                if (std::abs(w) > 1e-14 * a.area) pr.entries.emplace_back(m, w / a.area);
            // The node's own facets, not the surface's mean: on a graded mesh the mean is
            // far coarser than the contact zone and leaves its penalty soft.
            const auto& [hsum, hcount] = around[node];
            pr.size = hsum / static_cast<double>(hcount);
            pr.penalty = kappa * a.area / pr.size;
            out.pairings.push_back(std::move(pr));
        }
    }
    if (out.pairings.empty())
        return std::string(
            "no part of a slave surface lies over its master surface: check the contact sets and the search distance");
    double sum = 0.0;
    for (double s : master_sizes) sum += s;
    out.mean_master_size = sum / static_cast<double>(master_sizes.size());
    return out;
}

}  // namespace qor_mech::friction
