#!/bin/sh
# Regenerate the .msh fixtures from the .geo geometries, then their .expected
# files (meshio's reading). Needs gmsh and Debian's python3 with meshio.
set -eu
cd "$(dirname "$0")"
msh() { gmsh "$@" -format msh22 -v 1; }
msh rect.geo -2 -o tri3.msh
msh rect.geo -2 -order 2 -o tri6.msh
msh rect_quad.geo -2 -o quad4.msh
msh rect_quad.geo -2 -order 2 -o quad9.msh
msh box.geo -3 -o tet4.msh
msh box.geo -3 -order 2 -o tet10.msh
msh box_hex.geo -3 -o hex8.msh
msh mixed.geo -2 -o mixed_tri_quad.msh
/usr/bin/python3 make_expected.py
