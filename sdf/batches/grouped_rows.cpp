#include "sdf/batches/grouped_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "sdf/program/block_runner.h"
#include "sdf/program/bounds.h"
#include "sdf/batches/point_groups.h"
#include "sdf/program/scene_programs.h"
#include "sdf/batches/shortening_payoff.h"

namespace geom {
namespace {

constexpr int B = kBlockSize;
// Rows sorted at once: bounds the working memory (8 bytes a row and the cells).
constexpr int64_t kChunkRows = int64_t{1} << 20;
// The finest grid has 2^kMaxLevels cells a side, each holding about kPointsPerCell
// points when the batch fills its box (bench/large_scenes.cpp: smaller groups bound
// more often than their tighter programs save; 32 points a cell took 20 % longer).
constexpr int32_t kMaxLevels = 5;
constexpr int64_t kPointsPerCell = 256;
// A group of at most this many points is evaluated whole, not split further.
constexpr int32_t kGroupPoints = 64;
// Bounding an instance costs about as much as evaluating it at dozens of points: a
// group of fewer points than this keeps its parent's instances.
constexpr int32_t kMinShortenPoints = 32;
// eval evaluates a group this many points at a time.
constexpr int32_t kSceneRun = 1024;
// Below this many rows the reference forms are faster (bench/large_scenes.cpp decides).
constexpr int64_t kMinGroupedRows = 4096;

// Rows rows[0..m) of xyz into block arrays.
void gatherRows(const double* xyz, const int32_t* rows, int m, double* x, double* y, double* z) {
    for (int i = 0; i < m; ++i) {
        if (i + 16 < m) __builtin_prefetch(xyz + 3 * static_cast<size_t>(rows[i + 16]));
        const double* p = xyz + 3 * static_cast<size_t>(rows[i]);
        x[i] = p[0];
        y[i] = p[1];
        z[i] = p[2];
    }
}

// Visits the octree of the groups' cells depth first: enter(depth, box, count) for
// every node that holds points, then either its children or, for a node of few points
// or a single cell, evaluate(depth, rows, count) with the node's rows.
template <typename Enter, typename Evaluate>
void visitGroups(const PointGroups& g, int32_t depth, int64_t firstCell, Enter& enter, Evaluate& evaluate) {
    const int64_t span = int64_t{1} << (3 * (g.levels - depth));
    const int32_t begin = g.cellStart[static_cast<size_t>(firstCell)];
    const int32_t end = g.cellStart[static_cast<size_t>(firstCell + span)];
    if (begin == end) return;
    enter(depth, boxOfCells(g, firstCell, firstCell + span), end - begin);
    if (depth == g.levels || end - begin <= kGroupPoints) {
        evaluate(depth, g.order.data() + begin, end - begin);
        return;
    }
    for (int64_t child = 0; child < 8; ++child)
        visitGroups(g, depth + 1, firstCell + child * (span / 8), enter, evaluate);
}

// Sorts the rows chunk by chunk and hands each chunk's offset and groups to onChunk.
template <typename OnChunk>
void forEachChunk(const double* xyz, int64_t n, OnChunk&& onChunk) {
    PointGroups groups;
    for (int64_t start = 0; start < n; start += kChunkRows) {
        const int32_t m = static_cast<int32_t>(std::min(kChunkRows, n - start));
        groupPoints(xyz + 3 * start, m, levelsFor(m, kPointsPerCell, kMaxLevels), groups);
        onChunk(start, groups);
    }
}

// A subtree's program shortened along the current path of the octree, one per depth;
// a group where shortening would not pay keeps its parent's program.
class ShortenedPath {
public:
    explicit ShortenedPath(const SubtreeProgram& full)
        : full_(full), storage_(kMaxLevels + 1), at_(kMaxLevels + 1, &full), payoff_(kMaxLevels + 1) {}

    void enter(const SceneView& view, int32_t depth, const IntervalBox& box, int32_t count) {
        const SubtreeProgram& parent = depth == 0 ? full_ : *at_[static_cast<size_t>(depth - 1)];
        at_[static_cast<size_t>(depth)] =
            payoff_.pays(parent, depth, count)
                ? &payoff_.shorten(parent, view, box, depth, scratch_, storage_[static_cast<size_t>(depth)])
                : &parent;
    }
    const SubtreeProgram& at(int32_t depth) const { return *at_[static_cast<size_t>(depth)]; }

private:
    const SubtreeProgram& full_;
    std::vector<SubtreeProgram> storage_;
    std::vector<const SubtreeProgram*> at_;
    PruneScratch scratch_;
    ShorteningPayoff payoff_;
};

void subtreeRowsGrouped(const SceneView& view, const SubtreeProgram& program, const double* xyz, int64_t n,
                        double* values, const CancelCheck& cancel) {
    BlockScratch scratch(program);
    ShortenedPath path(program);
    double x[B], y[B], z[B], v[B];
    const auto evaluateRows = [&](const SubtreeProgram& p, const double* chunk, double* out, const int32_t* rows,
                                  int32_t count) {
        for (int32_t s = 0; s < count; s += B) {
            throwIfCancelled(cancel);
            const int m = std::min(B, count - s);
            gatherRows(chunk, rows + s, m, x, y, z);
            evalBlock(p, view, scratch, x, y, z, m, v);
            for (int i = 0; i < m; ++i) out[rows[s + i]] = v[i];
        }
    };
    forEachChunk(xyz, n, [&](int64_t start, const PointGroups& groups) {
        const double* chunk = xyz + 3 * start;
        double* out = values + start;
        evaluateRows(program, chunk, out, groups.nonFinite.data(), static_cast<int32_t>(groups.nonFinite.size()));
        const auto enter = [&](int32_t depth, const IntervalBox& box, int32_t count) { path.enter(view, depth, box, count); };
        const auto evaluate = [&](int32_t depth, const int32_t* rows, int32_t count) {
            evaluateRows(path.at(depth), chunk, out, rows, count);
        };
        visitGroups(groups, 0, 0, enter, evaluate);
    });
}

void subtreeGradRowsGrouped(const SceneView& view, const SubtreeProgram& program, const double* xyz, int64_t n,
                            double* values, double* gradients, const CancelCheck& cancel) {
    BlockScratch scratch(program);
    ShortenedPath path(program);
    double x[B], y[B], z[B], v[B], gx[B], gy[B], gz[B];
    const auto evaluateRows = [&](const SubtreeProgram& p, int64_t start, const int32_t* rows, int32_t count) {
        const double* chunk = xyz + 3 * start;
        for (int32_t s = 0; s < count; s += B) {
            throwIfCancelled(cancel);
            const int m = std::min(B, count - s);
            gatherRows(chunk, rows + s, m, x, y, z);
            evalGradBlock(p, view, scratch, x, y, z, m, v, gx, gy, gz);
            for (int i = 0; i < m; ++i) {
                const size_t row = static_cast<size_t>(start + rows[s + i]);
                values[row] = v[i];
                gradients[3 * row] = gx[i];
                gradients[3 * row + 1] = gy[i];
                gradients[3 * row + 2] = gz[i];
            }
        }
    };
    forEachChunk(xyz, n, [&](int64_t start, const PointGroups& groups) {
        evaluateRows(program, start, groups.nonFinite.data(), static_cast<int32_t>(groups.nonFinite.size()));
        const auto enter = [&](int32_t depth, const IntervalBox& box, int32_t count) { path.enter(view, depth, box, count); };
        const auto evaluate = [&](int32_t depth, const int32_t* rows, int32_t count) {
            evaluateRows(path.at(depth), start, rows, count);
        };
        visitGroups(groups, 0, 0, enter, evaluate);
    });
}

}  // namespace

void evalSubtreeRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                            const CancelCheck& cancel) {
    subtreeRowsGrouped(view, compileSubtree(view, view.root), xyz, n, values, cancel);
}

void evalSubtreeGradRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                                double* gradients, const CancelCheck& cancel) {
    subtreeGradRowsGrouped(view, compileSubtree(view, view.root), xyz, n, values, gradients, cancel);
}

namespace {

// The instances of a scene that can still win in the boxes along the current path of
// the octree, one list per depth (in instance order), each from its parent's list,
// with their ranges over the depth's box.
class SceneCandidates {
public:
    SceneCandidates(const SceneView& view, const ScenePrograms& placed)
        : view_(view), placed_(placed), all_(static_cast<size_t>(view.instanceCount)), at_(kMaxLevels + 1),
          rangesAt_(kMaxLevels + 1), bounded_(kMaxLevels + 1, false), boxes_(kMaxLevels + 1), payoff_(kMaxLevels + 1) {
        std::iota(all_.begin(), all_.end(), 0);
        for (const SubtreeProgram& program : placed.programs) likes_.push_back(distanceLike(program));
    }

    const std::vector<int32_t>& all() const { return all_; }
    const std::vector<int32_t>& at(int32_t depth) const { return at_[static_cast<size_t>(depth)]; }
    // The ranges of at(depth)'s instances over the depth's box, or null if not bounded there.
    const std::vector<Interval>* rangesAt(int32_t depth) const {
        return bounded_[static_cast<size_t>(depth)] ? &rangesAt_[static_cast<size_t>(depth)] : nullptr;
    }
    const IntervalBox& box(int32_t depth) const { return boxes_[static_cast<size_t>(depth)]; }

    // Keeps the parent's instances except those that cannot win anywhere in box: an
    // instance whose range lies strictly above another's (neither possibly NaN), or at
    // or above kFarDistance, where the minimum over instances starts. The instances
    // whose parent ranges reach lowest are bounded first, so that one whose parent
    // range already lies above an upper end found here is dropped without bounding.
    void enter(int32_t depth, const IntervalBox& box, int32_t count, PruneScratch& prune) {
        const size_t d = static_cast<size_t>(depth);
        const std::vector<int32_t>& parent = depth == 0 ? all_ : at_[d - 1];
        const bool parentBounded = depth > 0 && bounded_[d - 1];
        boxes_[d] = box;
        if (count < kMinShortenPoints || !payoff_.pays(depth, count)) {
            at_[d] = parent;
            bounded_[d] = parentBounded;
            if (parentBounded) rangesAt_[d] = rangesAt_[d - 1];
            return;
        }
        const size_t n = parent.size();
        order_.resize(n);
        std::iota(order_.begin(), order_.end(), size_t{0});
        if (parentBounded) {
            const std::vector<Interval>& before = rangesAt_[d - 1];
            std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return before[a].hi < before[b].hi; });
        }
        ranges_.assign(n, everything());
        isBounded_.assign(n, 0);
        const Sphere sphere = sphereOf(box);
        // The two lowest upper ends of ranges that cannot be NaN, so that no instance is
        // measured against itself.
        const double inf = std::numeric_limits<double>::infinity();
        double lowest = inf, second = inf;
        size_t lowestAt = n;
        for (const size_t i : order_) {
            if (parentBounded) {
                const Interval& before = rangesAt_[d - 1][i];
                if (!before.maybeNaN && before.lo > lowest) continue;  // lowest is another's
            }
            const int32_t k = parent[i];
            const Interval r = rangeOf(k, box, sphere, prune);
            ranges_[i] = r;
            isBounded_[i] = 1;
            if (r.maybeNaN) continue;
            if (r.hi < lowest) {
                second = lowest;
                lowest = r.hi;
                lowestAt = i;
            } else if (r.hi < second) {
                second = r.hi;
            }
        }
        std::vector<int32_t>& kept = at_[d];
        std::vector<Interval>& keptRanges = rangesAt_[d];
        kept.clear();
        keptRanges.clear();
        for (size_t i = 0; i < n; ++i) {
            if (!isBounded_[i]) continue;
            const Interval& r = ranges_[i];
            const double others = i == lowestAt ? second : lowest;
            const bool cannotWin = !r.maybeNaN && (r.lo >= kFarDistance || others < r.lo);
            if (cannotWin) continue;
            kept.push_back(parent[i]);
            keptRanges.push_back(r);
        }
        bounded_[d] = true;
        payoff_.record(depth, static_cast<double>(n), static_cast<double>(kept.size()));
    }

private:
    // The box's centre and half-diagonal (infinite for a box that is not finite).
    struct Sphere {
        Vec3 centre;
        double radius;
    };
    static Sphere sphereOf(const IntervalBox& box) {
        const Vec3 c{0.5 * box.x.lo + 0.5 * box.x.hi, 0.5 * box.y.lo + 0.5 * box.y.hi, 0.5 * box.z.lo + 0.5 * box.z.hi};
        const double hx = std::max(box.x.hi - c.x, c.x - box.x.lo), hy = std::max(box.y.hi - c.y, c.y - box.y.lo),
                     hz = std::max(box.z.hi - c.z, c.z - box.z.lo);
        const double radius = std::sqrt(hx * hx + hy * hy + hz * hz);
        return Sphere{c, std::isfinite(radius) ? radius : std::numeric_limits<double>::infinity()};
    }

    // The range of instance k over box: from its value at the centre where its part
    // changes no faster than distance and its frame is a unit turn (the turn then widens
    // nothing), else lifted over the box turned into its frame. The margins cover the
    // rounding of the instance's frame, far above what it can reach.
    Interval rangeOf(int32_t k, const IntervalBox& box, const Sphere& sphere, PruneScratch& prune) const {
        const Transform& t = view_.instances[k].transform;
        const double invScale = 1.0 / t.scale;
        const SubtreeProgram& program = placed_.of(k);
        const DistanceLike& like = likes_[static_cast<size_t>(placed_.programOf[static_cast<size_t>(k)])];
        if (like.holds && keepsLengths(t.rotation) && std::isfinite(invScale) && std::isfinite(sphere.radius)) {
            const Vec3& c = sphere.centre;
            const Vec3 local = toLocalScaled(t, invScale, c);
            const double frame = std::abs(c.x) + std::abs(c.y) + std::abs(c.z) + std::abs(t.translation.x) +
                                 std::abs(t.translation.y) + std::abs(t.translation.z);
            const double scale = std::abs(invScale);
            const double reach = sphere.radius * scale + 1e-9 * scale * (sphere.radius + frame) + 1e-300;
            const Interval r = withinDistance(program, like, view_, local, reach);
            if (!r.maybeNaN) return timesScale(r, t.scale);
        }
        return timesScale(boundProgram(program, view_, toLocalBox(t, invScale, box), prune), t.scale);
    }

    const SceneView& view_;
    const ScenePrograms& placed_;
    std::vector<DistanceLike> likes_;  // per program of placed_
    std::vector<int32_t> all_;
    std::vector<std::vector<int32_t>> at_;
    std::vector<std::vector<Interval>> rangesAt_;  // per depth, the ranges of at_'s instances
    std::vector<bool> bounded_;                    // per depth, whether rangesAt_ holds them
    std::vector<IntervalBox> boxes_;
    std::vector<Interval> ranges_;
    std::vector<size_t> order_;        // the parent's instances, lowest parent range first
    std::vector<uint8_t> isBounded_;   // per parent instance: bounded over this box
    // Bounding an instance costs about as much as evaluating it at kBoundCostInPoints
    // points, and saves its evaluation at the box's points when it is dropped.
    ShorteningPayoff payoff_;
};

}  // namespace

namespace {

void sceneRowsGrouped(const SceneView& view, const ScenePrograms& placed, const double* xyz, int64_t n,
                      double* values, const CancelCheck& cancel) {
    BlockScratch scratch(placed.programs);
    PruneScratch prune;
    SceneCandidates candidates(view, placed);
    SubtreeProgram shortened;
    std::vector<double> world(3 * kSceneRun), best(kSceneRun);
    std::vector<int32_t> bestInstance(kSceneRun);
    std::vector<size_t> order;
    double lx[B], ly[B], lz[B], v[B];
    ShorteningPayoff payoff(kMaxLevels + 1);
    // The minimum over the instances `which` (strict <, from kFarDistance; of equal
    // values the first instance's, as the reference takes them in instance order) at
    // rows, each instance's program shortened for the box of the group at depth where
    // that pays; depth < 0: rows of no group, with the full programs. Where the group's
    // ranges are known, the instances that can reach lowest go first, and an instance
    // whose lowest value lies above every best value of a block of rows is not evaluated
    // there: it cannot change them.
    const auto evaluateRows = [&](int64_t start, const int32_t* rows, int32_t count, const std::vector<int32_t>& which,
                                  int32_t depth) {
        const std::vector<Interval>* ranges = depth >= 0 ? candidates.rangesAt(depth) : nullptr;
        order.resize(which.size());
        std::iota(order.begin(), order.end(), size_t{0});
        if (ranges != nullptr)
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return (*ranges)[a].lo < (*ranges)[b].lo; });
        const double* chunk = xyz + 3 * start;
        double* wx = world.data();
        double* wy = wx + kSceneRun;
        double* wz = wy + kSceneRun;
        for (int32_t s = 0; s < count; s += kSceneRun) {
            const int32_t m = std::min(kSceneRun, count - s);
            gatherRows(chunk, rows + s, m, wx, wy, wz);
            std::fill(best.begin(), best.begin() + m, kFarDistance);
            std::fill(bestInstance.begin(), bestInstance.begin() + m, std::numeric_limits<int32_t>::max());
            for (const size_t index : order) {
                throwIfCancelled(cancel);
                const int32_t k = which[index];
                const double lowest = ranges != nullptr ? (*ranges)[index].lo : -std::numeric_limits<double>::infinity();
                const Transform& t = view.instances[k].transform;
                const double invScale = 1.0 / t.scale;
                const SubtreeProgram* program = nullptr;
                for (int32_t b = 0; b < m; b += B) {
                    const int mb = std::min<int>(B, m - b);
                    double* bestHere = best.data() + b;
                    int32_t* instanceHere = bestInstance.data() + b;
                    int first = 0;  // the first point where it can win (best values are never NaN)
                    while (first < mb && bestHere[first] < lowest) ++first;
                    if (first == mb) continue;
                    if (program == nullptr) {
                        program = &placed.of(k);
                        if (depth >= 0 && payoff.pays(*program, depth, m))
                            program = &payoff.shorten(*program, view, toLocalBox(t, invScale, candidates.box(depth)),
                                                      depth, prune, shortened);
                    }
                    for (int i = 0; i < mb; ++i) {
                        const Vec3 local = toLocalScaled(t, invScale, Vec3{wx[b + i], wy[b + i], wz[b + i]});
                        lx[i] = local.x;
                        ly[i] = local.y;
                        lz[i] = local.z;
                    }
                    evalBlock(*program, view, scratch, lx, ly, lz, mb, v);
                    const double scale = t.scale;
                    for (int j = 0; j < mb; ++j) {
                        const double value = v[j] * scale;
                        const bool better = value < bestHere[j] || (value == bestHere[j] && k < instanceHere[j]);
                        bestHere[j] = better ? value : bestHere[j];
                        instanceHere[j] = better ? k : instanceHere[j];
                    }
                }
            }
            for (int32_t i = 0; i < m; ++i) values[start + rows[s + i]] = best[static_cast<size_t>(i)];
        }
    };
    forEachChunk(xyz, n, [&](int64_t start, const PointGroups& groups) {
        evaluateRows(start, groups.nonFinite.data(), static_cast<int32_t>(groups.nonFinite.size()), candidates.all(),
                     -1);
        const auto enter = [&](int32_t depth, const IntervalBox& box, int32_t count) {
            throwIfCancelled(cancel);
            candidates.enter(depth, box, count, prune);
        };
        const auto evaluate = [&](int32_t depth, const int32_t* rows, int32_t count) {
            evaluateRows(start, rows, count, candidates.at(depth), depth);
        };
        visitGroups(groups, 0, 0, enter, evaluate);
    });
}

}  // namespace

void evalSceneRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                          const CancelCheck& cancel) {
    sceneRowsGrouped(view, compileScenePrograms(view), xyz, n, values, cancel);
}

// ---- the entry points ----------------------------------------------------------

namespace {

// Grouping pays where what shortening saves at a row outweighs sorting the rows by
// place and gathering them back: about 40 simple operations a row on scattered rows
// (bench/large_scenes.cpp and a scene of 20 overlapping leaves, where little can be
// left out). Gradients cost about three times values.
constexpr double kGroupingCost = 40.0;
constexpr double kGradientCostFactor = 3.0;
constexpr int kProbes = 8;

// The share of a program's cost that shortening keeps, measured on the boxes of the
// finest groups (their size judged from the box of a sample of the rows) around a few
// rows of the batch.
double keptShare(const SceneView& view, const SubtreeProgram& program, const double* xyz, int64_t n) {
    const double inf = std::numeric_limits<double>::infinity();
    Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    const int64_t stride = std::max<int64_t>(1, n / 4096);
    for (int64_t i = 0; i < n; i += stride) {
        const double* p = xyz + 3 * i;
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
        lo = Vec3{std::min(lo.x, p[0]), std::min(lo.y, p[1]), std::min(lo.z, p[2])};
        hi = Vec3{std::max(hi.x, p[0]), std::max(hi.y, p[1]), std::max(hi.z, p[2])};
    }
    const double cells = static_cast<double>(int64_t{1} << levelsFor(std::min(n, kChunkRows), kPointsPerCell, kMaxLevels));
    const Vec3 half{0.5 * (hi.x - lo.x) / cells, 0.5 * (hi.y - lo.y) / cells, 0.5 * (hi.z - lo.z) / cells};
    const double full = evaluationCost(program);
    PruneScratch scratch;
    SubtreeProgram shortened;
    double kept = 0.0;
    int probes = 0;
    for (int k = 0; k < kProbes; ++k) {
        const double* p = xyz + 3 * ((n * (2 * k + 1)) / (2 * kProbes));
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(half.x + half.y + half.z))
            continue;
        const Vec3 boxLo{p[0] - half.x, p[1] - half.y, p[2] - half.z};
        const Vec3 boxHi{p[0] + half.x, p[1] + half.y, p[2] + half.z};
        shortenProgram(program, view, boxOfPoints(boxLo, boxHi), scratch, shortened);
        kept += evaluationCost(shortened) / full;
        ++probes;
    }
    return probes > 0 ? kept / probes : 1.0;
}

bool groupingPays(const SceneView& view, const SubtreeProgram& program, const double* xyz, int64_t n,
                  double costFactor) {
    if (!shortenable(program)) return false;
    const double cost = evaluationCost(program) * costFactor;
    return cost >= kGroupingCost && cost * (1.0 - keptShare(view, program, xyz, n)) >= kGroupingCost;
}

// eval groups rows where the instances together cost more to evaluate at a row than
// grouping it; skipping instances is what groups save most.
bool sceneGroupingPays(const SceneView& view, const ScenePrograms& placed) {
    double total = 0.0;
    for (int32_t k = 0; k < view.instanceCount && total < kGroupingCost; ++k) total += evaluationCost(placed.of(k));
    return total >= kGroupingCost;
}

}  // namespace

void evalSubtreeRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                     const CancelCheck& cancel) {
    if (n < kMinGroupedRows) return evalSubtreeRowsReference(view, xyz, n, values, cancel);
    const SubtreeProgram program = compileSubtree(view, view.root);
    if (groupingPays(view, program, xyz, n, 1.0))
        subtreeRowsGrouped(view, program, xyz, n, values, cancel);
    else
        evalSubtreeRowsReference(view, xyz, n, values, cancel);
}

void evalSubtreeGradRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                         double* gradients, const CancelCheck& cancel) {
    if (n < kMinGroupedRows) return evalSubtreeGradRowsReference(view, xyz, n, values, gradients, cancel);
    const SubtreeProgram program = compileSubtree(view, view.root);
    if (groupingPays(view, program, xyz, n, kGradientCostFactor))
        subtreeGradRowsGrouped(view, program, xyz, n, values, gradients, cancel);
    else
        evalSubtreeGradRowsReference(view, xyz, n, values, gradients, cancel);
}

void evalSceneRows(const SceneView& view, const double* xyz, int64_t n, double* values,
                   const CancelCheck& cancel) {
    if (n >= kMinGroupedRows && view.instanceCount > 1) {
        const ScenePrograms placed = compileScenePrograms(view);
        if (sceneGroupingPays(view, placed)) return sceneRowsGrouped(view, placed, xyz, n, values, cancel);
    }
    evalSceneRowsReference(view, xyz, n, values, cancel);
}

}  // namespace geom
