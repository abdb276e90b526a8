// The texts the module shows to Python users: module, class and method docstrings.
#pragma once

namespace geom::doc {

// These string constants are the help text Python users see: the binding assigns kModule to the
// module's __doc__ and passes the others to the class and method definitions. The text also serves
// as the contract for argument order, defaults, array layouts and frames. Nothing compares it with
// the lambdas it is attached to, so a changed default or tuple order in the binding must be
// repeated here by hand.
inline constexpr const char* kModule =
    "Analytic-SDF scene authoring: SceneBuilder (leaves + CSG + transforms + instancing), batch "
    "evaluation, lattice baking, and rigid-body mass properties (mass, COM, inertia tensor, "
    "principal moments + quaternion) by implicit quadrature.";

inline constexpr const char* kSceneBuilder =
    "Authors an analytic constructive-solid-geometry (CSG) scene as two arrays: a forest of NODES "
    "-- leaves (add_leaf), the union/intersection/difference combinators and add_reframed copies, "
    "each addressed by the index its add_* call returns -- and a list of INSTANCES (add_instance) "
    "that place one node's subtree in the world with a rigid-body transform, optional "
    "linear/angular velocity and a material id. A node is a shape DEFINITION; an instance is a "
    "PLACEMENT of one (see num_nodes vs num_instances). encode() flattens both to the (node_ints, "
    "node_reals, inst_ints, inst_reals) arrays that flow.set_scene, dem.add_analytic_wall and "
    "dem.add_scene_shape consume; eval()/eval_root() evaluate the scene directly, for authoring "
    "and debugging (solvers evaluate on device from the encoded arrays, not through this class).";

inline constexpr const char* kInit =
    "SceneBuilder(): takes no arguments. Starts with an empty node forest and no instances; build "
    "a tree bottom-up with add_leaf and the CSG combinators, place it with add_instance, then "
    "encode() (or eval()/eval_root() to check it directly).";

// The params list is accepted at any length by the argument conversion, so the order given per
// kind is the only guide a caller has. The quaternion puts w last: the default (0, 0, 0, 1) is no
// rotation. BOUND marks fields whose magnitude is not the true distance.
inline constexpr const char* kAddLeaf =
    "Add a leaf primitive; returns its node index. kind: sphere [r], box [hx,hy,hz], "
    "hollow_cylinder [rOuter,height,thickness] (y axis, distance-exact), hollow_cylinder_shell "
    "[rOuter,rInner,height] (z axis, sign-exact), capsule [r,halfLength] (y), torus [R,r] (y), "
    "cone [rBottom,rTop,halfHeight] (y), ellipsoid [rx,ry,rz] (BOUND), superquadric "
    "[rx,ry,rz,e] (BOUND). rotation is a quaternion (x, y, z, w).";

// Negative means inside, so min keeps a point that either child contains: -0.2 and 0.5 give -0.2,
// inside.
inline constexpr const char* kAddUnion =
    "SDF min of subtrees `a` and `b` (their node indices) -- the shape occupied by either one; "
    "returns the new combinator's node index. `translation`/`rotation` (quaternion x, y, z, "
    "w)/`scale` transform the frame BOTH children are evaluated in, so the union can be placed, "
    "rotated or scaled as one rigid piece without touching a or b.";

// With the same values as a union example, -0.2 and 0.5, max gives 0.5, outside, because one child
// does not contain the point.
inline constexpr const char* kAddIntersection =
    "SDF max of subtrees `a` and `b` (their node indices) -- the shape occupied by both; returns "
    "the new combinator's node index. `translation`/`rotation` (quaternion x, y, z, w)/`scale` "
    "transform the frame both children are evaluated in, exactly as in add_union.";

// Operand order matters, unlike in the other two combinators: a point only in a is inside a minus
// b but outside b minus a.
inline constexpr const char* kAddDifference = "a minus b.";

// For a pure translation W of (1, 0, 0), the copy at (1, 0, 0) reads the original at the origin.
// For the principal frame, take com (2, 0, 0) and a quarter turn about z: the conjugate turns -com
// into (0, 2, 0), and W then carries the old com to the origin.
inline constexpr const char* kAddReframed =
    "Deep-copy the subtree and pre-compose this transform onto the copied root, so eval_new(p) = "
    "eval_old(toLocal(W, p)) -- i.e. this PLACES the copy at W. With the inverse principal "
    "transform from body_properties (rotation = conjugate of its quat, translation = -com rotated "
    "by the conjugate... see principal_frame()), the copy's canonical frame IS the principal body "
    "frame, exactly, with no resampling.";

inline constexpr const char* kPrincipalFrame =
    "Measure the subtree's mass properties and return a NEW root whose canonical frame is the "
    "principal body frame (COM at the origin, axes principal) -- the one-call answer to 'my "
    "shape's reference frame is not its principal frame'. The original subtree is untouched.";

// NaN serves as the unset mark because every finite triple, the origin included, is a usable
// centre.
inline constexpr const char* kAddInstance =
    "Place a tree in the world; returns the instance index. What flow's set_scene and the "
    "resolved coupling consume. `center` is the centre of rotation for ang_vel: leave it NaN (the "
    "default) and it FOLLOWS the body (the translation, re-anchored on every "
    "set_instance_transform); give any finite point and it is PINNED there in world coordinates "
    "-- (0, 0, 0) included. (Raw instance arrays keep the legacy reading of an all-zero centre as "
    "'follows the body'; pin a world-origin centre from a raw array through flow's "
    "set_instance_motion(center=...).)";

// Each array owns its own buffer, filled during the call, so later additions to the builder do not
// alter it.
inline constexpr const char* kEncode =
    "The flat (node_ints, node_reals, inst_ints, inst_reals) arrays -- exactly what "
    "flow.set_scene, dem.add_analytic_wall and dem.add_scene_shape take.";

inline constexpr const char* kEval =
    "Signed distance of the whole scene (min over instances) at (N,3) world points. "
    "Authoring/debug; solvers evaluate on device.";

// Instances play no part, so a node that was never placed can be checked. The root's own transform
// still applies.
inline constexpr const char* kEvalRoot =
    "Signed distance of ONE subtree, in its own canonical frame, at (N,3) points.";

// Unnormalised means the length may differ from 1, so divide by it before using a gradient as a
// unit normal.
inline constexpr const char* kEvalRootGrad =
    "Value AND analytic gradient of one subtree at (N,3) canonical points, one traversal: (values "
    "(N,), gradients (N,3), unnormalised). At CSG ridges the gradient is the ACTIVE branch's "
    "exact normal (deterministic left tie-break), not a finite-difference smear.";

// With dims (4, 3, 2), node (1, 2, 1) is at 1 + 2*4 + 1*12 = 21, and the last node is at 23. In
// NumPy, reshape to (nz, ny, nx) and index [k, j, i].
inline constexpr const char* kBake =
    "Sample a subtree on a lattice: flat float32, x-fastest (idx = i + j*nx + k*nx*ny), at nodes "
    "origin + (i,j,k)*spacing -- the layout dem's grid-SDF particles and shell generation "
    "consume.";

// Anything outside the box is not integrated, hence the MUST. Bounds suffice because the
// quadrature reads only the field's sign. Cells grow as n cubed: 32 gives 32768, and 64 gives
// eight times as many.
inline constexpr const char* kBodyProperties =
    "Mass properties of {subtree < 0} over [lo, hi] (which MUST contain the solid), constant "
    "density, by implicit quadrature: dict with volume, mass, com, inertia_tensor (3,3 about the "
    "COM), principal (3, ascending), rotation (3,3; columns = principal axes, p_input = com + R "
    "p_body) and quat (x,y,z,w). Sign-exact bracketing means bound-only leaves (ellipsoid, "
    "superquadric, CSG) carry NO systematic bias; measured ~4e-6 relative at n=32 (ctest "
    "geom_body).";

inline constexpr const char* kNumNodes =
    "Number of NODES in the shape forest -- every leaf (add_leaf), CSG combinator "
    "(add_union/add_intersection/add_difference) and add_reframed copy adds exactly one, whether "
    "or not it has ever been placed with add_instance. A node is a shape DEFINITION addressed by "
    "the index its add_* call returned, not something a solver sees directly.";

// Two leaves and their union make 3 nodes; placing that union five times gives 5 instances, and
// never placing it gives 0.
inline constexpr const char* kNumInstances =
    "Number of INSTANCES -- entries created by add_instance, i.e. shape trees actually PLACED in "
    "the world with a transform and optional rigid-body velocity/material id. This is what "
    "solvers iterate over. Distinct from num_nodes: one node (say a stirrer built as a union of "
    "two leaves) can be instanced zero, one, or many times at different places, so num_instances "
    "can be smaller, equal to, or larger than num_nodes.";

}  // namespace geom::doc
