// The _geom extension module: converts Python arguments to native values, calls
// the core, and hands native result buffers to NumPy without copying them.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "python/docstrings.h"
#include "mass/body.h"
#include "mass/principal_frame.h"
#include "python/toolchain.h"
#include "scene/scene_builder.h"
#include "sdf/bake.h"
#include "sdf/batch.h"
#include "sdf/grouped_rows.h"
#include "sdf/walk.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace geom {
// An (N, 3) float64 C-ordered host array, read in place; other dtypes and orders
// are copied into that form in the converting pass.
using PointsArray = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
struct Points {
    PointsArray array;
    const double* rows() const { return array.data(); }
    int64_t count() const { return static_cast<int64_t>(array.shape(0)); }
};
}  // namespace geom

// Converts like the array type above; only the annotation users see differs.
namespace nanobind::detail {
template <>
struct type_caster<geom::Points> {
    NB_TYPE_CASTER(geom::Points, const_name("ndarray[dtype=float64, shape=(*, 3), order='C']"))
    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<geom::PointsArray> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.array = std::move(inner.value);
        return true;
    }
};
}  // namespace nanobind::detail

namespace geom {
namespace {

// The bound struct: each Python SceneBuilder holds one builder value inline.
using PyScene = SceneBuilder;

using Triple = std::array<double, 3>;
using IntTriple = std::array<int32_t, 3>;
using Quadruple = std::array<double, 4>;

Vec3 toVec3(const Triple& v) { return Vec3{v[0], v[1], v[2]}; }
Quat toQuat(const Quadruple& q) { return Quat{q[0], q[1], q[2], q[3]}; }
Transform toTransform(const Triple& translation, const Quadruple& rotation, double scale) {
    return Transform{toVec3(translation), toQuat(rotation), scale};
}

// Moves a filled buffer into a capsule-owned holder and returns a NumPy array over it.
template <typename T>
nb::ndarray<nb::numpy, T> handOver(std::vector<T>&& data, std::initializer_list<size_t> shape) {
    auto* holder = new std::vector<T>(std::move(data));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(holder->data(), shape.size(), shape.begin(), owner);
}

nb::list floatList(std::initializer_list<double> values) {
    nb::list list;
    for (double v : values) list.append(nb::float_(v));
    return list;
}

nb::ndarray<nb::numpy, double> matrixArray(const Mat3& m) {
    std::vector<double> values(9);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) values[static_cast<size_t>(3 * i + j)] = m.m[i][j];
    return handOver(std::move(values), {3, 3});
}

nb::dict bodyPropertiesDict(const BodyProperties& b) {
    nb::dict d;
    d["volume"] = b.volume;
    d["mass"] = b.mass;
    d["com"] = floatList({b.com.x, b.com.y, b.com.z});
    d["inertia_tensor"] = matrixArray(b.inertia_tensor);
    d["principal"] = floatList({b.principal.x, b.principal.y, b.principal.z});
    d["rotation"] = matrixArray(b.rotation);
    d["quat"] = floatList({b.quat.x, b.quat.y, b.quat.z, b.quat.w});
    return d;
}

// The add_union / add_intersection / add_difference method for one combinator kind.
auto addCsgMethod(NodeKind kind) {
    return [kind](PyScene& s, int32_t a, int32_t b, const Triple& translation, const Quadruple& rotation,
                  double scale) { return s.addCsg(kind, a, b, toTransform(translation, rotation, scale)); };
}

}  // namespace
}  // namespace geom

NB_MODULE(_geom, m) {
    using namespace geom;

    m.attr("build_toolchain") = kBuildToolchain;
    m.attr("__doc__") = doc::kModule;

    // Default objects, made once and shared by every call.
    const nb::object zero3 = floatList({0.0, 0.0, 0.0});
    const nb::object identityRotation = floatList({0.0, 0.0, 0.0, 1.0});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const nb::object unsetCenter = floatList({nan, nan, nan});
    const nb::object unitScale = nb::float_(1.0);

    nb::class_<PyScene>(m, "SceneBuilder", doc::kSceneBuilder)
        .def(nb::init<>(), doc::kInit)
        .def(
            "add_leaf",
            [](PyScene& s, const std::string& kind, const std::vector<double>& params,
               const Triple& translation, const Quadruple& rotation, double scale) {
                return s.addNode(kind, params, toVec3(translation), toQuat(rotation), scale);
            },
            "kind"_a, "params"_a, "translation"_a = zero3, "rotation"_a = identityRotation,
            "scale"_a = unitScale, doc::kAddLeaf)
        .def("add_union", addCsgMethod(Union), "a"_a, "b"_a, "translation"_a = zero3,
             "rotation"_a = identityRotation, "scale"_a = unitScale, doc::kAddUnion)
        .def("add_intersection", addCsgMethod(Intersection), "a"_a, "b"_a, "translation"_a = zero3,
             "rotation"_a = identityRotation, "scale"_a = unitScale, doc::kAddIntersection)
        .def("add_difference", addCsgMethod(Difference), "a"_a, "b"_a, "translation"_a = zero3,
             "rotation"_a = identityRotation, "scale"_a = unitScale, doc::kAddDifference)
        .def(
            "add_reframed",
            [](PyScene& s, int32_t root, const Triple& translation, const Quadruple& rotation,
               double scale) {
                return s.addReframed(root, toTransform(translation, rotation, scale));
            },
            "root"_a, "translation"_a = zero3, "rotation"_a = identityRotation,
            "scale"_a = unitScale, doc::kAddReframed)
        .def(
            "principal_frame",
            [](PyScene& s, int32_t root, const Triple& lo, const Triple& hi, int32_t n,
               int32_t order, int32_t nseg) {
                return principalFrame(s, root, toVec3(lo), toVec3(hi), n, order, nseg);
            },
            "root"_a, "lo"_a, "hi"_a, "n"_a = 32, "order"_a = 5, "nseg"_a = 8,
            doc::kPrincipalFrame)
        .def(
            "add_instance",
            [](PyScene& s, int32_t root, const Triple& translation, const Quadruple& rotation,
               double scale, const Triple& linVel, const Triple& angVel, const Triple& center,
               int32_t material) {
                return s.addInstance(root, toTransform(translation, rotation, scale),
                                     toVec3(linVel), toVec3(angVel), toVec3(center), material);
            },
            "root"_a, "translation"_a = zero3, "rotation"_a = identityRotation,
            "scale"_a = unitScale, "lin_vel"_a = zero3, "ang_vel"_a = zero3,
            "center"_a = unsetCenter, "material"_a = -1, doc::kAddInstance)
        .def(
            "encode",
            [](const PyScene& s) {
                std::vector<int32_t> nodeInts, instInts;
                std::vector<double> nodeReals, instReals;
                s.encode(nodeInts, nodeReals, instInts, instReals);
                const size_t ni = nodeInts.size(), nr = nodeReals.size();
                const size_t ii = instInts.size(), ir = instReals.size();
                return nb::make_tuple(handOver(std::move(nodeInts), {ni}),
                                      handOver(std::move(nodeReals), {nr}),
                                      handOver(std::move(instInts), {ii}),
                                      handOver(std::move(instReals), {ir}));
            },
            doc::kEncode)
        .def(
            "eval",
            [](const PyScene& s, const Points& points) {
                const SceneView view = sceneView(s);
                std::vector<double> values(static_cast<size_t>(points.count()));
                evalSceneRows(view, points.rows(), points.count(), values.data());
                const size_t n = values.size();
                return handOver(std::move(values), {n});
            },
            "points"_a, doc::kEval)
        .def(
            "eval_root",
            [](const PyScene& s, int32_t root, const Points& points) {
                const SceneView view = rootView(s, root);
                std::vector<double> values(static_cast<size_t>(points.count()));
                evalSubtreeRows(view, points.rows(), points.count(), values.data());
                const size_t n = values.size();
                return handOver(std::move(values), {n});
            },
            "root"_a, "points"_a, doc::kEvalRoot)
        .def(
            "eval_root_grad",
            [](const PyScene& s, int32_t root, const Points& points) {
                const SceneView view = rootView(s, root);
                const size_t n = static_cast<size_t>(points.count());
                std::vector<double> values(n), gradients(3 * n);
                evalSubtreeGradRows(view, points.rows(), points.count(), values.data(),
                                    gradients.data());
                return nb::make_tuple(handOver(std::move(values), {n}),
                                      handOver(std::move(gradients), {n, 3}));
            },
            "root"_a, "points"_a, doc::kEvalRootGrad)
        .def(
            "bake",
            [](const PyScene& s, int32_t root, const Triple& origin, const Triple& spacing,
               const IntTriple& dims) {
                std::vector<float> samples = bake(rootView(s, root), toVec3(origin), toVec3(spacing), dims);
                const size_t n = samples.size();
                return handOver(std::move(samples), {n});
            },
            "root"_a, "origin"_a, "spacing"_a, "dims"_a, doc::kBake)
        .def(
            "body_properties",
            [](const PyScene& s, int32_t root, const Triple& lo, const Triple& hi, int32_t n,
               int32_t order, int32_t nseg, double density) {
                const SceneView view = rootView(s, root);
                return bodyPropertiesDict(
                    bodyProperties(view, toVec3(lo), toVec3(hi), n, order, nseg, density));
            },
            "root"_a, "lo"_a, "hi"_a, "n"_a = 32, "order"_a = 5, "nseg"_a = 8,
            "density"_a = unitScale, doc::kBodyProperties)
        .def("num_nodes", &PyScene::numNodes, doc::kNumNodes)
        .def("num_instances", &PyScene::numInstances, doc::kNumInstances);
}
