"""Steel block of hex8 cells clamped at one end and bent by a shear load on the other."""
import os

import numpy as np

from qorvane import Elasticity, Mesh
from qorvane.docs import output_path

if __name__ == "__main__":
    N = int(os.environ.get("QORVANE_EXAMPLE_SIZE", "20"))

    mesh = Mesh.cuboid(10.0, 1.0, 1.0, N, max(2, N // 4), max(2, N // 4), element="hex8")
    model = Elasticity(mesh, E=210e9, nu=0.3)
    model.clamp("left").traction("right", (0.0, 1e3, 0.0))
    result = model.solve()
    tip = float(np.mean(result.u[mesh.node_set("right"), 1]))
    print(f"{mesh.n_cells} cells, tip deflection {tip:.6g} m, "
          f"{'direct' if result.iterations == 0 else str(result.iterations) + ' iterations'}")
    result.write_vtk(output_path("block_3d.vtk"))
