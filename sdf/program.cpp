#include "sdf/program.h"

#include "sdf/combine.h"

#include <span>

namespace geom {
namespace {

ProgramStep stepFor(const SceneView& view, int32_t node, int32_t parent) {
    ProgramStep s;
    s.node = &view.nodes[node];
    s.kind = s.node->kind;
    s.parent = parent;
    s.transform = s.node->transform;
    s.invScale = 1.0 / s.transform.scale;
    return s;
}

}  // namespace

SubtreeProgram compileSubtree(const SceneView& view, int32_t root) {
    SubtreeProgram program;
    // Depth-first, left before right, as the walk; depth counts frames on its stack.
    struct Pending {
        int32_t node, parentStep, depth;
        bool isRight;
    };
    std::vector<Pending> pending{{root, -1, 1, false}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const int32_t index = static_cast<int32_t>(program.steps.size());
        program.steps.push_back(stepFor(view, next.node, next.parentStep));
        if (next.parentStep >= 0) {
            ProgramStep& parent = program.steps[static_cast<size_t>(next.parentStep)];
            (next.isRight ? parent.right : parent.left) = index;
        }
        const SceneNode& node = view.nodes[next.node];
        if (isLeaf(node.kind)) continue;
        for (const int32_t child : {node.a, node.b}) {
            if (child < 0 || child >= view.nodeCount || next.depth >= kMaxEvalDepth) {
                program.steps.clear();
                program.failed = true;
                return program;
            }
        }
        pending.push_back({node.b, index, next.depth + 1, true});
        pending.push_back({node.a, index, next.depth + 1, false});
    }
    return program;
}

ProgramScratch::ProgramScratch(const SubtreeProgram& program)
    : points(program.steps.size()), values(program.steps.size()), gradients(program.steps.size()) {}

namespace {

void localPoints(const SubtreeProgram& program, const Vec3& p, Vec3* points) {
    const size_t n = program.steps.size();
    for (size_t k = 0; k < n; ++k) {
        const ProgramStep& s = program.steps[k];
        const Vec3& from = s.parent < 0 ? p : points[s.parent];
        points[k] = toLocalScaled(s.transform, s.invScale, from);
    }
}

}  // namespace

double programValue(const SubtreeProgram& program, const SceneView& view, const Vec3& p,
                    ProgramScratch& scratch) {
    if (program.failed) return kFarDistance;
    const std::span<const SampledGrid> grids{view.grids, static_cast<size_t>(view.gridCount)};
    const std::span<const float> samples{view.gridSamples, static_cast<size_t>(view.gridSampleCount)};
    Vec3* points = scratch.points.data();
    double* values = scratch.values.data();
    localPoints(program, p, points);
    for (size_t k = program.steps.size(); k-- > 0;) {
        const ProgramStep& s = program.steps[k];
        const double v = isLeaf(s.kind) ? leafDistance(*s.node, points[k], grids, samples)
                                        : combine(s.kind, values[s.left], values[s.right]);
        values[k] = v * s.transform.scale;
    }
    return values[0];
}

double programValueGrad(const SubtreeProgram& program, const SceneView& view, const Vec3& p,
                        ProgramScratch& scratch, Vec3& gradient) {
    gradient = Vec3{0.0, 0.0, 0.0};
    if (program.failed) return kFarDistance;
    const std::span<const SampledGrid> grids{view.grids, static_cast<size_t>(view.gridCount)};
    const std::span<const float> samples{view.gridSamples, static_cast<size_t>(view.gridSampleCount)};
    Vec3* points = scratch.points.data();
    double* values = scratch.values.data();
    Vec3* gradients = scratch.gradients.data();
    localPoints(program, p, points);
    for (size_t k = program.steps.size(); k-- > 0;) {
        const ProgramStep& s = program.steps[k];
        double v;
        Vec3 g;
        if (isLeaf(s.kind)) {
            v = leafDistance(*s.node, points[k], grids, samples);
            g = leafGradient(*s.node, points[k], grids, samples);
        } else {
            const double l = values[s.left], r = values[s.right];
            v = combine(s.kind, l, r);
            g = chooseGradient(s.kind, l, r, gradients[s.left], gradients[s.right]);
        }
        values[k] = v * s.transform.scale;
        gradients[k] = rotate(s.transform.rotation, g);
    }
    gradient = gradients[0];
    return values[0];
}

void evalSceneRows(const SceneView& view, const double* xyz, int64_t n, double* values) {
    struct Placed {
        SubtreeProgram program;
        ProgramScratch scratch;
        Transform transform;
        double invScale;
    };
    std::vector<Placed> placed;
    placed.reserve(static_cast<size_t>(view.instanceCount));
    for (int32_t k = 0; k < view.instanceCount; ++k) {
        const SceneInstance& instance = view.instances[k];
        SubtreeProgram program = instance.root >= 0 && instance.root < view.nodeCount
                                     ? compileSubtree(view, instance.root)
                                     : SubtreeProgram{{}, true};
        ProgramScratch scratch(program);
        placed.push_back({std::move(program), std::move(scratch), instance.transform,
                          1.0 / instance.transform.scale});
    }
    for (int64_t i = 0; i < n; ++i) {
        const Vec3 p{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
        double m = kFarDistance;
        for (Placed& k : placed) {
            const Vec3 local = toLocalScaled(k.transform, k.invScale, p);
            const double v = programValue(k.program, view, local, k.scratch) * k.transform.scale;
            if (v < m) m = v;
        }
        values[i] = m;
    }
}

void evalSubtreeRows(const SceneView& view, const double* xyz, int64_t n, double* values) {
    const SubtreeProgram program = compileSubtree(view, view.root);
    ProgramScratch scratch(program);
    for (int64_t i = 0; i < n; ++i)
        values[i] = programValue(program, view, Vec3{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]},
                                 scratch);
}

void evalSubtreeGradRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                         double* gradients) {
    const SubtreeProgram program = compileSubtree(view, view.root);
    ProgramScratch scratch(program);
    for (int64_t i = 0; i < n; ++i) {
        Vec3 g;
        values[i] = programValueGrad(program, view,
                                     Vec3{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}, scratch, g);
        gradients[3 * i] = g.x;
        gradients[3 * i + 1] = g.y;
        gradients[3 * i + 2] = g.z;
    }
}

}  // namespace geom
