/*
 * Builds the plate stiffness from bending strains taken at the Gauss points and shear strains
 * interpolated from the edge midpoints. geometry gives the shape gradients and Jacobian terms at a
 * natural point, and covariant_shear turns them into strain rows. mitc4_plate_section samples
 * those rows once at the four midpoints, then interpolates them and maps them to x and y at each
 * Gauss point. Column 3k + i is dof i of node k throughout.
 */
#include "structural/mitc4.hpp"

#include "qor_linalg/error.hpp"

#include <cmath>

namespace qor_mech::structural {

namespace {

// Natural coordinates in node order. The tying points depend on it: the edge eta = 1, for one,
// joins nodes 2 and 3 counted from 0.
constexpr double kCorner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};

// Bilinear geometry at (xi, eta): shape values, natural derivatives,
// Jacobian terms, determinant and physical gradients.
struct Geometry {
    double n[4], dxi[4], deta[4];
    double x_xi = 0, y_xi = 0, x_eta = 0, y_eta = 0, det = 0;
    double xi_x = 0, xi_y = 0, eta_x = 0, eta_y = 0;
    double gx[4], gy[4];
};

Geometry geometry(double xi, double eta, std::span<const Point2> nodes) {
    QOR_CHECK(nodes.size() == 4, "MITC4 plate: four nodes expected");
    Geometry g;
    for (int k = 0; k < 4; ++k) {
        const double a = kCorner[k][0], b = kCorner[k][1];
        g.n[k] = (1 + a * xi) * (1 + b * eta) / 4;
        g.dxi[k] = a * (1 + b * eta) / 4;
        g.deta[k] = b * (1 + a * xi) / 4;
        g.x_xi += g.dxi[k] * nodes[k][0];
        g.y_xi += g.dxi[k] * nodes[k][1];
        g.x_eta += g.deta[k] * nodes[k][0];
        g.y_eta += g.deta[k] * nodes[k][1];
    }
    // Negative for clockwise nodes. The inverse terms below divide by the signed value, so the
    // physical gradients hold for either sense.
    g.det = g.x_xi * g.y_eta - g.x_eta * g.y_xi;
    g.xi_x = g.y_eta / g.det;
    g.xi_y = -g.x_eta / g.det;
    g.eta_x = -g.y_xi / g.det;
    g.eta_y = g.x_xi / g.det;
    for (int k = 0; k < 4; ++k) {
        g.gx[k] = g.dxi[k] * g.xi_x + g.deta[k] * g.eta_x;
        g.gy[k] = g.dxi[k] * g.xi_y + g.deta[k] * g.eta_y;
    }
    return g;
}

}  // namespace

Matrix covariant_shear(double xi, double eta, std::span<const Point2> nodes) {
    const Geometry g = geometry(xi, eta, nodes);
    Matrix e = zero_matrix(2, 12);
    for (int k = 0; k < 4; ++k) {
        // The shear strains gxz and gyz projected on the tangent (x_xi, y_xi). The deflection part
        // reduces to dN/dxi: at (0, 1) it is 1/2 for node 2, -1/2 for node 3 and 0 for the others,
        // half the difference in deflection along that edge.
        e[0][3 * k] = g.x_xi * g.gx[k] + g.y_xi * g.gy[k];
        e[0][3 * k + 1] = g.n[k] * g.x_xi;
        e[0][3 * k + 2] = g.n[k] * g.y_xi;
        e[1][3 * k] = g.x_eta * g.gx[k] + g.y_eta * g.gy[k];
        e[1][3 * k + 1] = g.n[k] * g.x_eta;
        e[1][3 * k + 2] = g.n[k] * g.y_eta;
    }
    return e;
}

Matrix mitc4_plate_section(std::span<const Point2> nodes, const Matrix& d_b, const Matrix& c_s) {
    QOR_CHECK(d_b.size() == 3 && d_b[0].size() == 3 && d_b[1].size() == 3 && d_b[2].size() == 3,
              "MITC4 plate: D_b must be 3 x 3");
    QOR_CHECK(c_s.size() == 2 && c_s[0].size() == 2 && c_s[1].size() == 2, "MITC4 plate: C_s must be 2 x 2");
    // Tying points: e_xi_z at A (0, 1) and C (0, -1); e_eta_z at D (1, 0) and B (-1, 0).
    const auto ea = covariant_shear(0, 1, nodes)[0];
    const auto ec = covariant_shear(0, -1, nodes)[0];
    const auto ed = covariant_shear(1, 0, nodes)[1];
    const auto eb = covariant_shear(-1, 0, nodes)[1];

    Matrix k = zero_matrix(12, 12);
    const double gp = 0.5773502691896258;
    const double pts[2] = {-gp, gp};
    for (double xi : pts) {
        for (double eta : pts) {
            const Geometry g = geometry(xi, eta, nodes);
            const double f = std::abs(g.det);  // weights are 1
            // Zeroed because the loop below leaves the deflection columns 3n untouched: deflection
            // adds no curvature. bs needs no zeros, as all twelve of its columns are assigned.
            double bb[3][12] = {};
            double bs[2][12];
            for (int n = 0; n < 4; ++n) {
                bb[0][3 * n + 1] = g.gx[n];
                bb[1][3 * n + 2] = g.gy[n];
                bb[2][3 * n + 1] = g.gy[n];
                bb[2][3 * n + 2] = g.gx[n];
            }
            for (int c = 0; c < 12; ++c) {
                // Linear between the two tying points and constant along the other direction. At
                // eta = 0.577 the weights are about 0.211 for C and 0.789 for A. Using the strain
                // at the Gauss point itself would bring back shear locking in thin plates.
                const double exz = (1 - eta) / 2 * ec[c] + (1 + eta) / 2 * ea[c];
                const double eyz = (1 - xi) / 2 * eb[c] + (1 + xi) / 2 * ed[c];
                // The transposed inverse Jacobian takes the covariant strains to gxz and gyz.
                bs[0][c] = g.xi_x * exz + g.eta_x * eyz;
                bs[1][c] = g.xi_y * exz + g.eta_y * eyz;
            }
            double db[3][12], cb[2][12];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 12; ++c) db[r][c] = d_b[r][0] * bb[0][c] + d_b[r][1] * bb[1][c] + d_b[r][2] * bb[2][c];
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 12; ++c) cb[r][c] = c_s[r][0] * bs[0][c] + c_s[r][1] * bs[1][c];
            // Fills both halves, so k is symmetric only as far as d_b and c_s are.
            for (int i = 0; i < 12; ++i) {
                for (int j = 0; j < 12; ++j) {
                    const double kb = bb[0][i] * db[0][j] + bb[1][i] * db[1][j] + bb[2][i] * db[2][j];
                    const double ks = bs[0][i] * cb[0][j] + bs[1][i] * cb[1][j];
                    k[i][j] += f * kb + f * ks;
                }
            }
        }
    }
    return k;
}

}  // namespace qor_mech::structural
