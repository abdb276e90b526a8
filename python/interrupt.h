// The cancellation check the binding hands to long operations: it lets pending signals
// run their Python handlers (Ctrl-C raises KeyboardInterrupt there) and asks the
// operation to stop when one raised. A handler, or a collection the check triggers, may
// run Python code that appends to the builder being read; if that moved the builder's
// arrays the operation stops too, with RuntimeError.
#pragma once

#include <nanobind/nanobind.h>

#include "scene/scene_builder.h"
#include "sdf/batches/cancel.h"
#include "scene/scene_view.h"

namespace geom::binding {

class Interrupt {
public:
    explicit Interrupt(const SceneBuilder& scene) : scene_(&scene), storage_(sceneView(scene)) {}
    CancelCheck check() { return CancelCheck{&Interrupt::requested, this}; }

private:
    static bool requested(void* context) {
        const auto* self = static_cast<const Interrupt*>(context);
        if (PyErr_CheckSignals() != 0) return true;
        if (sameStorage(sceneView(*self->scene_), self->storage_)) return false;
        PyErr_SetString(PyExc_RuntimeError,
                        "SceneBuilder: the builder was changed by Python code run during the call");
        return true;
    }

    const SceneBuilder* scene_;
    SceneView storage_;
};

}  // namespace geom::binding
