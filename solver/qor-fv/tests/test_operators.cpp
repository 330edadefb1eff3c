#include "fv_fixtures.hpp"
#include "solver/mesh_loops.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

using namespace fvtest;

namespace {

// Interior nodes moved at random so that cells are skewed and non-orthogonal.
MixedMesh jiggled(MixedMesh m, double amount, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-amount, amount);
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const auto& p : m.nodes)
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    for (auto& p : m.nodes) {
        bool inner = true;
        for (unsigned k = 0; k < m.dim; ++k) inner = inner && p[k] > lo[k] + 1e-12 && p[k] < hi[k] - 1e-12;
        if (inner)
            for (unsigned k = 0; k < m.dim; ++k) p[k] += u(gen);
    }
    return m;
}

// Two hexes with a pyramid and tetrahedra on top: a mixed 3D mesh.
MixedMesh mixed() {
    MixedMesh m;
    m.dim = 3;
    m.nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1},
               {0.5, 0.5, 1.6}, {0.4, -0.6, 1.4}, {2, 0, 0}, {2, 1, 0}, {2, 0, 1}, {2, 1, 1}, {2.0, 0.5, 1.7}};
    m.cells = {{CellType::Hex8, {0, 1, 2, 3, 4, 5, 6, 7}},
               {CellType::Pyramid5, {4, 5, 6, 7, 8}},
               {CellType::Tet4, {4, 5, 8, 9}},
               {CellType::Prism6, {1, 10, 2, 5, 12, 6}},
               {CellType::Prism6, {10, 11, 2, 12, 13, 6}},
               {CellType::Tet4, {5, 12, 6, 14}}};
    return m;
}

// Per cell the smallest and largest of its value and the values across its faces.
std::pair<std::vector<double>, std::vector<double>> neighbour_bounds(const FvMesh& m, const std::vector<double>& v,
                                                                     const std::vector<double>& b) {
    std::vector<double> lo(v), hi(v);
    for (std::uint64_t f = 0; f < m.n_faces(); ++f) {
        const std::uint64_t p = m.owner[f];
        const double other = f < m.n_internal ? v[m.neighbour[f]] : b[f - m.n_internal];
        lo[p] = std::min(lo[p], other), hi[p] = std::max(hi[p], other);
        if (f < m.n_internal) {
            const std::uint64_t n = m.neighbour[f];
            lo[n] = std::min(lo[n], v[p]), hi[n] = std::max(hi[n], v[p]);
        }
    }
    return {lo, hi};
}

// A rough field on skewed tetrahedra (cell and boundary values at random in [-1, 1]): the
// unlimited gradient overshoots at many faces.
struct RoughField {
    FvMesh mesh;
    std::vector<double> cells, boundary;
};

RoughField rough_field() {
    RoughField r{fv(jiggled(box(1, 1, 1, 4, 4, 4, CellType::Tet4), 0.06, 7)), {}, {}};
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1, 1);
    r.cells.resize(r.mesh.n_cells);
    r.boundary.resize(r.mesh.n_boundary());
    for (auto& x : r.cells) x = u(gen);
    for (auto& x : r.boundary) x = u(gen);
    return r;
}

}  // namespace

struct LinearCase {
    const char* name;
    std::function<MixedMesh()> mesh;
};

class LinearField : public ::testing::TestWithParam<LinearCase> {};

TEST_P(LinearField, LeastSquaresGradientIsExact) {
    FvMesh m = fv(GetParam().mesh());
    const Vec3 a = m.dim == 2 ? Vec3{1.5, -2.25, 0} : Vec3{1.5, -2.25, 0.75};
    auto field = [&](const Vec3& x) { return dot(a, x) + 3.0; };
    std::vector<double> v(m.n_cells), b(m.n_boundary());
    for (std::uint64_t c = 0; c < m.n_cells; ++c) v[c] = field(m.cell_centres[c]);
    for (std::uint64_t f = m.n_internal; f < m.n_faces(); ++f) b[f - m.n_internal] = field(m.face_centres[f]);
    auto g = m.gradient(v, b);
    for (std::uint64_t c = 0; c < m.n_cells; ++c)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[c][k], a[k], 1e-10) << "cell " << c;
    if (m.dim == 2) {
        for (const auto& gc : g) EXPECT_EQ(gc[2], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, LinearField,
    ::testing::Values(LinearCase{"tri3", [] { return jiggled(rect(1, 1, 6, 5, CellType::Tri3), 0.04, 1); }},
                      LinearCase{"quad4", [] { return jiggled(rect(2, 1, 6, 5, CellType::Quad4), 0.05, 2); }},
                      LinearCase{"tet4", [] { return jiggled(box(1, 1, 1, 3, 3, 3, CellType::Tet4), 0.05, 3); }},
                      LinearCase{"hex8", [] { return jiggled(box(1, 2, 1, 3, 3, 3, CellType::Hex8), 0.08, 4); }},
                      LinearCase{"mixed", mixed}),
    [](const auto& info) { return info.param.name; });

TEST(GaussGradient, ConstantFieldHasNoGradient) {
    FvMesh m = fv(mixed());
    std::vector<double> v(m.n_cells, 4.0), b(m.n_boundary(), 4.0);
    for (const auto& g : m.gauss_gradient(v, b, nullptr))
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], 0.0, 1e-13);
}

TEST(GaussGradient, CorrectionVanishesOnEqualSquares) {
    FvMesh m = fv(rect(1, 1, 4, 4));
    for (std::uint64_t f = 0; f < m.n_internal; ++f) EXPECT_DOUBLE_EQ(m.face_weights[f], 0.5);
    std::vector<double> v(m.n_cells), b(m.n_boundary());
    for (std::uint64_t c = 0; c < m.n_cells; ++c) v[c] = m.cell_centres[c][0] * m.cell_centres[c][1];
    for (std::uint64_t f = m.n_internal; f < m.n_faces(); ++f)
        b[f - m.n_internal] = m.face_centres[f][0] * m.face_centres[f][1];
    mesh::Gradient corr(m.n_cells, Vec3{7, -3, 0});
    auto g0 = m.gauss_gradient(v, b, nullptr), g1 = m.gauss_gradient(v, b, &corr);
    for (std::uint64_t c = 0; c < m.n_cells; ++c)
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(g0[c][k], g1[c][k]);
}

TEST(LimitedGradient, ReconstructionsStayWithinTheNeighbourValues) {
    auto [m, v, b] = rough_field();
    auto g = m.gradient(v, b);
    auto lim = m.limited_gradient(v, b, g);
    const auto [lo, hi] = neighbour_bounds(m, v, b);
    std::uint64_t overshoots = 0;
    for (std::uint64_t c = 0; c < m.n_cells; ++c) {
        // The limited gradient is the gradient scaled by a factor in [0, 1].
        const double scale = dot(lim[c], g[c]) / dot(g[c], g[c]);
        EXPECT_GE(scale, 0.0);
        EXPECT_LE(scale, 1.0 + 1e-12);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(lim[c][k], scale * g[c][k], 1e-12 * norm(g[c]));
        for (std::uint64_t f : m.cell_faces[c]) {
            const Vec3 r = m.face_centres[f] - m.cell_centres[c];
            if (v[c] + dot(g[c], r) > hi[c] + 1e-12 || v[c] + dot(g[c], r) < lo[c] - 1e-12) ++overshoots;
            EXPECT_LE(v[c] + dot(lim[c], r), hi[c] + 1e-12) << "cell " << c << " face " << f;
            EXPECT_GE(v[c] + dot(lim[c], r), lo[c] - 1e-12) << "cell " << c << " face " << f;
        }
    }
    EXPECT_GT(overshoots, 100u);
}

TEST(LimitedGradient, AMarginLimitsOnlyOvershootsPastItsShareOfTheSpread) {
    auto [m, v, b] = rough_field();
    auto g = m.gradient(v, b);
    const auto [lo, hi] = neighbour_bounds(m, v, b);
    const std::vector<double> strict = m.gradient_limiter(v, b, g);
    for (double margin : {0.25, 1.0}) {
        const std::vector<double> psi = m.gradient_limiter(v, b, g, margin);
        std::uint64_t eased = 0;
        for (std::uint64_t c = 0; c < m.n_cells; ++c) {
            EXPECT_GE(psi[c], strict[c]);
            EXPECT_LE(psi[c], 1.0);
            eased += psi[c] > strict[c];
            const double spread = margin * (hi[c] - lo[c]);
            double worst = 0;  // the largest reconstruction past the widened bounds
            for (std::uint64_t f : m.cell_faces[c]) {
                const double x = v[c] + psi[c] * dot(g[c], m.face_centres[f] - m.cell_centres[c]);
                worst = std::max({worst, x - (hi[c] + spread), (lo[c] - spread) - x});
            }
            EXPECT_LE(worst, 1e-12) << "cell " << c;
        }
        EXPECT_GT(eased, 10u) << "margin " << margin;
    }
}

TEST(LimitedGradient, KeepsALinearFieldOnBoxesAndFlattensAnExtremum) {
    FvMesh m = fv(box(1, 1, 1, 4, 4, 4));
    const Vec3 a{1.5, -2.25, 0.75};
    std::vector<double> v(m.n_cells), b(m.n_boundary());
    for (std::uint64_t c = 0; c < m.n_cells; ++c) v[c] = dot(a, m.cell_centres[c]);
    for (std::uint64_t f = m.n_internal; f < m.n_faces(); ++f) b[f - m.n_internal] = dot(a, m.face_centres[f]);
    auto g = m.gradient(v, b);
    EXPECT_EQ(m.limited_gradient(v, b, g), g);
    // A cell raised above all its neighbours gets no gradient at all.
    std::uint64_t peak = 21;  // an interior cell of the 4 x 4 x 4 block
    ASSERT_EQ(m.cell_faces[peak].size(), 6u);
    for (std::uint64_t f : m.cell_faces[peak]) ASSERT_LT(f, m.n_internal);
    v[peak] += 10;
    auto lim = m.limited_gradient(v, b, m.gradient(v, b));
    EXPECT_EQ(lim[peak], (Vec3{0, 0, 0}));
}

TEST(WallDistance, EdgeCases) {
    FvMesh m = fv(rect(2, 2, 1, 1));  // one cell, centre (1, 1), bottom edge of length 2
    EXPECT_EQ(m.wall_distance({}), std::vector<double>{1e30});
    std::uint64_t bottom = m.patch("bottom")->start;
    EXPECT_DOUBLE_EQ(m.wall_distance({bottom})[0], 1.0);
    // A cell 3 m along the edge line of a wall face of length 2: 3 - 1.
    // Cell 1 of the strip has its centre at (3, 1); the face made to lie along
    // y = 1 with its centre at (0, 1) puts that centre on its edge line.
    FvMesh s = fv(rect(8, 2, 4, 1));
    std::uint64_t left = s.patch("left")->start;
    s.face_area_vectors[left] = {0, 2, 0};
    EXPECT_DOUBLE_EQ(s.wall_distance({left})[1], 2.0);
    EXPECT_EQ(s.wall_distance({left})[0], 1e-30);  // within the face's radius, on its line
}

TEST(WallDistance, CentreInTheWallPlane) {
    // A wall face whose centre coincides with a cell centre gives 1e-30.
    FvMesh m = fv(rect(2, 2, 1, 1));
    FvMesh copy = m;
    copy.face_centres[copy.patch("bottom")->start] = copy.cell_centres[0];
    EXPECT_EQ(copy.wall_distance({copy.patch("bottom")->start})[0], 1e-30);
}

TEST(WallDistance, TreeEqualsBruteForce) {
    for (auto mm : {jiggled(box(1, 1, 2, 8, 7, 9, CellType::Tet4), 0.02, 5),
                    jiggled(rect(3, 1, 40, 17, CellType::Tri3), 0.01, 6), mixed()}) {
        FvMesh m = fv(mm);
        std::vector<std::uint64_t> walls;
        for (std::uint64_t f = m.n_internal; f < m.n_faces(); f += 1 + f % 3) walls.push_back(f);
        EXPECT_EQ(m.wall_distance(walls), m.wall_distance_brute_force(walls));
    }
    // Periodic in x, y and z (26 images, each search bounded by the distance seen directly), the
    // walls the internal faces near one corner: the cells near the far corners see them only
    // across the pairs, the others directly.
    FvMesh m = fv(box(1, 1, 1, 6, 5, 4), {{"left", "right"}, {"bottom", "top"}, {"front", "back"}});
    std::vector<std::uint64_t> walls;
    for (std::uint64_t f = 0; f < m.n_internal; ++f)
        if (norm(m.face_centres[f]) < 0.45) walls.push_back(f);
    const std::vector<double> d = m.wall_distance(walls);
    EXPECT_EQ(d, m.wall_distance_brute_force(walls));
    EXPECT_LT(*std::max_element(d.begin(), d.end()), 0.6);  // 1.08 seen directly
}

// A wall beside a periodic end is as near to the cells across the pair as to its mirror
// cells on its own side (the search took the plain centres, and a turbulent channel with a rib
// on its floor at a periodic end ran 32 % off the one with the rib inside).
TEST(WallDistance, SeesWallsAcrossPeriodicPairs) {
    // the wall: the bottom face of the first cell, centre (0.25, 0, 0.25)
    struct Case {
        FvMesh m;
        Vec3 across, mirror;  // a cell across the pairs from the wall, its mirror on the wall's side
    };
    for (Case& k : std::vector<Case>{
             {fv(rect(4, 1, 8, 2), {{"left", "right"}}), {3.75, 0.25, 0}, {0.75, 0.25, 0}},
             {fv(box(2, 1, 2, 4, 2, 4), {{"left", "right"}, {"front", "back"}}), {1.75, 0.25, 1.75},
              {0.75, 0.25, 0.75}}}) {
        FvMesh& m = k.m;
        std::uint64_t wall = m.n_internal;
        for (std::uint64_t f = m.n_internal; f < m.n_faces(); ++f)
            if (norm(m.face_centres[f] - Vec3{0.25, 0, m.dim == 3 ? 0.25 : 0.0}) < 1e-12) wall = f;
        ASSERT_LT(wall, m.n_faces());
        auto cell = [&](const Vec3& x) {
            for (std::uint64_t c = 0; c < m.n_cells; ++c)
                if (norm(m.cell_centres[c] - x) < 1e-12) return c;
            ADD_FAILURE() << "no cell at " << x[0] << ", " << x[1] << ", " << x[2];
            return std::uint64_t{0};
        };
        const std::vector<double> d = m.wall_distance({wall});
        EXPECT_NEAR(d[cell(k.across)], d[cell(k.mirror)], 1e-12) << m.dim << "D";
        EXPECT_LT(d[cell(k.across)], 0.5) << m.dim << "D";
        EXPECT_EQ(d, m.wall_distance_brute_force({wall})) << m.dim << "D";
    }
}

TEST(NonOrthogonality, ZeroOnBoxesAndWithoutInternalFaces) {
    EXPECT_EQ(fv(rect(2, 1, 5, 3)).max_non_orthogonality(), 0.0);
    EXPECT_EQ(fv(box(1, 2, 3, 2, 2, 2)).max_non_orthogonality(), 0.0);
    EXPECT_EQ(fv(rect(1, 1, 1, 1)).max_non_orthogonality(), 0.0);
}

TEST(NonOrthogonality, ShearedCellsGiveTheShearAngle) {
    MixedMesh m = rect(2, 1, 2, 1);
    for (auto& p : m.nodes) p[0] += p[1] * std::tan(30 * M_PI / 180);  // shear by 30 degrees
    EXPECT_NEAR(fv(m).max_non_orthogonality(), 30.0, 1e-10);
}

TEST(LimitedGradient, BothLimitersOfOnePassEqualTheSeparateOnes) {
    auto [m, v, b] = rough_field();
    auto g = m.gradient(v, b);
    std::vector<double> plain, widened;
    m.gradient_limiters(v, b, g, 0.25, &plain, &widened);
    EXPECT_EQ(plain, m.gradient_limiter(v, b, g));
    EXPECT_EQ(widened, m.gradient_limiter(v, b, g, 0.25));
    std::vector<double> only;
    m.gradient_limiters(v, b, g, 0.25, nullptr, &only);
    EXPECT_EQ(only, widened);
}

// The cell loops read the mesh's flattened face stencil; a mesh without one (cleared, or
// made by hand) builds it for the call and gives the same bits.
TEST(FaceStencil, AMeshWithoutItGivesTheSameBits) {
    auto [m, v, b] = rough_field();
    FvMesh bare = m;
    bare.stencil = {};
    EXPECT_EQ(m.gradient(v, b), bare.gradient(v, b));
    const auto g = m.gradient(v, b);
    EXPECT_EQ(m.gauss_gradient(v, b, &g), bare.gauss_gradient(v, b, &g));
    EXPECT_EQ(m.gradient_limiter(v, b, g, 0.25), bare.gradient_limiter(v, b, g, 0.25));
    ASSERT_EQ(m.stencil.other.size(), m.cell_faces.index.size());
}

namespace {

// The limiter factors by their definition, entry by entry with a division per bound.
std::vector<double> reference_limiter(const FvMesh& m, const std::vector<double>& v, const std::vector<double>& b,
                                      const std::vector<Vec3>& g, double margin) {
    const auto [lo, hi] = neighbour_bounds(m, v, b);
    std::vector<double> out(m.n_cells);
    for (std::uint64_t c = 0; c < m.n_cells; ++c) {
        const double spread = margin * (hi[c] - lo[c]);
        const double top = margin > 0 ? hi[c] + spread : hi[c], bottom = margin > 0 ? lo[c] - spread : lo[c];
        double psi = 1.0;
        for (std::uint64_t f : m.cell_faces[c]) {
            const double step = dot(g[c], m.face_centres[f] - m.cell_centres[c]);
            if (step == 0) continue;
            const double r = step > 0 ? (top - v[c]) / step : (bottom - v[c]) / step;
            if (r < psi) psi = r > 0 ? r : 0.0;
        }
        out[c] = psi;
    }
    return out;
}

struct LimiterCase {
    const char* name;
    MixedMesh mesh;
    // Field of the cell or face centre.
    double (*field)(const Vec3&);
};

double ripple(const Vec3& x) { return std::sin(7 * x[0]) * std::cos(5 * x[1]) + x[2] * x[2]; }
// Constant along y and z: every face normal to x has a zero step.
double steps_in_x(const Vec3& x) { return std::floor(4 * x[0]) + 0.3 * x[0]; }

}  // namespace

class GradientWithLimiters : public ::testing::TestWithParam<int> {};

// The fused pass gives the bits of gradient followed by gradient_limiters, and those are the
// factors of the definition; for rough, smooth and stepped fields, with and without a margin.
TEST_P(GradientWithLimiters, OnePassGivesTheBitsOfTheSeparateCallsAndOfTheDefinition) {
    const LimiterCase cases[] = {
        {"skewed tets", jiggled(box(1, 1, 1, 4, 4, 4, CellType::Tet4), 0.06, 7), ripple},
        {"jiggled triangles", jiggled(rect(1, 1, 9, 7, CellType::Tri3), 0.02, 3), ripple},
        {"mixed", mixed(), ripple},
        {"quads, stepped field", rect(2, 1, 12, 3), steps_in_x},
    };
    const LimiterCase& k = cases[GetParam() / 2];
    const double margin = GetParam() % 2 ? 0.25 : 0.0;
    SCOPED_TRACE(std::string(k.name) + ", margin " + std::to_string(margin));
    FvMesh m = fv(k.mesh);
    std::vector<double> v(m.n_cells), b(m.n_boundary());
    for (std::uint64_t c = 0; c < m.n_cells; ++c) v[c] = k.field(m.cell_centres[c]);
    for (std::uint64_t f = m.n_internal; f < m.n_faces(); ++f) b[f - m.n_internal] = k.field(m.face_centres[f]);
    if (GetParam() / 2 == 0) v[5] += 3;  // an extremum: a factor of 0
    const auto g = m.gradient(v, b);
    std::vector<double> plain, widened;
    m.gradient_limiters(v, b, g, margin, &plain, &widened);

    std::vector<Vec3> fused;
    std::vector<double> fused_plain, fused_widened;
    m.gradient_with_limiters(v, b, fused, margin, &fused_plain, &fused_widened);
    EXPECT_EQ(fused, g);
    EXPECT_EQ(fused_plain, plain);
    EXPECT_EQ(fused_widened, widened);
    std::vector<Vec3> alone;
    m.gradient_with_limiters(v, b, alone, margin, nullptr, nullptr);
    EXPECT_EQ(alone, g);
    // Several fields in one pass: the bits of each field's own call (limited or not).
    std::vector<double> w(m.n_cells), wb(m.n_boundary());
    for (std::uint64_t c = 0; c < m.n_cells; ++c) w[c] = v[c] * v[c] - 2 * m.cell_centres[c][1];
    for (std::uint64_t f = m.n_internal; f < m.n_faces(); ++f) wb[f - m.n_internal] = -b[f - m.n_internal];
    std::vector<Vec3> gv, gw, gw_alone, gv_plain_only;
    std::vector<double> wp, ww, wp_alone, ww_alone, vp;
    const qor_fv::mesh::GradientJob jobs[] = {
        {&v, &b, &gv, nullptr, nullptr}, {&w, &wb, &gw, &wp, &ww}, {&v, &b, &gv_plain_only, &vp, nullptr}};
    qor_fv::mesh::gradients_with_limiters(m, jobs, 3, margin);
    m.gradient_with_limiters(w, wb, gw_alone, margin, &wp_alone, &ww_alone);
    EXPECT_EQ(gv, g);
    EXPECT_EQ(gw, gw_alone);
    EXPECT_EQ(wp, wp_alone);
    EXPECT_EQ(ww, ww_alone);
    EXPECT_EQ(gv_plain_only, g);
    EXPECT_EQ(vp, plain);
    // Two fields, the limited one first: the same bits.
    std::vector<Vec3> gw2, gv2;
    std::vector<double> wp2, ww2;
    const qor_fv::mesh::GradientJob pair[] = {{&w, &wb, &gw2, &wp2, &ww2}, {&v, &b, &gv2, nullptr, nullptr}};
    qor_fv::mesh::gradients_with_limiters(m, pair, 2, margin);
    EXPECT_EQ(gw2, gw_alone);
    EXPECT_EQ(wp2, wp_alone);
    EXPECT_EQ(ww2, ww_alone);
    EXPECT_EQ(gv2, g);

    EXPECT_EQ(plain, reference_limiter(m, v, b, g, 0.0));
    EXPECT_EQ(widened, reference_limiter(m, v, b, g, margin));
    // The cases limit somewhere, and leave some cells alone.
    EXPECT_LT(*std::min_element(plain.begin(), plain.end()), 1.0);
    EXPECT_EQ(*std::max_element(plain.begin(), plain.end()), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GradientWithLimiters, ::testing::Range(0, 8));
