// Thin plate with a small hole, meshed far too coarsely for the hole:
// second-order tets curved onto the hole fold.
SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 4, 4, 0.5};
Cylinder(2) = {2, 2, -1, 0, 0, 3, 0.04};
BooleanDifference(3) = {Volume{1}; Delete;}{Volume{2}; Delete;};
Physical Volume("plate") = {3};
Mesh.MeshSizeMin = 2;
Mesh.MeshSizeMax = 2;
Mesh.MeshSizeFromCurvature = 0;
