#include "sdf/batches/scene_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "sdf/batches/point_groups.h"
#include "sdf/batches/row_writers.h"
#include "sdf/batches/scene_loop.h"
#include "sdf/leaves/leaf.h"
#include "sdf/leaves/leaf_ranges.h"
#include "sdf/numbers/margins.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/bounds.h"
#include "sdf/program/distance_like.h"
#include "sdf/program/point_bounds.h"
#include "sdf/program/shorten.h"

namespace geom {
namespace {

constexpr int B = kBlockSize;
// A group of fewer points than this keeps its parent's instances (the first where every
// part changes like distance, see below).
constexpr int32_t kMinShortenPointsLikeDistance = 8;
constexpr int32_t kMinShortenPoints = 32;
// Where every part changes like distance, bounding an instance is one evaluation at the
// box's centre (withinDistance), and costs about as much as evaluating it at a quarter of
// the points that bounding a program costs (ShorteningPayoff::kBoundCostInPoints):
// measured on the 1000-sphere bed at 2e4 to 1e6 rows, groups of 8 to 40 points then pay.
// Other parts are bounded over balls or boxes, which costs more than their point filters
// save in such groups (beds of ellipsoids and superquadrics: 1.1-1.5x slower), and keep
// the program's rule.
constexpr int64_t kDistanceLikeBoundingCheaperBy = 4;
// A group is evaluated this many points at a time.
constexpr int32_t kSceneRun = 1024;
static_assert(kSceneRun % B == 0, "a run is whole blocks");

// The instances of a scene that can still win in the boxes along the current path of
// the octree, one list per depth (in instance order), each from its parent's list,
// with their ranges over the depth's box.
class SceneCandidates {
    static constexpr size_t kLowestFirst = 8;

public:
    SceneCandidates(const SceneView& view, const ScenePrograms& placed, BlockScratch& scratch, PruningCounters& counters)
        : view_(view), placed_(placed), scratch_(scratch), counters_(counters),
          all_(static_cast<size_t>(view.instanceCount)), at_(kMaxGroupLevels + 1), rangesAt_(kMaxGroupLevels + 1),
          bounded_(kMaxGroupLevels + 1, false), boxes_(kMaxGroupLevels + 1), payoff_(kMaxGroupLevels + 1) {
        std::iota(all_.begin(), all_.end(), 0);
        for (const SubtreeProgram& program : placed.programs) likes_.push_back(distanceLike(program));
        const bool allLikeDistance =
            std::all_of(likes_.begin(), likes_.end(), [](const DistanceLike& like) { return like.holds; });
        boundingCheaperBy_ = allLikeDistance ? kDistanceLikeBoundingCheaperBy : 1;
        minShortenPoints_ = allLikeDistance ? kMinShortenPointsLikeDistance : kMinShortenPoints;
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
    // or above kFarDistance, where the minimum over instances starts.
    void enter(int32_t depth, const IntervalBox& box, int32_t count, PruneScratch& prune) {
        const size_t d = static_cast<size_t>(depth);
        boxes_[d] = box;
        if (count < minShortenPoints_ || !payoff_.pays(depth, int64_t{count} * boundingCheaperBy_))
            return keepParents(depth);
        const std::vector<int32_t>& parent = depth == 0 ? all_ : at_[d - 1];
        const Lowest lowest = boundLowestFirst(depth, box, prune);
        std::vector<int32_t>& kept = at_[d];
        std::vector<Interval>& keptRanges = rangesAt_[d];
        kept.clear();
        keptRanges.clear();
        for (size_t i = 0; i < parent.size(); ++i) {
            if (!isBounded_[i]) continue;
            const Interval& r = ranges_[i];
            const double others = i == lowest.at ? lowest.second : lowest.first;
            const bool cannotWin = !r.maybeNaN && (r.lo >= kFarDistance || others < r.lo);
            if (cannotWin) continue;
            kept.push_back(parent[i]);
            keptRanges.push_back(r);
        }
        bounded_[d] = true;
        counters_.instancesDropped += static_cast<int64_t>(parent.size() - kept.size());
        payoff_.record(depth, static_cast<double>(parent.size()), static_cast<double>(kept.size()));
    }

private:
    // The two lowest upper ends of ranges that cannot be NaN (so that no instance is
    // measured against itself), and which instance has the lowest.
    struct Lowest {
        double first, second;
        size_t at;
    };

    // A group where bounding does not pay keeps its parent's instances and their ranges.
    void keepParents(int32_t depth) {
        const size_t d = static_cast<size_t>(depth);
        const bool parentBounded = depth > 0 && bounded_[d - 1];
        at_[d] = depth == 0 ? all_ : at_[d - 1];
        bounded_[d] = parentBounded;
        if (parentBounded) rangesAt_[d] = rangesAt_[d - 1];
    }

    // Bounds the parent's instances over box into ranges_, those whose parent ranges
    // reach lowest first (the kLowestFirst lowest, then the others in their order), so
    // that one whose parent range already lies above an upper end found here is dropped
    // without bounding.
    Lowest boundLowestFirst(int32_t depth, const IntervalBox& box, PruneScratch& prune) {
        const size_t d = static_cast<size_t>(depth);
        const std::vector<int32_t>& parent = depth == 0 ? all_ : at_[d - 1];
        const bool parentBounded = depth > 0 && bounded_[d - 1];
        const size_t n = parent.size();
        order_.resize(n);
        std::iota(order_.begin(), order_.end(), size_t{0});
        if (parentBounded) {
            // (the lowest few are enough to find a low upper end early)
            const std::vector<Interval>& before = rangesAt_[d - 1];
            const size_t few = std::min(n, kLowestFirst);
            std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(few), order_.end(),
                              [&](size_t a, size_t b) {
                                  const double x = before[a].hi, y = before[b].hi;
                                  return x < y || (x == y && a < b);
                              });
        }
        ranges_.assign(n, everything());
        isBounded_.assign(n, 0);
        const Ball ball = ballAround(box);
        const double inf = std::numeric_limits<double>::infinity();
        Lowest lowest{inf, inf, n};
        for (const size_t i : order_) {
            if (parentBounded) {
                const Interval& before = rangesAt_[d - 1][i];
                if (!before.maybeNaN && before.lo > lowest.first) continue;  // lowest is another's
            }
            const Interval r = rangeOf(parent[i], box, ball, prune);
            ranges_[i] = r;
            isBounded_[i] = 1;
            ++counters_.instancesBounded;
            if (r.maybeNaN) continue;
            if (r.hi < lowest.first) {
                lowest.second = lowest.first;
                lowest.first = r.hi;
                lowest.at = i;
            } else if (r.hi < lowest.second) {
                lowest.second = r.hi;
            }
        }
        return lowest;
    }

    // The range of instance k over box: from its value at the centre where its part
    // changes no faster than distance and its frame is a unit turn (the turn then widens
    // nothing), with the margins of docs/design/within_reach.md; else lifted over the box
    // turned into its frame.
    Interval rangeOf(int32_t k, const IntervalBox& box, const Ball& ball, PruneScratch& prune) const {
        const Transform& t = view_.instances[k].transform;
        const double invScale = 1.0 / t.scale;
        const SubtreeProgram& program = placed_.of(k);
        const DistanceLike& like = likes_[static_cast<size_t>(placed_.programOf[static_cast<size_t>(k)])];
        const Vec3& c = ball.centre;
        const double frame = std::abs(c.x) + std::abs(c.y) + std::abs(c.z) + std::abs(t.translation.x) +
                             std::abs(t.translation.y) + std::abs(t.translation.z);
        if (like.holds && keepsLengths(t.rotation) && std::isfinite(invScale) && std::isfinite(ball.radius) &&
            frame + ball.radius <= 0x1p1000) {
            const Vec3 local = toLocalScaled(t, invScale, c);
            const double scale = std::abs(invScale);
            const double reach =
                ball.radius * scale + kRealMargin * scale * (ball.radius + frame) + kTinyMargin * (1.0 + scale);
            const Interval r = withinDistance(program, like, scratch_, local, reach);
            if (!r.maybeNaN) return timesScale(r, t.scale);
        }
        // A part of one leaf (a particle): over the ball, which neither frame's turn widens.
        Ball inFrame;
        if (program.ops.size() == 2 && program.ops[1].code == ProgramOp::Leaf && program.grids == nullptr &&
            ballToLocal(t, invScale, ball, inFrame)) {
            const ProgramStep& s = program.steps.front();
            const Interval r = leafRangeOverBall(s.kind, s.params, s.transform, s.invScale, inFrame);
            if (!r.maybeNaN) return timesScale(r, t.scale);
        }
        return timesScale(boundProgram(program, toLocalBox(t, invScale, box), prune), t.scale);
    }

    const SceneView& view_;
    const ScenePrograms& placed_;
    BlockScratch& scratch_;
    PruningCounters& counters_;
    std::vector<DistanceLike> likes_;  // per program of placed_
    int64_t boundingCheaperBy_ = 1;     // how many times cheaper than a program bounding an instance is
    int32_t minShortenPoints_ = kMinShortenPoints;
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

// The minimum over a group's candidate instances at its rows, each instance's program
// shortened for the group's box where that pays.
class GroupEvaluator {
public:
    GroupEvaluator(const SceneView& view, const ScenePrograms& placed, const SceneCandidates& candidates,
                   BlockScratch& scratch, PruningCounters& counters, const CancelCheck& cancel)
        : view_(view), placed_(placed), candidates_(candidates), scratch_(scratch), counters_(counters),
          cancel_(cancel), world_(3 * kSceneRun), best_(kSceneRun), cap_(kSceneRun), below_(kSceneRun),
          highestBelow_(kSceneRun / B), bestInstance_(kSceneRun),
          shortener_(kMaxGroupLevels + 1, Outputs::Values, counters) {
        deferred_.reserve(4 * kSceneRun);
        for (const SubtreeProgram& program : placed.programs) costly_.push_back(evaluationCost(program) >= kCostlyInstance);
    }

    // The minimum over the instances `which` (strict <, from kFarDistance; of equal
    // values the first instance's) at rows of xyz, written to values; depth < 0: rows of
    // no group, with the full programs. Where the group's ranges are known, the
    // instances that can reach lowest go first, and an instance whose lowest value lies
    // above every best value of a block of rows is not evaluated there: it cannot change
    // them.
    void run(const double* xyz, const ListedRows& rows, int32_t count, const std::vector<int32_t>& which,
             int32_t depth, double* values) {
        const std::vector<Interval>* ranges = depth >= 0 ? candidates_.rangesAt(depth) : nullptr;
        order_.resize(which.size());
        std::iota(order_.begin(), order_.end(), size_t{0});
        // (lowest first, in instance order among equals: a stable order without the
        // stable sort's buffer)
        if (ranges != nullptr)
            std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
                const double x = (*ranges)[a].lo, y = (*ranges)[b].lo;
                return x < y || (x == y && a < b);
            });
        double* wx = world_.data();
        double* wy = wx + kSceneRun;
        double* wz = wy + kSceneRun;
        for (int32_t s = 0; s < count; s += kSceneRun) {
            const int32_t m = std::min(kSceneRun, count - s);
            rows.gather(xyz, s, m, wx, wy, wz);
            std::fill(best_.begin(), best_.begin() + m, kFarDistance);
            std::fill(highestBelow_.begin(), highestBelow_.end(), kFarDistance);
            std::fill(bestInstance_.begin(), bestInstance_.begin() + m, std::numeric_limits<int32_t>::max());
            capRows(which, m);
            for (const size_t index : order_) {
                throwIfCancelled(cancel_);
                const double lowest = ranges != nullptr ? (*ranges)[index].lo : -std::numeric_limits<double>::infinity();
                instance(which[index], lowest, depth, m);
            }
            runDeferred();
            for (int32_t i = 0; i < m; ++i) values[rows.at(s + i)] = best_[static_cast<size_t>(i)];
        }
    }

private:
    // The rows are capped first by the lowest instances (at most kCappingInstances) whose
    // evaluation costs at least kCostlyInstance simple operations: bounding one at a row
    // costs a few, and the cap spares the costly ones the rows where they cannot win
    // (measured on beds of superquadrics, 0.88x; for ellipsoids it costs more than it saves).
    static constexpr size_t kCappingInstances = 8;
    static constexpr double kCostlyInstance = 10.0;

    // cap_: at each of the m gathered rows, an upper bound of the least value there, from
    // the capping instances that their distance bounds from above (+infinity where none);
    // capped_: whether any instance capped; below_: where capped, min(best_, cap_), kept
    // as best_ falls.
    void capRows(const std::vector<int32_t>& which, int32_t m) {
        capped_ = false;
        const double* wx = world_.data();
        const double* wy = wx + kSceneRun;
        const double* wz = wy + kSceneRun;
        for (size_t j = 0; j < std::min(kCappingInstances, order_.size()); ++j) {
            const int32_t k = which[order_[j]];
            const SubtreeProgram& program = placed_.of(k);
            const Transform& t = view_.instances[k].transform;
            if (!costly_[static_cast<size_t>(placed_.programOf[static_cast<size_t>(k)])] ||
                !hasPlacedUpperBound(program, t))
                continue;
            if (!capped_) std::fill(cap_.begin(), cap_.begin() + m, std::numeric_limits<double>::infinity());
            capped_ = true;
            for (int32_t b = 0; b < m; b += B)
                lowerToPlacedUpperBound(program, t, wx + b, wy + b, wz + b, std::min<int>(B, m - b), cap_.data() + b);
        }
        if (!capped_) return;
        for (size_t i = 0; i < static_cast<size_t>(m); ++i) below_[i] = std::min(best_[i], cap_[i]);
        for (int32_t b = 0; b < m; b += B)
            highestBelow_[static_cast<size_t>(b / B)] = highestOf(below_.data() + b, std::min<int>(B, m - b));
    }

    // Instance k at the m gathered points, block by block where it can win.
    void instance(int32_t k, double lowest, int32_t depth, int32_t m) {
        const Transform& t = view_.instances[k].transform;
        const SubtreeProgram* program = nullptr;
        double v[B];
        for (int32_t b = 0; b < m; b += B) {
            const int mb = std::min<int>(B, m - b);
            double* bestHere = best_.data() + b;
            // (it can win nowhere in the block where every best value, or where capped every
            // value of below_, lies below its lowest; neither is ever NaN)
            double& highest = highestBelow_[static_cast<size_t>(b / B)];
            if (highest < lowest) continue;
            if (program == nullptr) program = &programFor(k, depth, m);
            const double* wx = world_.data() + b;
            const double* wy = wx + kSceneRun;
            const double* wz = wy + kSceneRun;
            int16_t at[B];
            // (where capped: it can win only where its value is not above the cap either)
            double* belowHere = capped_ ? below_.data() + b : bestHere;
            const bool defer = capped_ && costly_[static_cast<size_t>(placed_.programOf[static_cast<size_t>(k)])];
            const int count =
                placedPointsThatMatter(*program, t, wx, wy, wz, mb, belowHere, at, defer ? &ends_ : nullptr);
            if (defer && ends_.made) {
                // Estimated only: the upper ends lower the rows' caps now, and the instance
                // is evaluated after every other, where its lower end still reaches them.
                for (int j = 0; j < count; ++j) {
                    const int32_t row = b + at[j];
                    below_[static_cast<size_t>(row)] = std::min(below_[static_cast<size_t>(row)], ends_.hi[j]);
                    deferred_.push_back(Deferred{k, row, ends_.lo[j]});
                }
                if (count > 0) highest = highestOf(belowHere, mb);
                continue;
            }
            if (count == mb) {
                instanceValues(t, *program, scratch_, wx, wy, wz, mb, v);
                keepLeast(v, k, mb, bestHere, bestInstance_.data() + b);
                if (capped_)
                    for (int j = 0; j < mb; ++j) belowHere[j] = std::min(belowHere[j], bestHere[j]);
                highest = highestOf(belowHere, mb);
                continue;
            }
            // Only the points where it can still win: gathered, evaluated, kept.
            for (int j = 0; j < count; ++j) rowsAt_[j] = b + at[j];
            evaluateAt(k, *program, count);
            if (count > 0) highest = highestOf(belowHere, mb);
        }
    }

    // The deferred instances, each in turn, at the rows where their lower ends still
    // reach below_ (below it or equal: they may win or tie there).
    void runDeferred() {
        for (size_t first = 0; first < deferred_.size();) {
            throwIfCancelled(cancel_);
            const int32_t k = deferred_[first].instance;
            size_t end = first;
            while (end < deferred_.size() && deferred_[end].instance == k) ++end;
            int n = 0;
            for (size_t e = first; e < end; ++e) {
                const Deferred& d = deferred_[e];
                if (d.lo > below_[static_cast<size_t>(d.row)]) continue;
                rowsAt_[n++] = d.row;
                if (n == B) {
                    evaluateAt(k, placed_.of(k), n);
                    n = 0;
                }
            }
            evaluateAt(k, placed_.of(k), n);
            first = end;
        }
        deferred_.clear();
    }

    // Instance k, with `program`, at the n gathered rows listed in rowsAt_: its values
    // kept where they win (best_, bestInstance_ and, where capped, below_). Deferred
    // instances are one placed leaf, which no box shortens: they take the full program.
    void evaluateAt(int32_t k, const SubtreeProgram& program, int n) {
        if (n <= 0) return;
        const Transform& t = view_.instances[k].transform;
        const double* wx = world_.data();
        const double* wy = wx + kSceneRun;
        const double* wz = wy + kSceneRun;
        double x[B], y[B], z[B], v[B], least[B];
        int32_t from[B];
        for (int j = 0; j < n; ++j) {
            const size_t row = static_cast<size_t>(rowsAt_[j]);
            x[j] = wx[row];
            y[j] = wy[row];
            z[j] = wz[row];
            least[j] = best_[row];
            from[j] = bestInstance_[row];
        }
        instanceValues(t, program, scratch_, x, y, z, n, v);
        keepLeast(v, k, n, least, from);
        for (int j = 0; j < n; ++j) {
            const size_t row = static_cast<size_t>(rowsAt_[j]);
            best_[row] = least[j];
            bestInstance_[row] = from[j];
            if (capped_) below_[row] = std::min(below_[row], least[j]);
        }
    }

    static double highestOf(const double* values, int n) {
        double highest = values[0];
        for (int j = 1; j < n; ++j) highest = std::max(highest, values[j]);
        return highest;
    }

    // Instance k's program for the group at depth of m points: shortened for the group's
    // box in the instance's frame where that pays (every instance's through one rule).
    const SubtreeProgram& programFor(int32_t k, int32_t depth, int32_t m) {
        const SubtreeProgram& full = placed_.of(k);
        if (depth < 0) return full;
        const Transform& t = view_.instances[k].transform;
        const auto box = [&] { return toLocalBox(t, 1.0 / t.scale, candidates_.box(depth)); };
        return shortener_.whereItPays(full, depth, m, box, shortened_) ? shortened_ : full;
    }

    const SceneView& view_;
    const ScenePrograms& placed_;
    const SceneCandidates& candidates_;
    BlockScratch& scratch_;
    PruningCounters& counters_;
    const CancelCheck& cancel_;
    std::vector<double> world_, best_, cap_, below_;
    std::vector<double> highestBelow_;  // per block of B gathered rows, the highest of below_ (best_ where uncapped)
    // Placed superquadrics estimated at rows and evaluated after the other instances.
    struct Deferred {
        int32_t instance, row;
        double lo;
    };
    std::vector<Deferred> deferred_;
    EstimateEnds ends_;
    int32_t rowsAt_[B];
    bool capped_ = false;
    std::vector<bool> costly_;  // per program of placed_: whether it caps rows (kCostlyInstance)
    std::vector<int32_t> bestInstance_;
    std::vector<size_t> order_;
    SubtreeProgram shortened_;
    Shortener shortener_;
};

}  // namespace

void sceneRowsGrouped(const SceneView& view, const ScenePrograms& placed, const double* xyz, int64_t n,
                      double* values, const CancelCheck& cancel, PruningCounters* counters) {
    BlockScratch scratch(placed.programs);
    PruneScratch prune;
    PruningCounters counted;
    SceneCandidates candidates(view, placed, scratch, counted);
    GroupEvaluator group(view, placed, candidates, scratch, counted, cancel);
    forEachChunk(xyz, n, [&](int64_t start, const PointGroups& groups) {
        const int32_t nonFinite = static_cast<int32_t>(groups.nonFinite.size());
        group.run(xyz, ListedRows{start, groups.nonFinite.data()}, nonFinite, candidates.all(), -1, values);
        const auto enter = [&](int32_t depth, const IntervalBox& box, int32_t count) {
            throwIfCancelled(cancel);
            candidates.enter(depth, box, count, prune);
        };
        const auto evaluate = [&](int32_t depth, const int32_t* rows, int32_t count) {
            group.run(xyz, ListedRows{start, rows}, count, candidates.at(depth), depth, values);
            counted.rowsGrouped += count;
            ++counted.groupsEvaluated;
            counted.instancesEvaluated += static_cast<int64_t>(candidates.at(depth).size());
        };
        visitGroups(groups, 0, 0, enter, evaluate);
    });
    if (counters != nullptr) *counters = counted;
}

void evalSceneRowsGrouped(const SceneView& view, const double* xyz, int64_t n, double* values,
                          const CancelCheck& cancel) {
    sceneRowsGrouped(view, compileScenePrograms(view), xyz, n, values, cancel);
}

}  // namespace geom
