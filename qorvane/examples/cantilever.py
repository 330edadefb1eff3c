"""Plane-stress steel cantilever under an end load, checked against Timoshenko beam theory."""
import os

import numpy as np

from qorvane import Elasticity, Mesh
from qorvane.docs import output_path

if __name__ == "__main__":
    N = int(os.environ.get("QORVANE_EXAMPLE_SIZE", "40"))
    L, H, E, nu, P = 10.0, 1.0, 210e9, 0.3, 1e3

    mesh = Mesh.rectangle(L, H, N, max(2, N // 10), element="quad9")
    model = Elasticity(mesh, E=E, nu=nu, model="plane_stress")
    model.clamp("left").traction("right", (0.0, P / H))
    result = model.solve()
    tip = float(np.mean(result.u[mesh.node_set("right"), 1]))
    G = E / (2 * (1 + nu))
    beam = P * L ** 3 / (3 * E * H ** 3 / 12) + P * L / (5 / 6 * G * H)
    print(f"tip deflection {tip:.6g} m, beam theory {beam:.6g} m, ratio {tip / beam:.4f}")
    result.write_vtk(output_path("cantilever.vtk"))
    print("written to", output_path("cantilever.vtk"))
