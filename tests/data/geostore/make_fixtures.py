"""Write the fixtures of this folder with the gmsh Python package.

    /usr/bin/python3 make_fixtures.py

Run from this folder; see README.md for what each file holds.
"""

import os

import gmsh


def three_faces(occ):
    for i in range(3):
        occ.addRectangle(3 * i, 0, 0, 2, 1)


def main():
    # OpenCASCADE prints its STEP banner on file descriptor 1
    null = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(null, 1)
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("three_faces")
        three_faces(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        gmsh.write("three_faces.step")
    finally:
        gmsh.finalize()
        os.dup2(saved, 1)


if __name__ == "__main__":
    main()
