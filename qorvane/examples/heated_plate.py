"""Aluminium plate held at 100 degrees on one edge, cooled by air on the other, heated inside."""
import os

from qorvane import Conduction, Mesh
from qorvane.docs import output_path

if __name__ == "__main__":
    N = int(os.environ.get("QORVANE_EXAMPLE_SIZE", "30"))

    mesh = Mesh.rectangle(1.0, 1.0, N, N)
    model = Conduction(mesh, 237.0)
    model.fix("left", 100.0).convection("right", 25.0, 20.0).source(5e3)
    result = model.solve()
    print(f"hottest point {result.t.max():.2f} degrees, coolest {result.t.min():.2f} degrees")
    result.write_vtk(output_path("heated_plate.vtk"))
    print("written to", output_path("heated_plate.vtk"))
