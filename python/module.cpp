// The _geom extension module: converts Python arguments to native values, calls
// the core, and hands native result buffers to NumPy without copying them.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mass/body.h"
#include "mass/principal_frame.h"
#include "python/arguments.h"
#include "python/docstrings.h"
#include "python/interrupt.h"
#include "python/toolchain.h"
#include "scene/scene_builder.h"
#include "scene/scene_view.h"
#include "sdf/batches/bake.h"
#include "sdf/batches/cancel.h"
#include "sdf/batches/rows.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace geom {
namespace {

using namespace binding;

// The bound struct: each Python SceneBuilder holds one builder value inline.
using PyScene = SceneBuilder;

Vec3 toVec3(const RealTriple& v) { return Vec3{v[0], v[1], v[2]}; }
Quat toQuat(const RealQuadruple& q) { return Quat{q[0], q[1], q[2], q[3]}; }
Transform toTransform(const RealTriple& translation, const RealQuadruple& rotation, Real scale) {
    return Transform{toVec3(translation), toQuat(rotation), scale};
}

// Moves a filled buffer into a capsule-owned holder and returns a NumPy array over it.
// NumPy is imported first, inside the call, so that an import that raises (NumPy not
// installed, Ctrl-C during the import) reaches the caller as that exception.
template <typename T>
nb::ndarray<nb::numpy, T> handOver(std::vector<T>&& data, std::initializer_list<size_t> shape) {
    nb::module_::import_("numpy");
    auto* holder = new std::vector<T>(std::move(data));
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(holder->data(), shape.size(), shape.begin(), owner);
}

// The same for a buffer of `count` elements owned by a unique_ptr (one that was never
// zero-filled: bake writes every element).
template <typename T>
nb::ndarray<nb::numpy, T> handOver(std::unique_ptr<T[]>&& data, size_t count) {
    nb::module_::import_("numpy");
    T* elements = data.release();
    nb::capsule owner(elements, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    const size_t shape[1] = {count};
    return nb::ndarray<nb::numpy, T>(elements, 1, shape, owner);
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
    return [kind](PyScene& s, Int32 a, Int32 b, const RealTriple& translation, const RealQuadruple& rotation,
                  Real scale) { return s.addCsg(kind, a, b, toTransform(translation, rotation, scale)); };
}

// Exceptions of the core whose Python form the default translation would lose: the
// interrupted operation's pending Python error, and messages that may hold a NUL.
void translateCoreExceptions(const std::exception_ptr& thrown, void*) {
    try {
        std::rethrow_exception(thrown);
    } catch (const Cancelled&) {
        // The check that asked to stop left its Python error (KeyboardInterrupt, ...) set.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the operation was cancelled");
    } catch (const UnknownLeafKind& e) {
        const std::string& text = e.message();
        const nb::object message =
            nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (message.is_valid()) PyErr_SetObject(PyExc_ValueError, message.ptr());
    }
}

}  // namespace
}  // namespace geom

// The module's entry is wrapped below, so that it refuses to load outside the main
// interpreter before the binding library sets up any state for it.
#define PyInit__geom geomBindingInit

NB_MODULE(_geom, m) {
    using namespace geom;

    nb::register_exception_translator(translateCoreExceptions);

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
            [](PyScene& s, const std::string& kind, const RealList& params, const RealTriple& translation,
               const RealQuadruple& rotation, Real scale) {
                return s.addNode(kind, params.items, toVec3(translation), toQuat(rotation), scale);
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
            [](PyScene& s, Int32 root, const RealTriple& translation, const RealQuadruple& rotation,
               Real scale) { return s.addReframed(root, toTransform(translation, rotation, scale));
            },
            "root"_a, "translation"_a = zero3, "rotation"_a = identityRotation,
            "scale"_a = unitScale, doc::kAddReframed)
        .def(
            "principal_frame",
            [](PyScene& s, Int32 root, const RealTriple& lo, const RealTriple& hi, Int32 n, Int32 order,
               Int32 nseg) {
                Interrupt interrupt(s);
                return principalFrame(s, root, toVec3(lo), toVec3(hi), n, order, nseg, interrupt.check());
            },
            "root"_a, "lo"_a, "hi"_a, "n"_a = 32, "order"_a = 5, "nseg"_a = 8,
            doc::kPrincipalFrame)
        .def(
            "add_instance",
            [](PyScene& s, Int32 root, const RealTriple& translation, const RealQuadruple& rotation,
               Real scale, const RealTriple& linVel, const RealTriple& angVel, const RealTriple& center,
               Int32 material) {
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
                std::vector<double> values(static_cast<size_t>(points.count));
                Interrupt interrupt(s);
                evalSceneRows(view, points.rows(), points.count, values.data(), interrupt.check());
                const size_t n = values.size();
                return handOver(std::move(values), {n});
            },
            "points"_a, doc::kEval)
        .def(
            "eval_root",
            [](const PyScene& s, Int32 root, const Points& points) {
                const SceneView view = rootView(s, root);
                std::vector<double> values(static_cast<size_t>(points.count));
                Interrupt interrupt(s);
                evalSubtreeRows(view, points.rows(), points.count, values.data(), interrupt.check());
                const size_t n = values.size();
                return handOver(std::move(values), {n});
            },
            "root"_a, "points"_a, doc::kEvalRoot)
        .def(
            "eval_root_grad",
            [](const PyScene& s, Int32 root, const Points& points) {
                const SceneView view = rootView(s, root);
                const size_t n = static_cast<size_t>(points.count);
                std::vector<double> values(n), gradients(3 * n);
                Interrupt interrupt(s);
                evalSubtreeGradRows(view, points.rows(), points.count, values.data(), gradients.data(),
                                    interrupt.check());
                return nb::make_tuple(handOver(std::move(values), {n}),
                                      handOver(std::move(gradients), {n, 3}));
            },
            "root"_a, "points"_a, doc::kEvalRootGrad)
        .def(
            "bake",
            [](const PyScene& s, Int32 root, const RealTriple& origin, const RealTriple& spacing,
               const IntTriple& dims) {
                const SceneView view = rootView(s, root);
                const size_t count = static_cast<size_t>(latticeSampleCount(dims.items));
                Interrupt interrupt(s);
                // Not zero-filled: for a lattice of gigabytes that alone took seconds.
                std::unique_ptr<float[]> samples(new float[count]);
                bakeInto(view, toVec3(origin), toVec3(spacing), dims.items, samples.get(), interrupt.check());
                return handOver(std::move(samples), count);
            },
            "root"_a, "origin"_a, "spacing"_a, "dims"_a, doc::kBake)
        .def(
            "body_properties",
            [](const PyScene& s, Int32 root, const RealTriple& lo, const RealTriple& hi, Int32 n, Int32 order,
               Int32 nseg, Real density) {
                const SceneView view = rootView(s, root);
                Interrupt interrupt(s);
                return bodyPropertiesDict(bodyProperties(view, toVec3(lo), toVec3(hi), n, order, nseg, density,
                                                         interrupt.check()));
            },
            "root"_a, "lo"_a, "hi"_a, "n"_a = 32, "order"_a = 5, "nseg"_a = 8,
            "density"_a = unitScale, doc::kBodyProperties)
        .def("num_nodes", &PyScene::numNodes, doc::kNumNodes)
        .def("num_instances", &PyScene::numInstances, doc::kNumInstances);
}

#undef PyInit__geom

namespace {

bool inMainInterpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

int refuseOutsideMainInterpreter() {
    PyErr_SetString(PyExc_ImportError, "_geom loads only in the main interpreter");
    return -1;
}

// The binding library's execution step, run only in the main interpreter.
int (*bindingExec)(PyObject*) = nullptr;
int execInMainInterpreter(PyObject* m) {
    return inMainInterpreter() ? bindingExec(m) : refuseOutsideMainInterpreter();
}

}  // namespace

// The module loads only in the main interpreter: a sub-interpreter, isolated or not,
// gets ImportError, and the main interpreter's module stays as it is. Some Pythons call
// this entry again in each interpreter, others reuse the definition it returned the
// first time and run only its execution step: both refuse.
extern "C" NB_EXPORT PyObject* PyInit__geom(void) {
    if (!inMainInterpreter()) {
        refuseOutsideMainInterpreter();
        return nullptr;
    }
    PyObject* definition = geomBindingInit();
    if (definition != nullptr && bindingExec == nullptr) {
        for (PyModuleDef_Slot* slot = reinterpret_cast<PyModuleDef*>(definition)->m_slots; slot->slot != 0; ++slot) {
            if (slot->slot != Py_mod_exec) continue;
            bindingExec = reinterpret_cast<int (*)(PyObject*)>(slot->value);
            slot->value = reinterpret_cast<void*>(&execInMainInterpreter);
        }
    }
    return definition;
}
