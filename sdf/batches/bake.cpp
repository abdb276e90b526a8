/*
 * Samples a compiled subtree on a regular lattice, either straight through in memory order or by
 * nested blocks. The blocked path descends from coarse boxes to fine ones, handing each block's
 * shortened program down as the starting point for the blocks inside it, and evaluates at the
 * finest level. bakeInto chooses between the paths by sample count and by whether the program can
 * be shortened. Both write floats with x fastest, then y, then z, and check for cancellation
 * before each block they evaluate.
 */
#include "sdf/batches/bake.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sdf/batches/box_levels.h"
#include "sdf/leaves/block.h"
#include "sdf/numbers/interval_box.h"
#include "sdf/program/block_runner.h"
#include "sdf/program/program.h"

namespace geom {

int64_t latticeSampleCount(const std::array<int32_t, 3>& dims) {
    for (const int32_t d : dims)
        if (d < 2) throw std::invalid_argument("bake: dims must be >= 2 per axis");
    int64_t count = 1;
    // The product is checked at each step, since three int32 sizes can exceed int64: 2097152 nodes
    // per axis already make 2^63.
    for (const int32_t d : dims)
        if (__builtin_mul_overflow(count, int64_t{d}, &count))
            throw std::length_error("bake: the lattice has too many samples to allocate");
    if (static_cast<uint64_t>(count) > std::vector<float>().max_size())
        throw std::length_error("bake: the lattice has too many samples to allocate");
    return count;
}

namespace {

// Writes into the caller's buffer, which must hold the product of dims. The indices i, j and k
// carry over from one evaluation block to the next, so a block may end in the middle of a row.
void bakeReferenceInto(const SubtreeProgram& program, const Vec3& origin, const Vec3& spacing,
                       const std::array<int32_t, 3>& dims, float* samples, const CancelCheck& cancel) {
    const int64_t count = latticeSampleCount(dims);
    BlockScratch scratch(program);
    const int64_t nx = dims[0], ny = dims[1];
    // Lattice nodes in memory order, a block at a time; y and z once per row.
    double x[kBlockSize], y[kBlockSize], z[kBlockSize], values[kBlockSize];
    int64_t i = 0, j = 0, k = 0;
    double rowY = origin.y, rowZ = origin.z;
    for (int64_t start = 0; start < count; start += kBlockSize) {
        throwIfCancelled(cancel);
        // The last block may be shorter: 300 samples in blocks of 128 leave 44 for the third.
        const int m = static_cast<int>(std::min<int64_t>(kBlockSize, count - start));
        for (int b = 0; b < m; ++b) {
            if (i == 0) {
                rowZ = static_cast<double>(k) * spacing.z + origin.z;
                rowY = static_cast<double>(j) * spacing.y + origin.y;
            }
            x[b] = static_cast<double>(i) * spacing.x + origin.x;
            y[b] = rowY;
            z[b] = rowZ;
            if (++i == nx) {
                i = 0;
                if (++j == ny) {
                    j = 0;
                    ++k;
                }
            }
        }
        evalBlock(program, scratch, x, y, z, m, values);
        for (int b = 0; b < m; ++b) samples[start + b] = static_cast<float>(values[b]);
    }
}

// Blocks of lattice nodes, coarse to fine: 32^3, 16^3, 8^3, each shortening its
// parent's program for its box where that pays (box_levels.h), then runs of
// 8 x 4 x 4 nodes (one evaluation block) with the finest block's program.
constexpr int32_t kLevels = 4;
// Each edge divides the one above it, so fine blocks tile a full coarse block exactly. The last
// row must multiply to kBlockSize, because evaluate fills arrays of that length.
constexpr int32_t kBlockEdge[kLevels][3] = {{32, 32, 32}, {16, 16, 16}, {8, 8, 8}, {8, 4, 4}};
static_assert(kBlockEdge[kLevels - 1][0] * kBlockEdge[kLevels - 1][1] * kBlockEdge[kLevels - 1][2] == kBlockSize);
// Below this many samples, or for a subtree without combinations, the reference is faster.
constexpr int64_t kMinBlockedSamples = 4096;

// Node coordinates along one axis, computed as the sampler computes them.
std::vector<double> axisNodes(int32_t count, double spacing, double origin) {
    std::vector<double> c(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) c[static_cast<size_t>(i)] = static_cast<double>(i) * spacing + origin;
    return c;
}

struct Range {
    int32_t begin, end;
};

// The hull of nodes [begin, end) of one axis: its end nodes, since index * spacing +
// origin is monotone in the index. False when an end is NaN or infinite.
bool axisHull(const std::vector<double>& c, Range r, double& lo, double& hi) {
    // The range must not be empty, as end - 1 is read. A negative spacing reverses the ends, hence
    // the min and max: spacing -0.5 and origin 1 over nodes 0 to 7 give the hull -2.5 to 1.
    const double a = c[static_cast<size_t>(r.begin)], b = c[static_cast<size_t>(r.end - 1)];
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    lo = std::min(a, b);
    hi = std::max(a, b);
    return true;
}

// Runs one blocked bake over a caller's buffer. It keeps references to the program and the cancel
// check and a bare pointer to the samples, so all three must outlive it. Recursion is depth first:
// everything inside a block is evaluated before the next block of the same level is shortened.
class BlockedBake {
public:
    BlockedBake(const SubtreeProgram& program, const Vec3& origin, const Vec3& spacing,
                const std::array<int32_t, 3>& dims, float* samples, const CancelCheck& cancel)
        : cancel_(cancel), program_(program), scratch_(program_), shortened_(program_, kLevels, Outputs::Values),
          x_(axisNodes(dims[0], spacing.x, origin.x)), y_(axisNodes(dims[1], spacing.y, origin.y)),
          z_(axisNodes(dims[2], spacing.z, origin.z)), samples_(samples) {}

    // Starts with the whole lattice and the unshortened program.
    void run() { region(0, {0, size(x_)}, {0, size(y_)}, {0, size(z_)}, ShortenedPrograms::kFull); }
    const PruningCounters& counters() const { return shortened_.counters(); }

private:
    static int32_t size(const std::vector<double>& c) { return static_cast<int32_t>(c.size()); }

    // The blocks of `level` that tile the region, each with its shortened program.
    void region(int32_t level, Range ri, Range rj, Range rk, int32_t program) {
        const int32_t* edge = kBlockEdge[level];
        for (int32_t k = rk.begin; k < rk.end; k += edge[2])
            for (int32_t j = rj.begin; j < rj.end; j += edge[1])
                for (int32_t i = ri.begin; i < ri.end; i += edge[0]) {
                    // Blocks are clipped at the region's end: 40 nodes along an axis split at
                    // level 0 into [0, 32) and [32, 40).
                    const Range bi{i, std::min(i + edge[0], ri.end)}, bj{j, std::min(j + edge[1], rj.end)},
                        bk{k, std::min(k + edge[2], rk.end)};
                    // The finest level evaluates instead of recursing, which also keeps kBlockEdge
                    // from being read past its last row.
                    if (level + 1 == kLevels) {
                        throwIfCancelled(cancel_);
                        evaluate(bi, bj, bk, shortened_.program(shorten(level, bi, bj, bk, program)));
                        continue;
                    }
                    region(level + 1, bi, bj, bk, shorten(level, bi, bj, bk, program));
                }
    }

    // Returns the index of the program to use for this block, derived from its parent's. When the
    // block has no finite box, the parent's index is returned and evaluation goes on unshortened.
    int32_t shorten(int32_t level, Range ri, Range rj, Range rk, int32_t program) {
        // The first factor is widened so that the whole product is computed in 64 bits.
        const int64_t nodes = int64_t{ri.end - ri.begin} * (rj.end - rj.begin) * (rk.end - rk.begin);
        Vec3 lo, hi;
        if (!axisHull(x_, ri, lo.x, hi.x) || !axisHull(y_, rj, lo.y, hi.y) || !axisHull(z_, rk, lo.z, hi.z))
            return program;  // a NaN or infinite node coordinate, which no box holds
        return shortened_.atLevel(program, level, boxOfPoints(lo, hi), nodes);
    }

    // Gathers the block's coordinates, evaluates them together and scatters the values. Both loops
    // run in the same k, j, i order, which is what matches values[m] to its node.
    void evaluate(Range ri, Range rj, Range rk, const SubtreeProgram& program) {
        double* x = block_[0];
        double* y = block_[1];
        double* z = block_[2];
        double* values = block_[3];
        int m = 0;
        for (int32_t k = rk.begin; k < rk.end; ++k)
            for (int32_t j = rj.begin; j < rj.end; ++j)
                for (int32_t i = ri.begin; i < ri.end; ++i, ++m) {
                    x[m] = x_[static_cast<size_t>(i)];
                    y[m] = y_[static_cast<size_t>(j)];
                    z[m] = z_[static_cast<size_t>(k)];
                }
        evalBlock(program, scratch_, x, y, z, m, values);
        const int64_t nx = size(x_), ny = size(y_);
        m = 0;
        for (int32_t k = rk.begin; k < rk.end; ++k)
            for (int32_t j = rj.begin; j < rj.end; ++j) {
                // Start of row (j, k) in the full lattice, in 64-bit arithmetic as the offset can
                // pass int32. With nx = 10 and ny = 6, row j = 1, k = 2 starts at (2 * 6 + 1) * 10
                // = 130.
                float* row = samples_ + (int64_t{k} * ny + j) * nx;
                for (int32_t i = ri.begin; i < ri.end; ++i) row[i] = static_cast<float>(values[m++]);
            }
    }

    const CancelCheck& cancel_;
    const SubtreeProgram& program_;
    BlockScratch scratch_;
    ShortenedPrograms shortened_;
    const std::vector<double> x_, y_, z_;
    float* samples_;
    double block_[4][kBlockSize];  // x, y, z and values of one evaluation block
};

}  // namespace

std::vector<float> bakeReference(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                                 const std::array<int32_t, 3>& dims, const CancelCheck& cancel) {
    std::vector<float> samples(static_cast<size_t>(latticeSampleCount(dims)), 0.0f);
    bakeReferenceInto(compileSubtree(view, view.root), origin, spacing, dims, samples.data(), cancel);
    return samples;
}

// Takes the blocked path whatever the size of the lattice or the shape of the subtree, unlike
// bakeInto.
std::vector<float> bakeBlocked(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                               const std::array<int32_t, 3>& dims, const CancelCheck& cancel) {
    const int64_t count = latticeSampleCount(dims);
    std::vector<float> samples(static_cast<size_t>(count), 0.0f);
    const SubtreeProgram program = compileSubtree(view, view.root);
    BlockedBake(program, origin, spacing, dims, samples.data(), cancel).run();
    return samples;
}

// The caller owns samples and must provide room for the product of dims. counters may be null; in
// the blocked path it is written only after the run completes, so an exception leaves it
// unchanged.
void bakeInto(const SceneView& view, const Vec3& origin, const Vec3& spacing, const std::array<int32_t, 3>& dims,
              float* samples, const CancelCheck& cancel, PruningCounters* counters) {
    throwIfCancelled(cancel);
    const SubtreeProgram program = compileSubtree(view, view.root);
    // A 16 x 16 x 16 lattice has exactly 4096 samples and may take the blocked path; 16 x 16 x 15
    // has 3840 and does not.
    if (latticeSampleCount(dims) < kMinBlockedSamples || !shortenable(program)) {
        // Nothing is shortened on this path, so counts from an earlier call are cleared.
        if (counters != nullptr) *counters = PruningCounters{};
        bakeReferenceInto(program, origin, spacing, dims, samples, cancel);
        return;
    }
    BlockedBake blocked(program, origin, spacing, dims, samples, cancel);
    blocked.run();
    if (counters != nullptr) *counters = blocked.counters();
}

std::vector<float> bake(const SceneView& view, const Vec3& origin, const Vec3& spacing,
                        const std::array<int32_t, 3>& dims, const CancelCheck& cancel) {
    // Dimensions are validated here, before their product sizes the buffer.
    std::vector<float> samples(static_cast<size_t>(latticeSampleCount(dims)), 0.0f);
    bakeInto(view, origin, spacing, dims, samples.data(), cancel);
    return samples;
}

}  // namespace geom
