// Box of tetrahedra with named faces and a named edge.
SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 1, 0.8, 0.6};
Mesh.MeshSizeMin = 0.4;
Mesh.MeshSizeMax = 0.4;
Physical Surface("xmin") = {1};
Physical Surface("xmax") = {2};
Physical Surface("sides") = {3, 4, 5, 6};
Physical Curve("edge") = {1};
Physical Volume("solid") = {1};
