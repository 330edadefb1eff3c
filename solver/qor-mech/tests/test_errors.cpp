// Every error text of the element library and kernels, as the caller sees it.
#include "fe_support.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "element/shape.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "solid/geometric_stiffness.hpp"
#include "qor_mech/solid/internal_modes.hpp"
#include "solid/mass.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace {

using namespace qor_mech;
using qor_mesh::CellType;

// Which exception class a case must raise: User stands for qor::UserError and Internal for
// qor::InternalError. In the table User goes with bad geometry, finite-volume-only cells and
// singular matrices, Internal with arguments that a calling routine got wrong.
enum class Kind { User, Internal };

// One row of the table. The failing call is stored as a closure, so building the table raises
// nothing and the exception appears when the test body runs call.
struct ErrorCase {
    // Doubles as the suffix of the generated test name, so it must be unique in the table and use
    // characters that GoogleTest accepts in names.
    const char* name;
    std::function<void()> call;
    Kind kind;
    std::string text;
};

// GoogleTest prints the parameter through this operator in its reports; without it the struct
// would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

// A bottom triangle at z = 0 followed by the same triangle at z = 1. The shape is properly formed,
// so a refusal comes from the cell type and not from the geometry.
std::vector<Vec3> prism_nodes() {
    return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
}
std::vector<Vec3> pyramid_nodes() { return {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 1}}; }
// Evaluation point shared by the table. The clockwise and inverted cells evaluated here are a
// square, a triangle and a tetrahedron with an affine mapping, so their determinant is the same at
// whatever point is used.
const Vec3 kO = {0, 0, 0};
// The determinant is passed as text because its format is part of what is checked: three decimals
// and an exponent without padding, as in -1.200e1, where printf would give -1.200e+01. A NaN must
// read "NaN".
std::string jac(const char* det, const char* type) {
    return std::string("non-positive Jacobian (") + det + ") in a " + type + " element: check node ordering";
}
std::string fv_only(const char* type) {
    return std::string(type) + " elements are supported by the finite-volume solver only";
}

// The expected determinants can be worked out by hand. The unit square listed clockwise has both
// axes swapped with half-edges of 0.5, so det = 0 * 0 - 0.5 * 0.5 = -0.25. The swapped triangle
// gives -1, and the tetrahedron with edges 2, 2 and 3 gives -12. Eight coincident nodes give 0,
// which shows that zero is refused along with negative values.
const std::vector<ErrorCase> kCases = {
    {"QuadClockwise",
     [] { element::eval_cell(CellType::Quad4, std::vector<Vec3>{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, kO, 2); },
     Kind::User, jac("-2.500e-1", "Quad4")},
    {"TriClockwise",
     [] { element::eval_cell(CellType::Tri3, std::vector<Vec3>{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, kO, 2); },
     Kind::User, jac("-1.000e0", "Tri3")},
    {"TetInverted",
     [] { element::eval_cell(CellType::Tet4, std::vector<Vec3>{{0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {0, 0, 3}}, kO, 3); },
     Kind::User, jac("-1.200e1", "Tet4")},
    {"HexCollapsed", [] { element::eval_cell(CellType::Hex8, std::vector<Vec3>(8, Vec3{1, 2, 3}), kO, 3); },
     Kind::User, jac("0.000e0", "Hex8")},
    {"NaNCoordinate",
     [] {
         // Every comparison with NaN is false, so a plain det <= 0 test would let this cell
         // through. The case pins down that one bad coordinate in a midside node is still reported
         // as a non-positive Jacobian.
         const double nan = std::numeric_limits<double>::quiet_NaN();
         element::eval_cell(CellType::Tri6, std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5, 0, 0}, {nan, 0.5, 0}, {0, 0.5, 0}},
                            {0.2, 0.2, 0}, 2);
     },
     Kind::User, jac("NaN", "Tri6")},
    {"PlaneCellIn3d", [] { element::eval_cell(CellType::Quad4, fe_support::distorted_cell(CellType::Quad4), kO, 3); },
     Kind::User, jac("0.000e0", "Quad4")},
    {"SolidCellIn2d", [] { element::eval_cell(CellType::Tet10, fe_support::distorted_cell(CellType::Tet10), kO, 2); },
     Kind::User, jac("0.000e0", "Tet10")},
    {"StiffnessClockwise",
     [] {
         // Same clockwise square as QuadClockwise, reached through the stiffness kernel. Its
         // Jacobian is constant over the cell, so the text must again show -2.500e-1 whichever
         // integration point is met first.
         solid::stiffness_with_loads(CellType::Quad4, std::vector<Vec3>{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, 2,
                                     fe_support::d_matrix(2), 3, 1.0, true, true);
     },
     Kind::User, jac("-2.500e-1", "Quad4")},
    {"ShapePrism", [] { element::shape(CellType::Prism6, kO); }, Kind::User, fv_only("Prism6")},
    {"ShapePyramid", [] { element::shape(CellType::Pyramid5, kO); }, Kind::User, fv_only("Pyramid5")},
    {"EvalPrism", [] { element::eval_cell(CellType::Prism6, prism_nodes(), kO, 3); }, Kind::User, fv_only("Prism6")},
    {"StiffnessPrism",
     [] { solid::stiffness_with_loads(CellType::Prism6, prism_nodes(), 3, fe_support::d_matrix(3), 6, 1.0, false, false); },
     Kind::User, fv_only("Prism6")},
    {"StiffnessPyramid",
     [] { solid::stiffness_with_loads(CellType::Pyramid5, pyramid_nodes(), 3, fe_support::d_matrix(3), 6, 1.0, true, true); },
     Kind::User, fv_only("Pyramid5")},
    {"StrainPyramid",
     [] { solid::strain(CellType::Pyramid5, pyramid_nodes(), 3, std::vector<double>(15, 0.0), kO); },
     Kind::User, fv_only("Pyramid5")},
    {"MassPrism", [] { solid::mass(CellType::Prism6, prism_nodes(), 3, 1.0, 1.0); }, Kind::User, fv_only("Prism6")},
    {"GeometricPyramid",
     [] {
         // The callback returns nine zeros merely to satisfy the signature; the expected error
         // depends on the cell type.
         solid::geometric_stiffness(CellType::Pyramid5, pyramid_nodes(), 3,
                                    [](const Vec3&) { return std::array<double, 9>{}; }, 1.0);
     },
     Kind::User, fv_only("Pyramid5")},
    {"RuleLine", [] { element::gauss_cell_rule(CellType::Line2); }, Kind::Internal,
     "gauss_cell_rule: Line2 is not a cell type"},
    {"RulePoint", [] { element::gauss_cell_rule(CellType::Point1, 2); }, Kind::Internal,
     "gauss_cell_rule: Point1 is not a cell type"},
    {"RulePrism", [] { element::gauss_cell_rule(CellType::Prism6); }, Kind::Internal,
     "gauss_cell_rule: Prism6 is not a cell type"},
    {"RulePyramid", [] { element::gauss_cell_rule(CellType::Pyramid5); }, Kind::Internal,
     "gauss_cell_rule: Pyramid5 is not a cell type"},
    {"FacetHex", [] { element::facet_rule(CellType::Hex8); }, Kind::Internal, "facet_rule: Hex8 is not a facet type"},
    {"FacetPoint", [] { element::facet_rule(CellType::Point1); }, Kind::Internal,
     "facet_rule: Point1 is not a facet type"},
    {"FacetTet", [] { element::facet_rule(CellType::Tet10); }, Kind::Internal, "facet_rule: Tet10 is not a facet type"},
    {"NaturalPoint", [] { element::node_natural_coords(CellType::Point1); }, Kind::Internal,
     "node_natural_coords: Point1 unsupported"},
    {"NaturalLine2", [] { element::node_natural_coords(CellType::Line2); }, Kind::Internal,
     "node_natural_coords: Line2 unsupported"},
    {"NaturalLine3", [] { element::node_natural_coords(CellType::Line3); }, Kind::Internal,
     "node_natural_coords: Line3 unsupported"},
    {"NaturalPrism", [] { element::node_natural_coords(CellType::Prism6); }, Kind::Internal,
     "node_natural_coords: Prism6 unsupported"},
    {"NaturalPyramid", [] { element::node_natural_coords(CellType::Pyramid5); }, Kind::Internal,
     "node_natural_coords: Pyramid5 unsupported"},
    {"Legendre0", [] { element::gauss_legendre(0); }, Kind::Internal, "gauss_legendre: n must be 1..=5"},
    {"Legendre6", [] { element::gauss_legendre(6); }, Kind::Internal, "gauss_legendre: n must be 1..=5"},
    {"CellRuleOrder6", [] { element::gauss_cell_rule(CellType::Quad4, 6); }, Kind::Internal,
     "gauss_legendre: n must be 1..=5"},
    {"BubbleTri3", [] { solid::bubble(CellType::Tri3, kO); }, Kind::Internal, "bubble: Tri3 has no bubble enrichment"},
    {"BubbleQuad9", [] { solid::bubble(CellType::Quad9, kO); }, Kind::Internal,
     "bubble: Quad9 has no bubble enrichment"},
    {"BubbleTet4", [] { solid::bubble(CellType::Tet4, kO); }, Kind::Internal, "bubble: Tet4 has no bubble enrichment"},
    {"CentreMissing",
     [] {
         // The evaluation point comes from a valid hexahedron, leaving the null centre evaluation
         // as the one thing wrong when incompatible modes are switched on.
         const auto nodes = fe_support::distorted_cell(CellType::Hex8);
         const auto ep = element::eval_cell(CellType::Hex8, nodes, {0.1, 0.2, 0.3}, 3);
         solid::internal_matrix(CellType::Hex8, ep, nullptr, {0.1, 0.2, 0.3}, 3, true, false);
     },
     Kind::Internal, "centre evaluation for incompatible modes"},
    {"SingularQuad",
     [] {
         // The cell is the same kind of distorted but valid quadrilateral used elsewhere, so the
         // Jacobian check passes. The 0.0 given to d_matrix is what makes the internal-mode matrix
         // singular, here with the first of the two mode flags on.
         solid::stiffness_with_loads(CellType::Quad4, fe_support::distorted_cell(CellType::Quad4), 2,
                                     fe_support::d_matrix(2, 0.0), 3, 1.0, true, false);
     },
     Kind::User, "singular internal-mode matrix"},
    {"SingularTet10Bubble",
     [] {
         // Counterpart of SingularQuad with the flags reversed, so the singular matrix arises from
         // the bubble enrichment alone.
         solid::stiffness_with_loads(CellType::Tet10, fe_support::distorted_cell(CellType::Tet10), 3,
                                     fe_support::d_matrix(3, 0.0), 6, 1.0, false, true);
     },
     Kind::User, "singular internal-mode matrix"},
};

class ErrorText : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorText, ExactTextAndKind) {
    const ErrorCase& c = GetParam();
    try {
        c.call();
        // Reached when the call returns normally. FAIL records a failure and leaves the test body,
        // so neither handler runs.
        FAIL() << "no error";
    } catch (const qor::UserError& e) {
        // Checked with EXPECT so that a wrong class does not hide a wrong text: both mismatches
        // are reported in one run. An exception of some other class passes both handlers and is
        // reported by GoogleTest as a failure.
        EXPECT_EQ(c.kind, Kind::User);
        EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const qor::InternalError& e) {
        EXPECT_EQ(c.kind, Kind::Internal);
        EXPECT_EQ(std::string(e.what()), c.text);
    }
}

// Each row becomes its own test, for example Cases/ErrorText.ExactTextAndKind/QuadClockwise, and
// can be selected by that name.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A kernel failing on a worker thread hands its exception to the caller with
// the same type and text.
TEST(ErrorText, ReachesCallerFromWorkerThread) {
    std::exception_ptr caught;
    std::thread worker([&] {
        try {
            solid::stiffness_with_loads(CellType::Quad4, std::vector<Vec3>{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, 2,
                                        fe_support::d_matrix(2), 3, 1.0, false, false);
        } catch (...) {
            // The exception must be caught inside the thread function, since one that escapes it
            // ends the process through std::terminate.
            caught = std::current_exception();
        }
    });
    // Joining first makes the worker's write to caught visible here, so the pointer can be read
    // without a lock.
    worker.join();
    // Rethrowing a null exception_ptr is undefined, hence a fatal assertion that stops the test if
    // the kernel did not throw.
    ASSERT_TRUE(caught);
    try {
        std::rethrow_exception(caught);
    } catch (const qor::UserError& e) {
        EXPECT_STREQ(e.what(), "non-positive Jacobian (-2.500e-1) in a Quad4 element: check node ordering");
    }
}

// Single-type meshes through the parallel cell loop: a Prism6 or Pyramid5
// mesh gets the finite-volume sentence, a mesh with one folded cell the
// Jacobian sentence, whichever worker meets them.
qor_mesh::Mesh stacked_mesh(qor_mesh::CellType type, const std::vector<Vec3>& cell, std::size_t copies) {
    qor_mesh::Mesh m;
    m.cell_type = type;
    m.dim = qor_mesh::cell_dim(type) == 2 ? 2 : 3;
    for (std::size_t c = 0; c < copies; ++c) {
        qor_mesh::NodeList nl;
        for (const auto& x : cell) {
            // Each copy has its own nodes and is moved 2.0 further along x, so the unit-wide cells
            // never touch. A translation leaves the Jacobian unchanged, and reordering one cell
            // cannot affect its neighbours.
            m.nodes.push_back({x[0] + 2.0 * c, x[1], x[2]});
            nl.push_back(m.nodes.size() - 1);
        }
        m.cells.push_back(nl);
    }
    return m;
}

// Runs the stiffness kernel over the whole mesh and returns the text of the user error. An
// InternalError is deliberately not turned into text: it escapes and fails the calling test.
std::string cell_loop_error(const qor_mesh::Mesh& mesh) {
    const auto d = fe_support::d_matrix(mesh.dim);
    try {
        std::size_t seen = 0;
        for_each_cell_par<solid::ElementStiffness>(
            mesh.cells.size(),
            [&](std::size_t c) {
                // d.size() stands where the table passes the literal 3 for plane and 6 for solid
                // cells, so one call serves both dimensions.
                return solid::stiffness_with_loads(mesh.cell_type, cell_coords(mesh, c), mesh.dim, d, d.size(), 1.0,
                                                   true, true);
            },
            [&](std::size_t, solid::ElementStiffness&&) { ++seen; });
    } catch (const qor::UserError& e) {
        return e.what();
    }
    // Returned when the loop finishes normally; it matches none of the expected sentences, so the
    // comparison in the caller fails.
    return "no error";
}

TEST(ErrorText, FiniteVolumeOnlyMeshesThroughTheCellLoop) {
    EXPECT_EQ(cell_loop_error(stacked_mesh(CellType::Prism6, prism_nodes(), 600)), fv_only("Prism6"));
    EXPECT_EQ(cell_loop_error(stacked_mesh(CellType::Pyramid5, pyramid_nodes(), 600)), fv_only("Pyramid5"));
}

TEST(ErrorText, FoldedCellThroughTheCellLoop) {
    auto mesh = stacked_mesh(CellType::Quad4, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, 600);
    // Swapping the second and fourth node reverses the winding to that of QuadClockwise, which
    // gives the same -0.25. The other 599 cells stay valid, so the error has to come from this
    // one.
    std::swap(mesh.cells[377][1], mesh.cells[377][3]);
    EXPECT_EQ(cell_loop_error(mesh), jac("-2.500e-1", "Quad4"));
}

TEST(Preconditions, ShortNodeListsAndBadDimAreRefused) {
    const std::vector<Vec3> three = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    EXPECT_THROW(element::eval_cell(CellType::Quad4, three, kO, 2), qor::InternalError);
    // Three nodes are right for a Tri3 and they run counter-clockwise, so dimension 4 is the sole
    // reason for refusal.
    EXPECT_THROW(element::eval_cell(CellType::Tri3, three, kO, 4), qor::InternalError);
    EXPECT_THROW(element::eval_facet(CellType::Quad4, three, kO), qor::InternalError);
    EXPECT_THROW(solid::stiffness_with_loads(CellType::Quad4, three, 2, fe_support::d_matrix(2), 3, 1.0, false, false),
                 qor::InternalError);
    const auto quad = fe_support::distorted_cell(CellType::Quad4);
    // The nodes are complete this time, but the size argument is 2 where a plane cell takes 3.
    EXPECT_THROW(solid::stiffness_with_loads(CellType::Quad4, quad, 2, fe_support::d_matrix(2), 2, 1.0, false, false),
                 qor::InternalError);
    // A solid cell combined with the plane matrix and size 3 instead of 6: the two agree with each
    // other but not with dimension 3.
    EXPECT_THROW(solid::stiffness_with_loads(CellType::Hex8, fe_support::distorted_cell(CellType::Hex8), 3,
                                             fe_support::d_matrix(2), 3, 1.0, false, false),
                 qor::InternalError);
}

}  // namespace
