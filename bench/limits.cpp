// How far each hot path is from the machine's limit, per core, measured in one run.
//
// Beside the project's own paths (single sphere eval_root, the 1000-sphere bed's eval,
// the 19-node part's eval_root and its bake at 256^3, body_properties' quadrature of a
// unit sphere and of a box minus a sphere at n = 64) it times hand-written kernels that
// do the same work per point with the same bits (bench/limit_kernels.h: IEEE double,
// nothing contracted, libm's pow, the leaf formulas' operations in their order), at
// every vector width the processor has (SSE2, AVX2, AVX-512, picked at run time), and
// the memory floors: rows of (x, y, z) doubles in and one double a row out, and a float32
// lattice written by streaming stores. Every kernel's values are compared with the
// project's bit for bit (the mismatch count must be 0), and the table at the end gives
// each path's speed now, its limit and their ratio.
//
// Limits, per path:
//   - single sphere: the sphere kernel reading the rows and writing the values;
//   - bed: 8 placed spheres a row (about what eval evaluates a row today); beside it, a
//     grid of cells that hands each cell's rows (already grouped by cell) the spheres
//     that distance bounds leave it and, the best case, only those that win somewhere
//     in the cell (1-2 a row);
//   - part and bake: the part's nodes fused into one kernel per group of points (cells
//     of about 256 rows, blocks of 16 x 4 x 4 lattice nodes), where a combination whose
//     one side wins at every point of the group takes that side alone: the least work
//     that shortening a program for the group's box can leave;
//   - body_properties: the quadrature's own work as today, its field evaluations at the
//     hand-written kernel's cost over blocks. What an evaluation costs the project is
//     found on the plain route: the kernel, as the quadrature's field of single points,
//     must give the plain route's moments; that run less the field alone at as many
//     points is the line engine's time, and the plain route less that, its field's.
//     That cost per evaluation stands for the pruned route's too; where the pruned route
//     shortens the program for a cell (box minus sphere: one side alone near it), its
//     evaluations cost less, and this limit is then on the high side.
// Grouping rows by cell (a plain counting sort and gather, timed on its own) is left out
// of the limits of eval and eval_root, as "with grouping" beside them says what it adds.
// Processor time of this thread (bench/cpu_time.h), the best of several runs.
//
// Usage: geom_bench_limits [--quick]
//   --quick: two runs of each instead of five, fewer rows for the unbounded bed, no 512^3 lattice.
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "fixtures/bits.h"
#include "fixtures/scenes.h"
#include "mass/quadrature.h"
#include "scene/scene_builder.h"
#include "scene/scene_view.h"
#include "sdf/batches/bake.h"
#include "sdf/batches/rows.h"

// The kernels of each width pass vectors by value between functions of that width only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace limit {

inline constexpr int kUnion = 32, kIntersection = 33, kDifference = 34;

// A node's frame as the kernels apply it: nothing, a shift (then a scale), or the
// conjugate turn of its quaternion (u = -(x, y, z), w) after the shift.
struct Frame {
    enum Kind { None, Shifted, Turned };
    Kind kind = None;
    double tx = 0, ty = 0, tz = 0;
    double ux = 0, uy = 0, uz = 0, w = 1;
    double inv = 1;
    bool scaled = false;
};

inline Frame frameOf(const geom::Transform& t) {
    Frame f;
    const geom::Quat& q = t.rotation;
    const bool turned = !(q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 1.0);
    f.inv = 1.0 / t.scale;
    f.scaled = f.inv != 1.0;
    f.tx = t.translation.x;
    f.ty = t.translation.y;
    f.tz = t.translation.z;
    f.ux = -q.x;
    f.uy = -q.y;
    f.uz = -q.z;
    f.w = q.w;
    const bool shifted = f.tx != 0.0 || f.ty != 0.0 || f.tz != 0.0;
    f.kind = turned ? Frame::Turned : (shifted || f.scaled) ? Frame::Shifted : Frame::None;
    return f;
}

// A sphere placed by an instance (its node's own frame does nothing).
struct PlacedSphere {
    Frame frame;
    double radius;
    double scale;
};

struct PartNode {
    int kind = 0;
    Frame frame;
    double scale = 1.0;
    bool scaled = false;
    double p[4] = {};
};

// Per combination node of the part: both sides, or the one that wins throughout a group.
struct CellPlan {
    enum Side : uint8_t { Both, Left, Right };
    uint8_t side[19] = {};
};

}  // namespace limit

#pragma GCC push_options
#pragma GCC target("sse2")
namespace limit::w2 {
#define LIMIT_LANES 2
#include "bench/limit_kernels.h"
#undef LIMIT_LANES
}  // namespace limit::w2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace limit::w4 {
#define LIMIT_LANES 4
#include "bench/limit_kernels.h"
#undef LIMIT_LANES
}  // namespace limit::w4
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
namespace limit::w8 {
#define LIMIT_LANES 8
#include "bench/limit_kernels.h"
#undef LIMIT_LANES
}  // namespace limit::w8
#pragma GCC pop_options

namespace {

using namespace geom;
using limit::PlacedSphere;
using limit::CellPlan;
using limit::PartNode;

// One width's kernels.
struct Kernels {
    const char* name;
    int lanes;
    void (*sphereArrays)(const double*, const double*, const double*, int64_t, double, double*);
    void (*boxArrays)(const double*, const double*, const double*, int64_t, const double*, double*);
    void (*ellipsoidArrays)(const double*, const double*, const double*, int64_t, const double*, double*);
    void (*boxMinusSphereArrays)(const double*, const double*, const double*, int64_t, const double*, double,
                                 double*);
    void (*rowsFloor)(const double*, int64_t, double*);
    void (*sphereRows)(const double*, int64_t, double, double*);
    void (*ballsRows)(const double*, int64_t, const PlacedSphere*, int, double*);
    void (*ballsArrays)(const double*, const double*, const double*, int64_t, const PlacedSphere*, const int32_t*, int,
                        double*);
    void (*streamFloats)(float*, int64_t, float);
    void (*partArrays)(const PartNode*, const CellPlan&, const double*, const double*, const double*, int64_t, double*,
                       uint32_t*);
    void (*partLatticeBlock)(const PartNode*, const CellPlan&, const double*, const double*, const int32_t*,
                             const int32_t*, const int32_t*, float*, uint32_t*);
};

#define LIMIT_KERNELS(ns, label)                                                                              \
    Kernels {                                                                                                 \
        label, ns::kLanes, ns::sphereArrays, ns::boxArrays, ns::ellipsoidArrays, ns::boxMinusSphereArrays,    \
            ns::rowsFloor, ns::sphereRows, ns::ballsRows, ns::ballsArrays, ns::streamFloats, ns::partArrays,    \
            ns::partLatticeBlock                                                                              \
    }

// The widths this processor runs, narrowest first.
std::vector<Kernels> availableKernels() {
    std::vector<Kernels> out{LIMIT_KERNELS(limit::w2, "SSE2")};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) out.push_back(LIMIT_KERNELS(limit::w4, "AVX2"));
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
        out.push_back(LIMIT_KERNELS(limit::w8, "AVX-512"));
    return out;
}

int repeats = 5;
int64_t totalMismatches = 0;

double best(const std::function<void()>& run) { return bench::bestOf(run, repeats); }

// Values differing in bits (any NaN matches any NaN), added to the run's total.
template <typename T>
int64_t mismatches(const T* a, const T* b, int64_t n) {
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) count += !fixtures::sameBits(static_cast<double>(a[i]), static_cast<double>(b[i]));
    totalMismatches += count;
    return count;
}

void line(const char* what, const char* width, double seconds, int64_t items, const char* unit, int64_t mismatch,
          const char* extra = "") {
    std::printf("  %-52s %-8s %9.3f ns/%-6s %9.3e %s/s", what, width, 1e9 * seconds / static_cast<double>(items), unit,
                static_cast<double>(items) / seconds, unit);
    if (mismatch >= 0) std::printf("  mismatches %lld", static_cast<long long>(mismatch));
    std::printf("%s\n", extra);
}

// Rows as three arrays.
struct Arrays {
    std::vector<double> x, y, z;
};
Arrays arraysOf(const std::vector<double>& xyz) {
    const size_t n = xyz.size() / 3;
    Arrays a{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    for (size_t i = 0; i < n; ++i) {
        a.x[i] = xyz[3 * i];
        a.y[i] = xyz[3 * i + 1];
        a.z[i] = xyz[3 * i + 2];
    }
    return a;
}

// Floats at 64-byte alignment, every page touched.
struct FloatBuffer {
    float* data = nullptr;
    int64_t size = 0;
    explicit FloatBuffer(int64_t n) : size(n) {
        data = static_cast<float*>(std::aligned_alloc(64, static_cast<size_t>(n) * sizeof(float)));
        std::memset(data, 0, static_cast<size_t>(n) * sizeof(float));
    }
    ~FloatBuffer() { std::free(data); }
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
};

// Rows grouped by cell of a grid over [lo, hi]: a counting sort of the row indices.
struct Groups {
    std::vector<int32_t> start;  // cell c holds rows order[start[c] .. start[c + 1])
    std::vector<int32_t> order;
};
struct RowGrid {
    Vec3 lo;
    Vec3 cellsPerUnit;
    std::array<int32_t, 3> cells;
    int32_t count() const { return cells[0] * cells[1] * cells[2]; }
    int32_t cellOf(const double* r) const {
        const auto axis = [](double v, double from, double perUnit, int32_t n) {
            const double c = (v - from) * perUnit;
            const int32_t i = c > 0.0 ? static_cast<int32_t>(c) : 0;
            return i < n ? i : n - 1;
        };
        return axis(r[0], lo.x, cellsPerUnit.x, cells[0]) +
               cells[0] * (axis(r[1], lo.y, cellsPerUnit.y, cells[1]) +
                           cells[1] * axis(r[2], lo.z, cellsPerUnit.z, cells[2]));
    }
    Vec3 cellLo(int32_t c) const {
        const int32_t i = c % cells[0], j = (c / cells[0]) % cells[1], k = c / (cells[0] * cells[1]);
        return Vec3{lo.x + i / cellsPerUnit.x, lo.y + j / cellsPerUnit.y, lo.z + k / cellsPerUnit.z};
    }
    Vec3 cellHi(int32_t c) const {
        const Vec3 l = cellLo(c);
        return Vec3{l.x + 1.0 / cellsPerUnit.x, l.y + 1.0 / cellsPerUnit.y, l.z + 1.0 / cellsPerUnit.z};
    }
};

// A grid over [lo, hi] whose cells hold about `rowsPerCell` of n rows.
RowGrid gridFor(const Vec3& lo, const Vec3& hi, int64_t n, double rowsPerCell) {
    const double volume = (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z);
    const double side = std::cbrt(volume * rowsPerCell / static_cast<double>(n));
    RowGrid g{lo, {}, {}};
    const double ext[3] = {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z};
    double per[3];
    for (int a = 0; a < 3; ++a) {
        g.cells[a] = std::max(1, static_cast<int32_t>(std::lround(ext[a] / side)));
        per[a] = g.cells[a] / ext[a];
    }
    g.cellsPerUnit = Vec3{per[0], per[1], per[2]};
    return g;
}

// Groups the rows by cell and gathers their coordinates in that order (SoA): the work
// any evaluation by place does before its kernels. `scatter` puts values back in row order.
void groupRows(const RowGrid& g, const double* xyz, int64_t n, Groups& out, std::vector<int32_t>& cellOfRow,
               Arrays& grouped) {
    out.start.assign(static_cast<size_t>(g.count()) + 1, 0);
    out.order.resize(static_cast<size_t>(n));
    cellOfRow.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const int32_t c = g.cellOf(xyz + 3 * i);
        cellOfRow[static_cast<size_t>(i)] = c;
        ++out.start[static_cast<size_t>(c) + 1];
    }
    for (size_t c = 1; c < out.start.size(); ++c) out.start[c] += out.start[c - 1];
    std::vector<int32_t> next(out.start.begin(), out.start.end() - 1);
    grouped.x.resize(static_cast<size_t>(n));
    grouped.y.resize(static_cast<size_t>(n));
    grouped.z.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const int32_t at = next[static_cast<size_t>(cellOfRow[static_cast<size_t>(i)])]++;
        out.order[static_cast<size_t>(at)] = static_cast<int32_t>(i);
        grouped.x[static_cast<size_t>(at)] = xyz[3 * i];
        grouped.y[static_cast<size_t>(at)] = xyz[3 * i + 1];
        grouped.z[static_cast<size_t>(at)] = xyz[3 * i + 2];
    }
}

void scatter(const Groups& groups, const double* values, double* out) {
    const size_t n = groups.order.size();
    for (size_t i = 0; i < n; ++i) out[groups.order[i]] = values[i];
}

// ---- the scenes

// The 19-node part of bench/scene.py: every leaf kind under turned, shifted and scaled CSG.
Quat axisAngle(char axis, double degrees) {
    const double half = (degrees * (M_PI / 180.0)) / 2.0;
    Quat q{0.0, 0.0, 0.0, std::cos(half)};
    (axis == 'x' ? q.x : axis == 'y' ? q.y : q.z) = std::sin(half);
    return q;
}

int32_t buildPart(SceneBuilder& s) {
    using V = std::vector<double>;
    const Quat none{};
    const auto leaf = [&](const char* kind, V params, Vec3 t, Quat q) { return s.addNode(kind, params, t, q, 1.0); };
    const int32_t sphere = leaf("sphere", V{0.35}, {0.55, 0.1, 0.0}, none);
    const int32_t box = leaf("box", V{0.3, 0.2, 0.25}, {}, axisAngle('z', 30));
    const int32_t tube = leaf("hollow_cylinder", V{0.3, 0.5, 0.08}, {-0.5, 0.0, 0.0}, none);
    const int32_t shell = leaf("hollow_cylinder_shell", V{0.25, 0.15, 0.4}, {0, 0, 0.3}, none);
    const int32_t shaft = leaf("capsule", V{0.12, 0.35}, {}, axisAngle('x', 90));
    const int32_t ring = leaf("torus", V{0.3, 0.07}, {0.0, 0.35, 0.0}, none);
    const int32_t cone = leaf("cone", V{0.25, 0.1, 0.3}, {0.0, -0.4, 0.2}, none);
    const int32_t egg = leaf("ellipsoid", V{0.3, 0.2, 0.15}, {}, axisAngle('y', 20));
    const int32_t blob = leaf("superquadric", V{0.25, 0.25, 0.25, 4.0}, {0.1, 0.0, 0.0}, none);
    const int32_t cutter = leaf("sphere", V{0.15}, {-0.5, 0.25, 0.0}, none);
    const int32_t a = s.addCsg(Union, sphere, box, Transform{{0.1, 0.0, 0.0}, {}, 1.0});
    const int32_t b = s.addCsg(Difference, tube, cutter, Transform{{}, axisAngle('y', 45), 1.0});
    const int32_t c = s.addCsg(Intersection, blob, egg, Transform{{0.0, 0.0, -0.45}, {}, 1.2});
    const int32_t d = s.addCsg(Union, a, b, Transform{{}, axisAngle('x', 15), 0.9});
    const int32_t e = s.addCsg(Union, shell, shaft, Transform{{0.2, 0.0, 0.0}, {}, 1.0});
    const int32_t f = s.addCsg(Difference, d, e, Transform{});
    const int32_t g = s.addCsg(Union, ring, cone, Transform{{}, axisAngle('z', -10), 1.0});
    const int32_t h = s.addCsg(Union, f, g, Transform{{0.0, 0.05, 0.0}, {}, 1.0});
    return s.addCsg(Union, h, c, Transform{{}, axisAngle('y', 25), 1.1});
}
const Vec3 kPartLo{-1.3, -1.0, -1.3}, kPartHi{1.3, 1.0, 1.3};

// Combination nodes of the part, parents before children, with their two children.
constexpr int kPartCombinations[9] = {18, 17, 12, 15, 16, 13, 14, 10, 11};
constexpr int kChildren[19][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
                                  {-1, -1}, {-1, -1}, {-1, -1}, {0, 1},   {2, 9},   {8, 7},   {10, 11},
                                  {3, 4},   {13, 14}, {5, 6},   {15, 16}, {17, 12}};

std::array<PartNode, 19> partNodes(const SceneBuilder& s) {
    std::array<PartNode, 19> out{};
    for (int i = 0; i < 19; ++i) {
        const SceneNode& node = s.nodes[static_cast<size_t>(i)];
        PartNode& p = out[static_cast<size_t>(i)];
        p.kind = node.kind;
        p.frame = limit::frameOf(node.transform);
        p.scale = node.transform.scale;
        p.scaled = p.scale != 1.0;
        for (int k = 0; k < 4; ++k) p.p[k] = node.params[k];
        if (node.a != kChildren[i][0] || (node.kind >= 32 && node.b != kChildren[i][1])) {
            std::fprintf(stderr, "the part's nodes are not the expected ones\n");
            std::exit(2);
        }
    }
    return out;
}

// A group's plan from the winning sides at its points (bit c of a point's word: the left
// side of combination c wins there): a side that wins at every point is kept alone.
// Returns the leaves the plan evaluates; `superquadric` tells whether node 8 is among them.
int planOf(const uint32_t* wins, int64_t count, CellPlan& plan, bool& superquadric) {
    uint32_t all = ~0u, any = 0u;
    for (int64_t i = 0; i < count; ++i) {
        all &= wins[i];
        any |= wins[i];
    }
    bool needed[19] = {};
    needed[18] = true;
    for (const int c : kPartCombinations) {
        plan.side[c] = CellPlan::Both;
        if (!needed[c]) continue;
        if (all & (1u << c)) plan.side[c] = CellPlan::Left;
        else if (!(any & (1u << c))) plan.side[c] = CellPlan::Right;
        needed[kChildren[c][0]] = plan.side[c] != CellPlan::Right;
        needed[kChildren[c][1]] = plan.side[c] != CellPlan::Left;
    }
    int leaves = 0;
    for (int i = 0; i < 10; ++i) leaves += needed[i];
    superquadric = needed[8];
    return leaves;
}

std::vector<PlacedSphere> ballsOf(const SceneBuilder& bed) {
    std::vector<PlacedSphere> balls;
    for (const SceneInstance& inst : bed.instances) {
        const SceneNode& node = bed.nodes[static_cast<size_t>(inst.root)];
        if (node.kind != Sphere || limit::frameOf(node.transform).kind != limit::Frame::None) {
            std::fprintf(stderr, "the bed is not one of spheres placed by instances\n");
            std::exit(2);
        }
        balls.push_back(PlacedSphere{limit::frameOf(inst.transform), node.params[0], inst.transform.scale});
    }
    return balls;
}

// The candidates of each cell: the spheres whose value over the cell can be as low as
// another's highest (values bounded by distances to the cell's box, with a margin far
// beyond rounding; the turns are unit quaternions).
struct Candidates {
    std::vector<int32_t> start;
    std::vector<int32_t> which;
};
Candidates candidatesOf(const RowGrid& g, const std::vector<PlacedSphere>& balls) {
    Candidates out;
    out.start.push_back(0);
    std::vector<double> lowers(balls.size());
    for (int32_t c = 0; c < g.count(); ++c) {
        const Vec3 lo = g.cellLo(c), hi = g.cellHi(c);
        double bestUpper = 1e9;
        for (size_t b = 0; b < balls.size(); ++b) {
            const PlacedSphere& ball = balls[b];
            const double cx = ball.frame.tx, cy = ball.frame.ty, cz = ball.frame.tz;
            const auto nearest = [](double v, double l, double h) { return v < l ? l - v : v > h ? v - h : 0.0; };
            const auto farthest = [](double v, double l, double h) { return std::max(std::abs(v - l), std::abs(h - v)); };
            const double dmin = std::sqrt(nearest(cx, lo.x, hi.x) * nearest(cx, lo.x, hi.x) +
                                          nearest(cy, lo.y, hi.y) * nearest(cy, lo.y, hi.y) +
                                          nearest(cz, lo.z, hi.z) * nearest(cz, lo.z, hi.z));
            const double dmax = std::sqrt(farthest(cx, lo.x, hi.x) * farthest(cx, lo.x, hi.x) +
                                          farthest(cy, lo.y, hi.y) * farthest(cy, lo.y, hi.y) +
                                          farthest(cz, lo.z, hi.z) * farthest(cz, lo.z, hi.z));
            const double r = ball.radius * ball.scale;
            lowers[b] = dmin - r - 1e-9;
            bestUpper = std::min(bestUpper, dmax - r + 1e-9);
        }
        for (size_t b = 0; b < balls.size(); ++b)
            if (lowers[b] <= bestUpper) out.which.push_back(static_cast<int32_t>(b));
        out.start.push_back(static_cast<int32_t>(out.which.size()));
    }
    return out;
}

// The scalar forms of two kernels, for the quadrature's field of single points.
double orderedMin(double a, double b) {
    const double m = b < a ? b : a;
    return a != a ? b : m;
}
double orderedMaxNum(double a, double b) {
    const double m = b > a ? b : a;
    return a != a ? b : m;
}
double sphereAt(double r, const Vec3& p) { return std::sqrt((p.x * p.x + p.y * p.y) + p.z * p.z) - r; }
double boxMinusSphereAt(const double* h, double r, const Vec3& p) {
    const double qx = std::abs(p.x) - h[0], qy = std::abs(p.y) - h[1], qz = std::abs(p.z) - h[2];
    const double mx = orderedMaxNum(qx, 0.0), my = orderedMaxNum(qy, 0.0), mz = orderedMaxNum(qz, 0.0);
    const double box = std::sqrt((mx * mx + my * my) + mz * mz) + orderedMin(orderedMaxNum(qx, orderedMaxNum(qy, qz)), 0.0);
    return orderedMaxNum(box, -sphereAt(r, p));
}

std::string today() {
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return text;
}

std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string l;
    while (std::getline(in, l))
        if (l.rfind("model name", 0) == 0) return l.substr(l.find(':') + 2);
    return "unknown";
}

// One row of the final table.
struct TableRow {
    std::string path;
    double now;    // items per second, per core
    double limit;  // items per second, per core
    std::string unit;
    std::string limitNote;
};
std::vector<TableRow> table;

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    repeats = quick ? 2 : 5;
    const std::vector<Kernels> widths = availableKernels();
    const Kernels& widest = widths.back();
    const int64_t kRows = 1000000;

    std::printf("limits: hand-written kernels with the project's bits beside the project's paths\n");
    std::printf("date %s; %ld cores; %s; compiler gcc %s\n", today().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                processorName().c_str(), __VERSION__);
    std::printf("vector widths measured:");
    for (const Kernels& k : widths) std::printf(" %s (%d doubles)", k.name, k.lanes);
    std::printf("\nprocessor seconds of one thread, best of %d runs%s\n", repeats, quick ? " (--quick)" : "");

    // ---- memory floors
    std::printf("\n-- memory floors\n");
    const std::vector<double> cube = fixtures::uniformRows(kRows, {-1.1, -1.1, -1.1}, {1.1, 1.1, 1.1}, 1);
    std::vector<double> out(kRows), ref(kRows);
    double rowsFloor = 1e30;
    for (const Kernels& k : widths) {
        const double t = best([&] { k.rowsFloor(cube.data(), kRows, out.data()); });
        rowsFloor = std::min(rowsFloor, t);
        char extra[64];
        std::snprintf(extra, sizeof extra, "  %.1f GB/s", 32.0 * kRows / t * 1e-9);
        line("10^6 rows (x, y, z) in, 10^6 doubles out", k.name, t, kRows, "row", -1, extra);
    }
    double latticeFloor256 = 1e30;
    for (const int side : {256, 512}) {
        if (side == 512 && quick) continue;
        const int64_t n = int64_t{side} * side * side;
        FloatBuffer lattice(n);
        for (const Kernels& k : widths) {
            const double t = best([&] { k.streamFloats(lattice.data, n, 1.0f); });
            if (side == 256) latticeFloor256 = std::min(latticeFloor256, t);
            char what[64], extra[64];
            std::snprintf(what, sizeof what, "float32 lattice %d^3, streaming stores", side);
            std::snprintf(extra, sizeof extra, "  %.1f GB/s", 4.0 * n / t * 1e-9);
            line(what, k.name, t, n, "sample", -1, extra);
        }
    }

    // ---- leaf kernels over blocks of 128 points (SoA), against the project's eval_root
    std::printf("\n-- leaf kernels over blocks of 128 points (SoA), 10^6 points in [-1.1, 1.1]^3\n");
    const Arrays cubeArrays = arraysOf(cube);
    struct LeafCase {
        const char* name;
        const char* kind;
        std::vector<double> params;
    };
    const LeafCase leafCases[] = {{"sphere r 1", "sphere", {1.0}},
                                  {"box (0.3, 0.2, 0.25)", "box", {0.3, 0.2, 0.25}},
                                  {"ellipsoid (0.3, 0.2, 0.15)", "ellipsoid", {0.3, 0.2, 0.15}}};
    double sphereNow = 0.0;
    for (const LeafCase& c : leafCases) {
        SceneBuilder s;
        const int32_t leaf = s.addNode(c.kind, c.params, {}, {}, 1.0);
        const SceneView view = rootView(s, leaf);
        const double tNow = best([&] { evalSubtreeRows(view, cube.data(), kRows, ref.data()); });
        if (std::strcmp(c.kind, "sphere") == 0) sphereNow = tNow;
        char what[80];
        std::snprintf(what, sizeof what, "%s: eval_root (entry point)", c.name);
        line(what, "project", tNow, kRows, "point", -1);
        for (const Kernels& k : widths) {
            const double* p = c.params.data();
            const int code = std::strcmp(c.kind, "sphere") == 0 ? 0 : std::strcmp(c.kind, "box") == 0 ? 1 : 2;
            const double t = best([&] {
                for (int64_t s0 = 0; s0 < kRows; s0 += 128) {
                    const int64_t n = std::min<int64_t>(128, kRows - s0);
                    const double *x = cubeArrays.x.data() + s0, *y = cubeArrays.y.data() + s0,
                                 *z = cubeArrays.z.data() + s0;
                    if (code == 0) k.sphereArrays(x, y, z, n, p[0], out.data() + s0);
                    else if (code == 1) k.boxArrays(x, y, z, n, p, out.data() + s0);
                    else k.ellipsoidArrays(x, y, z, n, p, out.data() + s0);
                }
            });
            std::snprintf(what, sizeof what, "%s: kernel", c.name);
            line(what, k.name, t, kRows, "point", mismatches(out.data(), ref.data(), kRows));
        }
    }

    // ---- single sphere eval_root
    std::printf("\n-- single sphere (r 1): eval_root of 10^6 rows\n");
    {
        SceneBuilder s;
        const int32_t ball = s.addNode("sphere", std::vector<double>{1.0}, {}, {}, 1.0);
        evalSubtreeRows(rootView(s, ball), cube.data(), kRows, ref.data());
        line("eval_root (entry point)", "project", sphereNow, kRows, "row", -1);
        double bestRows = 1e30;
        for (const Kernels& k : widths) {
            const double t = best([&] { k.sphereRows(cube.data(), kRows, 1.0, out.data()); });
            bestRows = std::min(bestRows, t);
            line("sphere kernel on rows", k.name, t, kRows, "row", mismatches(out.data(), ref.data(), kRows));
        }
        const double limitT = std::max(bestRows, rowsFloor);
        char note[160];
        std::snprintf(note, sizeof note, "sphere kernel on rows; memory alone (rows in, values out) %.2e",
                      kRows / rowsFloor);
        table.push_back({"single sphere, eval_root", kRows / sphereNow, kRows / limitT, "pts/s", note});
    }

    // ---- the 1000-sphere bed
    std::printf("\n-- bed of 1000 turned spheres (scaled 0.8-1.2): eval of 10^6 rows in [0, 1]^3\n");
    {
        SceneBuilder bed;
        fixtures::shapeBed(bed, "sphere", 1000, true);
        const std::vector<PlacedSphere> balls = ballsOf(bed);
        const std::vector<double> rows = fixtures::uniformRows(kRows, {0, 0, 0}, {1, 1, 1}, 0x5eed);
        PruningCounters counters;
        const double tNow = best([&] { evalSceneRows(sceneView(bed), rows.data(), kRows, ref.data(), {}, &counters); });
        char extra[96];
        std::snprintf(extra, sizeof extra, "  %.1f instances a group",
                      counters.groupsEvaluated > 0
                          ? static_cast<double>(counters.instancesEvaluated) / counters.groupsEvaluated
                          : 0.0);
        line("eval (entry point)", "project", tNow, kRows, "row", -1, extra);

        // k spheres at every row: the first k of the bed, against a scene of those k.
        double eight = 0.0;
        for (const int k : {1, 2, 8}) {
            SceneBuilder few;
            few.nodes = bed.nodes;
            few.instances.assign(bed.instances.begin(), bed.instances.begin() + k);
            std::vector<double> fewRef(kRows);
            evalSceneRows(sceneView(few), rows.data(), kRows, fewRef.data());
            for (const Kernels& kk : widths) {
                const double t = best([&] { kk.ballsRows(rows.data(), kRows, balls.data(), k, out.data()); });
                if (k == 8 && &kk == &widest) eight = t;
                char what[64];
                std::snprintf(what, sizeof what, "union of %d placed spheres on rows", k);
                line(what, kk.name, t, kRows, "row", mismatches(out.data(), fewRef.data(), kRows));
            }
        }
        // Every sphere at every row (no bounds), on the first rows.
        const int64_t bruteRows = quick ? 10000 : 100000;
        {
            const double t =
                best([&] { widest.ballsRows(rows.data(), bruteRows, balls.data(), 1000, out.data()); });
            line("union of all 1000 at every row (no bounds)", widest.name, t, bruteRows, "row",
                 mismatches(out.data(), ref.data(), bruteRows));
        }
        // The best case: rows grouped by cell, each cell with its candidates.
        const double setupStart = bench::cpuSeconds();
        const RowGrid grid{{0, 0, 0}, {40, 40, 40}, {40, 40, 40}};
        const Candidates candidates = candidatesOf(grid, balls);
        const double setup = bench::cpuSeconds() - setupStart;
        Groups groups;
        std::vector<int32_t> cellOfRow;
        Arrays grouped;
        const double tGroup = best([&] { groupRows(grid, rows.data(), kRows, groups, cellOfRow, grouped); });
        std::vector<double> groupedOut(kRows);
        const double tScatter = best([&] { scatter(groups, groupedOut.data(), out.data()); });
        // The spheres that win somewhere in each cell (among its candidates, which hold
        // every row's winner): the fewest a cell can be handed.
        Candidates winners;
        winners.start.push_back(0);
        {
            std::vector<double> value(kRows), lowest(kRows);
            std::vector<int32_t> winner(kRows);
            for (int32_t c = 0; c < grid.count(); ++c) {
                const int32_t r0 = groups.start[c], r1 = groups.start[c + 1];
                for (int32_t j = candidates.start[c]; j < candidates.start[c + 1]; ++j) {
                    widest.ballsArrays(grouped.x.data() + r0, grouped.y.data() + r0, grouped.z.data() + r0, r1 - r0,
                                       balls.data(), &candidates.which[j], 1, value.data() + r0);
                    for (int32_t r = r0; r < r1; ++r)
                        if (j == candidates.start[c] || value[r] < lowest[r]) {
                            lowest[r] = value[r];
                            winner[r] = candidates.which[j];
                        }
                }
                std::vector<int32_t> cell(winner.begin() + r0, winner.begin() + r1);
                std::sort(cell.begin(), cell.end());
                cell.erase(std::unique(cell.begin(), cell.end()), cell.end());
                winners.which.insert(winners.which.end(), cell.begin(), cell.end());
                winners.start.push_back(static_cast<int32_t>(winners.which.size()));
            }
        }
        const auto perRowOf = [&](const Candidates& cand) {
            int64_t evaluated = 0;
            for (int32_t c = 0; c < grid.count(); ++c)
                evaluated += int64_t{groups.start[c + 1] - groups.start[c]} * (cand.start[c + 1] - cand.start[c]);
            return static_cast<double>(evaluated) / kRows;
        };
        double gridBest = 1e30;
        for (const Candidates* cand : {static_cast<const Candidates*>(&candidates), static_cast<const Candidates*>(&winners)}) {
            for (const Kernels& k : widths) {
                const double t = best([&] {
                    for (int32_t c = 0; c < grid.count(); ++c) {
                        const int32_t r0 = groups.start[c];
                        k.ballsArrays(grouped.x.data() + r0, grouped.y.data() + r0, grouped.z.data() + r0,
                                      groups.start[c + 1] - r0, balls.data(), cand->which.data() + cand->start[c],
                                      cand->start[c + 1] - cand->start[c], groupedOut.data() + r0);
                    }
                });
                if (cand == &winners) gridBest = std::min(gridBest, t);
                scatter(groups, groupedOut.data(), out.data());
                std::snprintf(extra, sizeof extra, "  %.2f spheres a row", perRowOf(*cand));
                line(cand == &candidates ? "grid 40^3, grouped rows: the cell's bounded spheres"
                                         : "grid 40^3, grouped rows: the cell's winners",
                     k.name, t, kRows, "row", mismatches(out.data(), ref.data(), kRows), extra);
            }
        }
        std::snprintf(extra, sizeof extra, "  (the cells' candidates: %.2f s once for the scene)", setup);
        line("grouping: counting sort by cell, gather (SoA)", "scalar", tGroup, kRows, "row", -1, extra);
        line("values back to row order", "scalar", tScatter, kRows, "row", -1);
        const double perRow = perRowOf(winners);
        char note[160];
        std::snprintf(note, sizeof note, "8 spheres a row; the cells' %.2f winners a row: %.2e (%.2e with grouping)",
                      perRow, kRows / gridBest, kRows / (gridBest + tGroup + tScatter));
        table.push_back({"1000-sphere bed, eval", kRows / tNow, kRows / eight, "pts/s", note});
    }

    // ---- the 19-node part: eval_root and bake
    SceneBuilder part;
    const int32_t partRoot = buildPart(part);
    const SceneView partView = rootView(part, partRoot);
    const std::array<PartNode, 19> nodes = partNodes(part);
    CellPlan everything;  // every combination evaluated
    std::printf("\n-- 19-node part: eval_root of 10^6 rows in its box\n");
    {
        const std::vector<double> rows = fixtures::uniformRows(kRows, kPartLo, kPartHi, 1);
        const double tNow = best([&] { evalSubtreeRows(partView, rows.data(), kRows, ref.data()); });
        line("eval_root (entry point)", "project", tNow, kRows, "row", -1);
        const RowGrid grid = gridFor(kPartLo, kPartHi, kRows, 256.0);
        Groups groups;
        std::vector<int32_t> cellOfRow;
        Arrays grouped;
        const double tGroup = best([&] { groupRows(grid, rows.data(), kRows, groups, cellOfRow, grouped); });
        std::vector<double> groupedOut(kRows);
        const double tScatter = best([&] { scatter(groups, groupedOut.data(), out.data()); });
        const auto runCells = [&](const Kernels& k, const CellPlan* plans, uint32_t* wins) {
            for (int32_t c = 0; c < grid.count(); ++c) {
                const int32_t r0 = groups.start[c];
                k.partArrays(nodes.data(), plans != nullptr ? plans[c] : everything, grouped.x.data() + r0,
                             grouped.y.data() + r0, grouped.z.data() + r0, groups.start[c + 1] - r0,
                             groupedOut.data() + r0, wins != nullptr ? wins + r0 : nullptr);
            }
        };
        // Winning sides at every row (in cell order), then each cell's plan.
        std::vector<uint32_t> wins(kRows);
        runCells(widest, nullptr, wins.data());
        scatter(groups, groupedOut.data(), out.data());
        const int64_t unpruned = mismatches(out.data(), ref.data(), kRows);
        std::vector<CellPlan> plans(static_cast<size_t>(grid.count()));
        int64_t leaves = 0, pows = 0;
        for (int32_t c = 0; c < grid.count(); ++c) {
            bool sq = false;
            const int64_t count = groups.start[c + 1] - groups.start[c];
            leaves += count * planOf(wins.data() + groups.start[c], count, plans[static_cast<size_t>(c)], sq);
            pows += sq ? 6 * count : 0;
        }
        double tPlanned = 1e30;
        for (const Kernels& k : widths) {
            const double t = best([&] { runCells(k, plans.data(), nullptr); });
            tPlanned = std::min(tPlanned, t);
            scatter(groups, groupedOut.data(), out.data());
            char extra[96];
            std::snprintf(extra, sizeof extra, "  %.2f leaves, %.2f pow a row", static_cast<double>(leaves) / kRows,
                          static_cast<double>(pows) / kRows);
            line("fused part, grouped rows, cells' winning sides", k.name, t, kRows, "row",
                 mismatches(out.data(), ref.data(), kRows), extra);
        }
        const double tAll = best([&] { runCells(widest, nullptr, nullptr); });
        line("fused part, every leaf at every row", widest.name, tAll, kRows, "row", unpruned, "  10 leaves, 6 pow a row");
        char extra[96];
        std::snprintf(extra, sizeof extra, "  %d cells of %.0f rows", grid.count(), static_cast<double>(kRows) / grid.count());
        line("grouping: counting sort by cell, gather (SoA)", "scalar", tGroup, kRows, "row", -1, extra);
        line("values back to row order", "scalar", tScatter, kRows, "row", -1);
        // pow on the superquadric's inputs (libm), the floor under its leaf.
        std::vector<double> powIn(kRows);
        for (int64_t i = 0; i < kRows; ++i) powIn[i] = std::abs(rows[3 * i]) / 0.25;
        volatile double sink = 0.0;
        const double tPow = best([&] {
            double acc = 0.0;
            for (int64_t i = 0; i < kRows; ++i) acc += std::pow(powIn[i], 4.0) + std::pow(powIn[i], 3.0);
            sink = acc;
        });
        (void)sink;
        line("libm pow (the superquadric's calls)", "scalar", tPow, 2 * kRows, "call", -1);
        char note[160];
        std::snprintf(note, sizeof note, "%.2f leaves, %.2f pow a row (%.2e with grouping)",
                      static_cast<double>(leaves) / kRows, static_cast<double>(pows) / kRows,
                      kRows / (tPlanned + tGroup + tScatter));
        table.push_back({"19-node part, eval_root", kRows / tNow, kRows / tPlanned, "pts/s", note});
    }

    std::printf("\n-- 19-node part: bake 256^3 over its box\n");
    {
        const std::array<int32_t, 3> dims{256, 256, 256};
        const int64_t n = int64_t{256} * 256 * 256;
        const double origin[3] = {kPartLo.x, kPartLo.y, kPartLo.z};
        const double spacing[3] = {(kPartHi.x - kPartLo.x) / 255, (kPartHi.y - kPartLo.y) / 255,
                                   (kPartHi.z - kPartLo.z) / 255};
        FloatBuffer project(n), mine(n);
        const double tNow = best([&] {
            bakeInto(partView, Vec3{origin[0], origin[1], origin[2]}, Vec3{spacing[0], spacing[1], spacing[2]}, dims,
                     project.data);
        });
        line("bake (entry point, into a buffer)", "project", tNow, n, "sample", -1);
        // Blocks of 16 x 4 x 4 nodes; winning sides at every node, then each block's plan.
        const int32_t block[3] = {16, 4, 4};
        const int32_t blocks[3] = {256 / block[0], 256 / block[1], 256 / block[2]};
        const int32_t blockCount = blocks[0] * blocks[1] * blocks[2];
        const auto bounds = [&](int32_t b, int32_t* lo, int32_t* hi) {
            const int32_t idx[3] = {b % blocks[0], (b / blocks[0]) % blocks[1], b / (blocks[0] * blocks[1])};
            for (int a = 0; a < 3; ++a) {
                lo[a] = idx[a] * block[a];
                hi[a] = lo[a] + block[a];
            }
        };
        const int32_t perBlock = block[0] * block[1] * block[2];
        std::vector<uint32_t> wins(static_cast<size_t>(perBlock));
        std::vector<CellPlan> plans(static_cast<size_t>(blockCount));
        int64_t leaves = 0, pows = 0;
        for (int32_t b = 0; b < blockCount; ++b) {
            int32_t lo[3], hi[3];
            bounds(b, lo, hi);
            widest.partLatticeBlock(nodes.data(), everything, origin, spacing, dims.data(), lo, hi, mine.data,
                                    wins.data());
            bool sq = false;
            leaves += perBlock * planOf(wins.data(), perBlock, plans[static_cast<size_t>(b)], sq);
            pows += sq ? 6 * perBlock : 0;
        }
        const int64_t unpruned = mismatches(mine.data, project.data, n);
        double tPlanned = 1e30;
        for (const Kernels& k : widths) {
            const double t = best([&] {
                for (int32_t b = 0; b < blockCount; ++b) {
                    int32_t lo[3], hi[3];
                    bounds(b, lo, hi);
                    k.partLatticeBlock(nodes.data(), plans[static_cast<size_t>(b)], origin, spacing, dims.data(), lo,
                                       hi, mine.data, nullptr);
                }
            });
            tPlanned = std::min(tPlanned, t);
            char extra[96];
            std::snprintf(extra, sizeof extra, "  %.2f leaves, %.2f pow a sample", static_cast<double>(leaves) / n,
                          static_cast<double>(pows) / n);
            line("fused part, each block's winning sides", k.name, t, n, "sample",
                 mismatches(mine.data, project.data, n), extra);
        }
        std::printf("  (every leaf at every sample, checked once: mismatches %lld)\n", static_cast<long long>(unpruned));
        char note[160];
        std::snprintf(note, sizeof note, "%.2f leaves, %.2f pow a sample; stores alone %.2e",
                      static_cast<double>(leaves) / n, static_cast<double>(pows) / n, n / latticeFloor256);
        table.push_back({"19-node bake, 256^3", n / tNow, n / tPlanned, "samples/s", note});
    }

    // ---- body_properties' quadrature at n = 64
    std::printf("\n-- body_properties' quadrature (order 5, nseg 8), n = 64\n");
    {
        const int32_t n = 64;
        const double cells = static_cast<double>(n) * n * n;
        struct Solid {
            const char* name;
            bool cut;
            Vec3 lo, hi;
        };
        const Solid solids[] = {{"unit sphere", false, {-1.05, -1.05, -1.05}, {1.05, 1.05, 1.05}},
                                {"box minus sphere", true, {-0.7, -0.7, -0.7}, {0.7, 0.7, 0.7}}};
        for (const Solid& solid : solids) {
            SceneBuilder s;
            int32_t root;
            const double half[3] = {0.6, 0.6, 0.6};
            const double radius = solid.cut ? 0.4 : 1.0;
            if (solid.cut) {
                const int32_t box = s.addNode("box", std::vector<double>{0.6, 0.6, 0.6}, {}, {}, 1.0);
                const int32_t ball = s.addNode("sphere", std::vector<double>{0.4}, {}, {}, 1.0);
                root = s.addCsg(Difference, box, ball, {});
            } else {
                root = s.addNode("sphere", {}, {}, {}, 1.0);
            }
            const SceneView view = rootView(s, root);
            QuadratureStats pruned, plain;
            VolumeMoments mNow, mPlain, mKernel;
            const double tNow =
                best([&] { mNow = integrateMoments(view, solid.lo, solid.hi, n, 5, 8, {}, Pruning::On, &pruned); });
            const double tPlain = bench::bestOf(
                [&] { mPlain = integrateMoments(view, solid.lo, solid.hi, n, 5, 8, {}, Pruning::Off, &plain); }, 2);
            // The kernel as the quadrature's field of single points: the same line engine
            // and the same moments as the plain route, the engine's own time found by
            // taking away what the same field costs alone at as many points.
            const auto kernelAt = [&](const Vec3& p) {
                return solid.cut ? boxMinusSphereAt(half, radius, p) : sphereAt(radius, p);
            };
            auto pointField = kernelAt;
            const double tPoints =
                bench::bestOf([&] { mKernel = integrateMoments(FieldRef(pointField), solid.lo, solid.hi, n, 5, 8); }, 2);
            const std::vector<double> inBox = fixtures::uniformRows(kRows, solid.lo, solid.hi, 3);
            const Arrays box = arraysOf(inBox);
            volatile double sink = 0.0;
            const FieldRef ref1(pointField);
            const double cPoint = best([&] {
                double acc = 0.0;
                for (int64_t i = 0; i < kRows; ++i) acc += ref1(Vec3{box.x[i], box.y[i], box.z[i]});
                sink = acc;
            }) / kRows;
            (void)sink;
            const double cKernel = best([&] {
                for (int64_t s0 = 0; s0 < kRows; s0 += 128) {
                    const int64_t m = std::min<int64_t>(128, kRows - s0);
                    if (solid.cut)
                        widest.boxMinusSphereArrays(box.x.data() + s0, box.y.data() + s0, box.z.data() + s0, m, half,
                                                    radius, out.data() + s0);
                    else
                        widest.sphereArrays(box.x.data() + s0, box.y.data() + s0, box.z.data() + s0, m, radius,
                                            out.data() + s0);
                }
            }) / kRows;
            const double evalsPlain = static_cast<double>(plain.evaluations);
            const double engine = tPoints - evalsPlain * cPoint;
            const double cProject = (tPlain - engine) / evalsPlain;
            const int64_t differ = fixtures::sameMoments(mKernel, mPlain) ? 0 : 1;
            const int64_t prunedDiffer = fixtures::sameMoments(mNow, mPlain) ? 0 : 1;
            totalMismatches += differ + prunedDiffer;
            char what[96], extra[128];
            std::snprintf(what, sizeof what, "%s: pruned (entry point's route)", solid.name);
            std::snprintf(extra, sizeof extra, "  %.1f evaluations a cell", static_cast<double>(pruned.evaluations) / cells);
            std::printf("  %-52s %-8s %8.3f s  %9.3e cells/s%s  moments as plain: %s\n", what, "project", tNow,
                        cells / tNow, extra, prunedDiffer ? "NO" : "yes");
            std::snprintf(what, sizeof what, "%s: plain route", solid.name);
            std::snprintf(extra, sizeof extra, "  %.1f evaluations a cell", evalsPlain / cells);
            std::printf("  %-52s %-8s %8.3f s  %9.3e cells/s%s\n", what, "project", tPlain, cells / tPlain, extra);
            std::snprintf(what, sizeof what, "%s: plain route, scalar kernel by point", solid.name);
            std::printf("  %-52s %-8s %8.3f s  %9.3e cells/s  moments as plain: %s (mismatches %lld)\n", what,
                        "scalar", tPoints, cells / tPoints, differ ? "NO" : "yes", static_cast<long long>(differ));
            std::printf("  %-52s %8.2f ns a point alone; engine %.3f s; an evaluation: project %.2f ns, kernel on "
                        "blocks %.2f ns\n",
                        "", 1e9 * cPoint, engine, 1e9 * cProject, 1e9 * cKernel);
            const double limitT =
                std::max(tNow - (cProject - cKernel) * static_cast<double>(pruned.evaluations), 1e-9);
            char path[64], note[160];
            std::snprintf(path, sizeof path, "body_properties, %s, n = 64", solid.name);
            std::snprintf(note, sizeof note, "the line engine as today; field at kernel cost (%.0f %% of now)",
                          100.0 * (tNow - limitT) / tNow);
            table.push_back({path, cells / tNow, cells / limitT, "cells/s", note});
        }
    }

    // ---- the table
    std::printf("\n== per core: now, limit with today's work per point, ratio  (widest kernels: %s)\n", widest.name);
    std::printf("| hot path | now, per core | limit | ratio | limit from |\n|---|---|---|---|---|\n");
    for (const TableRow& r : table)
        std::printf("| %s | %.2e %s | %.2e | %.1fx | %s |\n", r.path.c_str(), r.now, r.unit.c_str(), r.limit,
                    r.limit / r.now, r.limitNote.c_str());
    std::printf("\nmismatches against the project's values, all kernels: %lld\n", static_cast<long long>(totalMismatches));
    return totalMismatches == 0 ? 0 : 1;
}
