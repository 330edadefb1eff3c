// FvMesh::gauss_gradient into kept buffers, for the outer iteration.
#pragma once

#include "qor_fv/mesh/fv_mesh.hpp"

#include <vector>

namespace qor_fv::mesh {

// The bits of m.gauss_gradient(values, boundary, correction, skew) into `out`, with the face
// terms in `face_terms`: kept at their size, neither is zero-filled again.
void gauss_gradient(const FvMesh& m, const std::vector<double>& values, const std::vector<double>& boundary,
                    const Gradient* correction, const std::vector<Vec3>* skew, std::vector<Vec3>& face_terms,
                    Gradient& out);

}  // namespace qor_fv::mesh
