// Two squares: triangles on the left, quadrilaterals on the right; the
// boundary group "outer" mixes nothing (all lines) but spans both.
Point(1) = {0, 0, 0, 0.3};
Point(2) = {1, 0, 0, 0.3};
Point(3) = {2, 0, 0, 0.3};
Point(4) = {2, 1, 0, 0.3};
Point(5) = {1, 1, 0, 0.3};
Point(6) = {0, 1, 0, 0.3};
Line(1) = {1, 2};
Line(2) = {2, 3};
Line(3) = {3, 4};
Line(4) = {4, 5};
Line(5) = {5, 6};
Line(6) = {6, 1};
Line(7) = {2, 5};
Curve Loop(1) = {1, 7, 5, 6};
Plane Surface(1) = {1};
Curve Loop(2) = {2, 3, 4, -7};
Plane Surface(2) = {2};
Transfinite Curve{2, 4} = 4;
Transfinite Curve{3, 7} = 4;
Transfinite Surface{2};
Recombine Surface{2};
Physical Curve("inlet") = {6};
Physical Curve("outlet") = {3};
Physical Curve("outer") = {1, 2, 4, 5};
Physical Surface("fluid") = {1, 2};
