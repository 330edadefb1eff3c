// Distance of every cell centre to the nearest wall face.
//
// The candidate of wall face f for a centre C is h = max(|S.e| / |S|, |e| - r_f)
// with e = C - x_f, never below |e| - r_f. A k-d tree over the face centres
// keeps per node the bounding box and the largest r_f below it, so a node
// whose box lies farther than best + r_max from C cannot hold a smaller
// candidate and is skipped. The result is the minimum over the same
// candidates as the all-pairs search; cells are split over worker threads,
// each writing its own distances. With periodic pairs a wall is also seen
// across them: the centre is searched at its images moved by each sum of the
// pairs' shifts (each taken -1, 0 or +1 times), the nearest of them kept where
// it is nearer than the wall seen directly by more than round-off (a wall along
// the whole pair, as a channel's floor, keeps its distances to the bit).
#include "qor_fv/mesh/fv_mesh.hpp"

#include "qor_linalg/par.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qor_fv::mesh {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHuge = std::numeric_limits<double>::max();

struct WallFace {
    Vec3 x;
    Vec3 s;
    double area;
    double r;
};

double candidate(const Vec3& c, const WallFace& w) {
    Vec3 e = c - w.x;
    double hn = std::fabs(dot(w.s, e)) / w.area;
    double hc = norm(e) - w.r;
    double h = max_num(hn, hc);
    return std::isnan(h) ? hn : h;
}

double finish(double best) {
    if (best == kHuge) return 1e30;
    return std::max(best, 1e-30);
}

struct Node {
    Vec3 lo, hi;
    double r_max;
    std::uint32_t begin, end;  // range of `order`
    std::int32_t left = -1, right = -1;
};

class Tree {
public:
    explicit Tree(std::vector<WallFace> faces) : faces_(std::move(faces)) {
        order_.resize(faces_.size());
        std::iota(order_.begin(), order_.end(), 0u);
        if (!faces_.empty()) build(0, static_cast<std::uint32_t>(faces_.size()));
    }

    // The least candidate for c, or `best` where none is below it (nodes farther are skipped).
    double nearest(const Vec3& c, double best = kHuge) const {
        if (!nodes_.empty()) search(0, c, best);
        return best;
    }

private:
    static constexpr std::uint32_t kLeaf = 8;

    std::int32_t build(std::uint32_t b, std::uint32_t e) {
        Node n;
        n.begin = b;
        n.end = e;
        n.lo = {kHuge, kHuge, kHuge};
        n.hi = {-kHuge, -kHuge, -kHuge};
        n.r_max = 0;
        bool finite = true;
        for (std::uint32_t i = b; i < e; ++i) {
            const WallFace& w = faces_[order_[i]];
            for (int k = 0; k < 3; ++k) {
                if (!std::isfinite(w.x[k])) finite = false;
                n.lo[k] = std::min(n.lo[k], w.x[k]);
                n.hi[k] = std::max(n.hi[k], w.x[k]);
            }
            if (!std::isfinite(w.r)) finite = false;
            n.r_max = std::max(n.r_max, w.r);
        }
        // A node holding non-finite geometry is never pruned.
        if (!finite) {
            n.lo = {-kHuge, -kHuge, -kHuge};
            n.hi = {kHuge, kHuge, kHuge};
            n.r_max = std::numeric_limits<double>::infinity();
        }
        auto id = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back(n);
        if (e - b > kLeaf) {
            int axis = 0;
            double extent = -1;
            for (int k = 0; k < 3; ++k)
                if (n.hi[k] - n.lo[k] > extent) extent = n.hi[k] - n.lo[k], axis = k;
            std::uint32_t mid = b + (e - b) / 2;
            std::nth_element(order_.begin() + b, order_.begin() + mid, order_.begin() + e,
                             [&](std::uint32_t i, std::uint32_t j) {
                                 double a = faces_[i].x[axis], c = faces_[j].x[axis];
                                 if (a != c) return a < c;  // NaN compares false both ways
                                 return i < j;
                             });
            std::int32_t l = build(b, mid);
            std::int32_t r = build(mid, e);
            nodes_[id].left = l;
            nodes_[id].right = r;
        }
        return id;
    }

    // Lower bound of every candidate below the node: distance to its box less r_max.
    double bound(const Node& n, const Vec3& c) const {
        double s = 0;
        for (int k = 0; k < 3; ++k) {
            double d = std::max({n.lo[k] - c[k], 0.0, c[k] - n.hi[k]});
            s += d * d;
        }
        return std::sqrt(s) - n.r_max;
    }

    void search(std::int32_t id, const Vec3& c, double& best) const {
        const Node& n = nodes_[id];
        // Slack of a few ulps keeps ties that rounding might separate.
        if (bound(n, c) > best + 1e-12 * std::fabs(best)) return;
        if (n.left < 0) {
            for (std::uint32_t i = n.begin; i < n.end; ++i) best = min_num(best, candidate(c, faces_[order_[i]]));
            return;
        }
        double bl = bound(nodes_[n.left], c), br = bound(nodes_[n.right], c);
        if (bl <= br) {
            search(n.left, c, best);
            search(n.right, c, best);
        } else {
            search(n.right, c, best);
            search(n.left, c, best);
        }
    }

    std::vector<WallFace> faces_;
    std::vector<std::uint32_t> order_;
    std::vector<Node> nodes_;
};

std::vector<WallFace> wall_faces_of(const FvMesh& m, const std::vector<std::uint64_t>& list) {
    std::vector<WallFace> out;
    out.reserve(list.size());
    for (std::uint64_t f : list) {
        double a = m.face_areas[f];
        double r = m.dim == 2 ? 0.5 * a : std::sqrt(a / kPi);
        out.push_back({m.face_centres[f], m.face_area_vectors[f], a, r});
    }
    return out;
}

// The moves of a centre to its periodic images: 0 first, then every sum of the distinct
// shifts (up to sign) taken -1, 0 or +1 times. Without periodic faces, 0 alone.
std::vector<Vec3> periodic_images(const FvMesh& m) {
    std::vector<Vec3> shifts;
    for (const Vec3& s : m.face_shifts) {
        if (s[0] == 0 && s[1] == 0 && s[2] == 0) continue;
        const bool known = std::any_of(shifts.begin(), shifts.end(), [&](const Vec3& t) {
            return (t[0] == s[0] && t[1] == s[1] && t[2] == s[2]) || (t[0] == -s[0] && t[1] == -s[1] && t[2] == -s[2]);
        });
        if (!known) shifts.push_back(s);
    }
    std::vector<Vec3> images{Vec3{0, 0, 0}};
    for (const Vec3& s : shifts) {
        const std::size_t n = images.size();
        for (std::size_t i = 0; i < n; ++i) {
            images.push_back(images[i] + s);
            images.push_back(images[i] - s);
        }
    }
    return images;
}

// The distance seen directly, or the nearest image's where that is nearer beyond round-off.
double across(double direct, double image) { return image < direct - 1e-12 * direct ? image : direct; }

}  // namespace

std::vector<double> FvMesh::wall_distance(const std::vector<std::uint64_t>& wall_faces) const {
    Tree tree(wall_faces_of(*this, wall_faces));
    std::vector<double> out(n_cells, 1e30);
    if (wall_faces.empty()) return out;
    const std::vector<Vec3> images = periodic_images(*this);
    std::size_t parts = n_cells >= 4096 ? qor_linalg::par::n_threads() : 1;
    qor_linalg::par::par_fill(out, parts, [&](std::size_t c) {
        // An image counts only where nearer than the wall seen directly: its search starts from
        // that distance and skips the farther nodes (a box periodic in x, y and z took 27 full
        // searches per cell). The distance kept is the same.
        const double direct = tree.nearest(cell_centres[c]);
        double image = direct;
        for (std::size_t i = 1; i < images.size(); ++i) image = tree.nearest(cell_centres[c] + images[i], image);
        return finish(across(direct, image));
    });
    return out;
}

std::vector<double> FvMesh::wall_distance_brute_force(const std::vector<std::uint64_t>& wall_faces) const {
    auto faces = wall_faces_of(*this, wall_faces);
    const std::vector<Vec3> images = periodic_images(*this);
    std::vector<double> out(n_cells);
    for (std::uint64_t c = 0; c < n_cells; ++c) {
        double direct = kHuge, image = kHuge;
        for (const auto& w : faces) direct = min_num(direct, candidate(cell_centres[c], w));
        for (std::size_t i = 1; i < images.size(); ++i)
            for (const auto& w : faces) image = min_num(image, candidate(cell_centres[c] + images[i], w));
        out[c] = finish(across(direct, image));
    }
    return out;
}

}  // namespace qor_fv::mesh
