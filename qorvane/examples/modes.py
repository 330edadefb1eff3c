"""Lowest natural frequencies of a plane-stress aluminium cantilever."""
import os

from qorvane import Elasticity, Mesh

if __name__ == "__main__":
    N = int(os.environ.get("QORVANE_EXAMPLE_SIZE", "40"))

    mesh = Mesh.rectangle(1.0, 0.1, N, max(2, N // 10), element="quad9")
    model = Elasticity(mesh, E=70e9, nu=0.33, model="plane_stress", density=2700.0)
    model.clamp("left")
    result = model.modal(4)
    print(result)
