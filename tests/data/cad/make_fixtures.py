"""Write the CAD fixtures of this folder with the gmsh Python package.

    /usr/bin/python3 make_fixtures.py

Run from this folder; see README.md for what each file holds.
"""

import os

import gmsh


def write(name, build):
    gmsh.model.add(name)
    build(gmsh.model.occ)
    gmsh.model.occ.synchronize()
    gmsh.write(name)
    gmsh.model.remove()


def holed_box(occ):
    box = occ.addBox(0, 0, 0, 10, 20, 30)
    hole = occ.addCylinder(5, 10, -1, 0, 0, 32, 3)
    occ.cut([(3, box)], [(3, hole)])


def main():
    # OpenCASCADE prints its STEP banner on file descriptor 1
    null = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(null, 1)
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        write("holed_box.step", holed_box)                      # unit: mm
        write("plate.step", lambda occ: occ.addRectangle(0, 0, 0, 40, 20))
        write("box_mm.brep", lambda occ: occ.addBox(0, 0, 0, 10, 20, 30))
    finally:
        gmsh.finalize()
        os.dup2(saved, 1)


if __name__ == "__main__":
    main()
