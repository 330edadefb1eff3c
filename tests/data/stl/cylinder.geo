// Closed cylinder surface for the STL reader tests.
SetFactory("OpenCASCADE");
Cylinder(1) = {0, 0, 0, 0, 0, 1, 0.5};
Mesh.MeshSizeMin = 0.4;
Mesh.MeshSizeMax = 0.4;
