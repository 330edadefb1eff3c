/*
 * Builds the quadrature points and weights over which element integrals are summed. gauss_legendre
 * holds the one-dimensional rules on -1..1, and gauss_cell_rule multiplies them out into rows of
 * three natural coordinates and a weight, collapsing the square or cube onto triangles and
 * tetrahedra. facet_rule fixes four points per direction and draws on both. Nothing is shared
 * between calls, and an unsupported type or point count throws qor::InternalError.
 */
#include "qor_mech/element/gauss_rule.hpp"

#include "qor_linalg/error.hpp"

#include <string>

namespace qor_mech::element {

using qor_mesh::CellType;

// Pairs of abscissa and weight in ascending order; the weights sum to 2, the length of -1..1. An
// n-point rule is exact for polynomials up to degree 2n - 1, so n = 2 integrates cubics exactly.
std::vector<std::array<double, 2>> gauss_legendre(unsigned n) {
    switch (n) {
        case 1:
            return {{0.0, 2.0}};
        case 2: {
            const double x = 0.5773502691896258;  // 1/sqrt(3) as evaluated in double
            return {{-x, 1.0}, {x, 1.0}};
        }
        case 3: {
            const double x = 0.77459666924148337703585307995648;
            const double w0 = 0.88888888888888888888888888888889;
            const double w1 = 0.55555555555555555555555555555556;
            return {{-x, w1}, {0.0, w0}, {x, w1}};
        }
        case 4: {
            const double x0 = 0.33998104358485626480266575910324;
            const double x1 = 0.86113631159405257522394648889281;
            const double w0 = 0.65214515486254614262693605077800;
            const double w1 = 0.34785484513745385737306394922200;
            return {{-x1, w1}, {-x0, w0}, {x0, w0}, {x1, w1}};
        }
        case 5: {
            const double x1 = 0.53846931010568309103631442070021;
            const double x2 = 0.90617984593866399279762687829939;
            const double w0 = 0.56888888888888888888888888888889;
            const double w1 = 0.47862867049936646804129151483564;
            const double w2 = 0.23692688505618908751426404071992;
            return {{-x2, w2}, {-x1, w1}, {0.0, w0}, {x1, w1}, {x2, w2}};
        }
        default:
            throw qor::InternalError("gauss_legendre: n must be 1..=5");
    }
}

// The type is checked before n is used, so a type that is no cell throws even with a valid n.
// Without n, linear cells take 2 points per direction and quadratic ones 3: Quad4 gets 4 points,
// Tet10 gets 27.
Rule gauss_cell_rule(CellType type, std::optional<unsigned> n) {
    unsigned def = 0;
    switch (type) {
        case CellType::Tri3:
        case CellType::Quad4:
        case CellType::Tet4:
        case CellType::Hex8:
            def = 2;
            break;
        case CellType::Tri6:
        case CellType::Quad9:
        case CellType::Tet10:
            def = 3;
            break;
        default:
            throw qor::InternalError("gauss_cell_rule: " + std::string(qor_mesh::name(type)) +
                                     " is not a cell type");
    }
    const auto g = gauss_legendre(n.value_or(def));
    Rule rule;
    switch (type) {
        case CellType::Quad4:
        case CellType::Quad9:
            for (const auto& a : g)
                for (const auto& b : g) rule.push_back({a[0], b[0], 0.0, a[1] * b[1]});
            break;
        case CellType::Hex8:
            for (const auto& a : g)
                for (const auto& b : g)
                    for (const auto& c : g) rule.push_back({a[0], b[0], c[0], a[1] * b[1] * c[1]});
            break;
        case CellType::Tri3:
        case CellType::Tri6:
            // For a given s the second coordinate runs over 0..1 - s only, so the strip's width (1
            // - s) and the two halvings of -1..1 enter the weight. With n = 2 the weights sum to
            // 0.5, the area of the triangle.
            for (const auto& a : g) {
                const double s = (1.0 + a[0]) / 2.0;
                for (const auto& b : g) {
                    rule.push_back({s, (1.0 + b[0]) / 2.0 * (1.0 - s), 0.0, a[1] * b[1] * (1.0 - s) / 4.0});
                }
            }
            break;
        default:  // Tet4, Tet10
            // The cube is collapsed twice: the second coordinate shrinks by (1 - s), the third by
            // (1 - s)(1 - r), and their product is the Jacobian in the weight. From n = 2 on the
            // weights sum to 1/6, the tetrahedron's volume.
            for (const auto& a : g) {
                const double s = (1.0 + a[0]) / 2.0;
                for (const auto& b : g) {
                    const double r = (1.0 + b[0]) / 2.0;
                    for (const auto& c : g) {
                        rule.push_back({s, r * (1.0 - s), (1.0 + c[0]) / 2.0 * (1.0 - s) * (1.0 - r),
                                        a[1] * b[1] * c[1] * (1.0 - s) * (1.0 - s) * (1.0 - r) / 8.0});
                    }
                }
            }
            break;
    }
    return rule;
}

Rule facet_rule(CellType type) {
    switch (type) {
        case CellType::Line2:
        case CellType::Line3: {
            Rule rule;
            for (const auto& p : gauss_legendre(4)) rule.push_back({p[0], 0.0, 0.0, p[1]});
            return rule;
        }
        case CellType::Tri3:
        case CellType::Tri6:
        case CellType::Quad4:
        case CellType::Quad9:
            return gauss_cell_rule(type, 4);
        default:
            throw qor::InternalError("facet_rule: " + std::string(qor_mesh::name(type)) +
                                     " is not a facet type");
    }
}

}  // namespace qor_mech::element
