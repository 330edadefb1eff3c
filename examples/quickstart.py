"""Quick start: a steel cantilever and a heated plate, solved, written and plotted.

Run with ``make run`` or ``python3 examples/quickstart.py``. Output files go to the
folder named by the environment variable ``QORVANE_OUT`` (default: ``qorvane_output``
in the current folder, as ``qorvane.docs.output_path`` chooses it): legacy VTK files for ParaView and PNG pictures.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# Pictures are written to files; no window is needed.
os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402

from qorvane import Conduction, Elasticity, Mesh, __version__, plot  # noqa: E402
from qorvane.docs import output_path  # noqa: E402


def cantilever(out):
    """A 10 m x 1 m plane-stress steel beam, clamped on the left, with 1 MN/m^2 pulling
    down on its right end; the tip deflection is compared with beam theory."""
    mesh = Mesh.rectangle(10.0, 1.0, 40, 4, element="quad9")
    print(mesh)
    model = Elasticity(mesh, E=210e9, nu=0.3)
    model.fix("left", x=0.0, y=0.0).traction("right", (0.0, -1e6))
    print(model)
    result = model.solve()
    print(result)
    E, G, P, L, I = 210e9, 210e9 / 2.6, 1e6, 10.0, 1.0 / 12.0
    beam = P * L ** 3 / (3 * E * I) + P * L / (5.0 / 6.0 * G)
    print(f"tip deflection {-result.u[:, 1].min():.6g} m (beam theory {beam:.6g} m)")
    print(f"support reaction {result.reaction('left')[1]:.6g} N per m of thickness")
    files = [os.path.join(out, "cantilever.vtk")]
    result.write_vtk(files[0])
    if plot.available():
        files.append(os.path.join(out, "cantilever.png"))
        result.plot("von_mises", deformed=50.0, title="von Mises stress (Pa), deformed x50",
                    save=files[-1])
    return files


def heated_plate(out):
    """A 1 m square aluminium plate held at 100 degrees on the left, cooled by air on the
    right and heated inside; the heat balance closes."""
    mesh = Mesh.rectangle(1.0, 1.0, 30, 30)
    model = Conduction(mesh, 237.0)
    model.fix("left", 100.0).convection("right", 25.0, 20.0).source(5e3)
    print(model)
    result = model.solve()
    print(result)
    left = -result.heat_in("left")
    edge = mesh.node_set("right")
    edge = edge[np.argsort(mesh.nodes[edge, 1])]
    q, y = 25.0 * (result.t[edge] - 20.0), mesh.nodes[edge, 1]
    air = float(0.5 * ((q[1:] + q[:-1]) * np.diff(y)).sum())   # exact on linear edges
    print(f"heat made inside {5e3:.6g} W per m: {left:.6g} leaves on the left, "
          f"{air:.6g} into the air")
    files = [os.path.join(out, "plate.vtk")]
    result.write_vtk(files[0])
    if plot.available():
        files.append(os.path.join(out, "plate.png"))
        result.plot(title="temperature (C)", save=files[-1])
    return files


def main():
    out = output_path("")
    print(f"Qorvane {__version__}")
    files = cantilever(out) + heated_plate(out)
    if not plot.available():
        print("matplotlib is not installed: no pictures")
    for f in files:
        print(f"wrote {f}")


if __name__ == "__main__":
    main()
