// Long operations poll the caller's cancellation check between blocks of work: they stop
// with Cancelled soon after it asks, change nothing the caller sees, and give the same
// bits as without a check when it never asks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mass/body.h"
#include "mass/principal_frame.h"
#include "scene/scene_builder.h"
#include "sdf/batches/bake.h"
#include "sdf/batches/cancel.h"
#include "sdf/batches/grouped_rows.h"
#include "sdf/batches/rows.h"
#include "sdf/batches/rows_reference.h"
#include "sdf/batches/scene_rows.h"
#include "sdf/program/walk.h"

namespace geom {
namespace {

// Asks to stop at poll number `stopAt` (never when negative), counting every poll.
struct CountingCheck {
    int64_t stopAt = -1;
    int64_t polls = 0;
    // A plain function with a context pointer, since the check carries no state of its own; the
    // context is the CountingCheck that made it.
    static bool requested(void* context) {
        auto* self = static_cast<CountingCheck*>(context);
        // The comparison uses the count before the increment, so polls are numbered from 0: stopAt
        // 0 asks at the first poll and leaves polls at 1. Equality holds at one poll only, so an
        // operation that went on polling would be told to continue and the count would show it.
        return self->polls++ == self->stopAt;
    }
    // The check points at this object, which must stay alive and in place while an operation uses
    // it.
    CancelCheck check() { return CancelCheck{&CountingCheck::requested, this}; }
};

// The nodes are numbered in the order they are added: sphere 0, box 1, their union 2. Each call
// builds the same scene, so a fresh one can stand for the state before an operation.
SceneBuilder pairScene() {
    SceneBuilder s;
    const int32_t a = s.addNode("sphere", std::vector<double>{0.5}, {0.1, 0, 0}, {}, 1.0);
    const int32_t b = s.addNode("box", std::vector<double>{0.3, 0.4, 0.2}, {-0.2, 0.1, 0}, {0.1, 0.2, 0.3, 0.9}, 1.0);
    s.addInstance(s.addCsg(Union, a, b, {}), {}, {}, {}, {0, 0, 0}, -1);
    return s;
}

std::vector<double> rows(int64_t n) {
    std::vector<double> xyz(static_cast<size_t>(3 * n));
    // A repeatable scatter over -1 to 0.998 without a random generator: i = 1 gives 919, hence -1
    // + 1.838 = 0.838.
    for (size_t i = 0; i < xyz.size(); ++i) xyz[i] = -1.0 + 2.0 * static_cast<double>((i * 7919) % 1000) / 1000.0;
    return xyz;
}

// One long operation on the pair scene's root (node 2): its result as bytes.
using Operation = std::function<std::string(SceneBuilder&, const CancelCheck&)>;

template <typename T>
std::string bytesOf(const std::vector<T>& v) {
    // Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 differ, and a NaN equals
    // itself when its bits agree. The explicit length keeps zero bytes in the string.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

const int64_t kPoints = 5000;  // 40 blocks

struct Case {
    const char* name;
    Operation run;
};

using RowsForm = void (*)(const SceneView&, const double*, int64_t, double*, const CancelCheck&);
using GradientRowsForm = void (*)(const SceneView&, const double*, int64_t, double*, double*, const CancelCheck&);

// Values at kPoints rows of the root's subtree (Scene false) or of the scene's instances.
template <RowsForm Eval, bool Scene>
std::string valuesAtRows(SceneBuilder& s, const CancelCheck& c) {
    const std::vector<double> xyz = rows(kPoints);
    std::vector<double> v(kPoints);
    Eval(Scene ? sceneView(s) : rootView(s, 2), xyz.data(), kPoints, v.data(), c);
    return bytesOf(v);
}

template <GradientRowsForm Eval>
std::string gradientsAtRows(SceneBuilder& s, const CancelCheck& c) {
    const std::vector<double> xyz = rows(kPoints);
    std::vector<double> v(kPoints), g(3 * kPoints);
    Eval(rootView(s, 2), xyz.data(), kPoints, v.data(), g.data(), c);
    return bytesOf(v) + bytesOf(g);
}

// The entry points (which also take counters) as row forms.
void subtreeRows(const SceneView& v, const double* xyz, int64_t n, double* out, const CancelCheck& c) {
    evalSubtreeRows(v, xyz, n, out, c);
}
void subtreeGradRows(const SceneView& v, const double* xyz, int64_t n, double* out, double* g, const CancelCheck& c) {
    evalSubtreeGradRows(v, xyz, n, out, g, c);
}
void sceneRows(const SceneView& v, const double* xyz, int64_t n, double* out, const CancelCheck& c) {
    evalSceneRows(v, xyz, n, out, c);
}

// The scene's whole encoding as bytes, so that a node or instance added by an operation shows up
// as a difference.
std::string encoded(const SceneBuilder& s) {
    std::vector<int32_t> ni, ii;
    std::vector<double> nr, ir;
    s.encode(ni, nr, ii, ir);
    return bytesOf(ni) + bytesOf(nr) + bytesOf(ii) + bytesOf(ir);
}

const Case kCases[] = {
    {"evalSubtreeRows", valuesAtRows<subtreeRows, false>},
    {"evalSubtreeGradRows", gradientsAtRows<subtreeGradRows>},
    {"evalSceneRows", valuesAtRows<sceneRows, true>},
    {"bake",
     [](SceneBuilder& s, const CancelCheck& c) {
         // 21 points a side at steps of 0.1 from -1 span the cube up to about 1, 9261 points in
         // all.
         return bytesOf(bake(rootView(s, 2), {-1, -1, -1}, {0.1, 0.1, 0.1}, {21, 21, 21}, c));
     }},
    {"evalSubtreeRowsGrouped", valuesAtRows<evalSubtreeRowsGrouped, false>},
    {"evalSubtreeGradRowsGrouped", gradientsAtRows<evalSubtreeGradRowsGrouped>},
    {"evalSceneRowsGrouped", valuesAtRows<evalSceneRowsGrouped, true>},
    {"bakeReference",
     [](SceneBuilder& s, const CancelCheck& c) {
         return bytesOf(bakeReference(rootView(s, 2), {-1, -1, -1}, {0.1, 0.1, 0.1}, {21, 21, 21}, c));
     }},
    {"bodyProperties",
     [](SceneBuilder& s, const CancelCheck& c) {
         const BodyProperties p = bodyProperties(rootView(s, 2), {-1, -1, -1}, {1, 1, 1}, 6, 5, 8, 2.0, c);
         return std::string(reinterpret_cast<const char*>(&p), sizeof p);
     }},
    {"principalFrame",
     [](SceneBuilder& s, const CancelCheck& c) {
         const int32_t copy = principalFrame(s, 2, {-1, -1, -1}, {1, 1, 1}, 6, 5, 8, c);
         // This operation takes the builder itself, so its result is both the returned index and
         // the scene it leaves behind.
         return std::to_string(copy) + encoded(s);
     }},
};

class Cancellation : public testing::TestWithParam<Case> {};

TEST_P(Cancellation, ANeverAskingCheckChangesNoBit) {
    // Two equal scenes, because an operation may add to the one it is given and the second run
    // must not start from the first one's additions.
    SceneBuilder plain = pairScene(), checked = pairScene();
    CountingCheck counter;
    EXPECT_EQ(GetParam().run(plain, CancelCheck{}), GetParam().run(checked, counter.check()));
    EXPECT_GE(counter.polls, 2) << "the operation must poll while it works";
}

TEST_P(Cancellation, StopsAtTheRequestedPollAndChangesNothing) {
    SceneBuilder s = pairScene();
    CountingCheck probe;
    // A run that is never stopped counts the polls. The stops below rely on an equal scene polling
    // equally often: with 10 polls they are 0, 5 and 9, the first, a middle and the last.
    GetParam().run(s, probe.check());
    for (const int64_t stop : {int64_t{0}, probe.polls / 2, probe.polls - 1}) {
        SceneBuilder fresh = pairScene();
        CountingCheck counter{stop};
        EXPECT_THROW(GetParam().run(fresh, counter.check()), Cancelled) << stop;
        EXPECT_EQ(counter.polls, stop + 1) << "no poll after the one that asked to stop";
        EXPECT_EQ(encoded(fresh), encoded(pairScene())) << "nothing appended";
    }
}

// The case's name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(LongOperations, Cancellation, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace geom
