// geom_body: how accurate body properties are. Measures volume, centre of mass and
// inertia tensor of solids whose properties are known in closed form, at the
// defaults (n = 32, order 5, nseg 8) and at coarser n, prints a table of relative
// errors and one of the processor seconds each call took, and fails when an error at
// the defaults exceeds the bound of its solid.
//   geom_body --convergence      adds n = 64, 128 and 256 to the tables
//   geom_body --max-n=N          leaves out every n above N
//   geom_body --csv=FILE         also writes one line per solid and n to FILE:
//                                "solid",n,volume,com,inertia,worst,seconds,bound
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "mass/body.h"
#include "tests/cpp/matrices.h"
#include "scene/scene_builder.h"
#include "sdf/program/walk.h"

namespace geom {
namespace {

// Settings filled in by main() before RUN_ALL_TESTS() and only read after that. The default limit
// of 1 << 30 (about 1.07e9) lies above every n in resolutions(), so nothing is left out unless
// --max-n is given.
bool gConvergence = false;
int32_t gMaxN = 1 << 30;
const char* gCsvPath = nullptr;

// Reference values for unit density, so the volume doubles as the mass wherever a formula needs
// one. Every maker below must give the inertia about the centre of mass, because placed() and
// shifted() build on that.
struct Exact {
    double volume;
    Vec3 com;
    Mat3 inertia;  // about com
};

using fixtures::diag;

// Entrywise a + sb * b. With sb = -1 it subtracts, which serves both to cut one body out of
// another and to form the error tensor in measure().
Mat3 add(const Mat3& a, const Mat3& b, double sb = 1.0) {
    Mat3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m.m[i][j] = a.m[i][j] + sb * b.m[i][j];
    return m;
}

// Inertia about a point displaced by d from the centre of mass (parallel axes).
Mat3 shifted(const Mat3& i, double mass, const Vec3& d) {
    const double dv[3] = {d.x, d.y, d.z};
    const double d2 = d.x * d.x + d.y * d.y + d.z * d.z;
    Mat3 m = i;
    // Adds mass * (|d|^2 * identity - d d^T). For d = (0.5, 0, 0) the xx entry gains nothing,
    // while yy and zz gain 0.25 * mass each. The sign of d does not matter, since it enters only
    // through products.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) m.m[a][b] += mass * ((a == b ? d2 : 0.0) - dv[a] * dv[b]);
    return m;
}

// R I R^T for the rotation of a unit quaternion.
Mat3 rotated(const Mat3& inertia, const Quat& q) {
    Mat3 r;
    // Rotating the three unit axes gives the columns of the rotation matrix, so the reference uses
    // the same rotate() that moves its centre of mass.
    for (int j = 0; j < 3; ++j) {
        const Vec3 e{j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0, j == 2 ? 1.0 : 0.0};
        const Vec3 c = rotate(q, e);
        r.m[0][j] = c.x;
        r.m[1][j] = c.y;
        r.m[2][j] = c.z;
    }
    // The loops add into out, so they rely on a default-made Mat3 starting at zero.
    Mat3 out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l) out.m[i][j] += r.m[i][k] * inertia.m[k][l] * r.m[j][l];
    return out;
}

// Scales to length one, which rotated() requires. All four components must not be zero together,
// as the division would then give NaN.
Quat unitQuat(double x, double y, double z, double w) {
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    return Quat{x / n, y / n, z / n, w / n};
}

// Integral over [-h, h] of (a + b y)^k y^m, by expanding the binomial.
double polyIntegral(double a, double b, int k, int m, double h) {
    double sum = 0.0, binom = 1.0;
    for (int i = 0; i <= k; ++i) {
        const int power = i + m;
        // Odd powers of y cancel over the symmetric interval; an even power p gives 2 h^(p+1) /
        // (p+1). For k = 2, m = 0 the sum is 2 a^2 h + 2 b^2 h^3 / 3.
        if (power % 2 == 0)
            sum += binom * std::pow(a, k - i) * std::pow(b, i) * 2.0 * std::pow(h, power + 1) / (power + 1);
        // Steps from C(k, i) to C(k, i + 1); for k = 4 this runs 1, 4, 6, 4, 1. Since binom is a
        // double, the product is formed before the division and no integer division takes place.
        binom = binom * (k - i) / (i + 1);
    }
    return sum;
}

constexpr double kPi = 3.14159265358979323846;

Exact sphere(double r) {
    const double v = 4.0 / 3.0 * kPi * r * r * r;
    const double i = 0.4 * v * r * r;
    return {v, {}, diag(i, i, i)};
}

// a, b and c are half edges: the box 0.5, 0.3, 0.2 has volume 8 * 0.03 = 0.24 and an xx inertia of
// 0.24 * (0.09 + 0.04) / 3 = 0.0104.
Exact box(double a, double b, double c) {
    const double v = 8 * a * b * c;
    return {v, {}, diag(v * (b * b + c * c) / 3, v * (a * a + c * c) / 3, v * (a * a + b * b) / 3)};
}

// h is half the length of the straight part, so the whole capsule reaches h + r along y.
Exact capsule(double r, double h) {  // along y
    const double vc = kPi * r * r * 2 * h, vs = 4.0 / 3.0 * kPi * r * r * r;
    const double axial = vc * r * r / 2 + vs * 0.4 * r * r;
    // The caps are two half balls whose centroids sit 3r/8 beyond the ends of the cylinder. Moving
    // each from its own centroid to the origin leaves 0.4 r^2 + h^2 + 2 * h * 3r/8 per unit mass,
    // hence the 0.75 h r.
    const double across = vc * (r * r / 4 + h * h / 3) + vs * (0.4 * r * r + h * h + 0.75 * h * r);
    return {vc + vs, {}, diag(across, axial, across)};
}

// big is the distance from the axis to the centre of the ring's round section and r the radius of
// that section; the formulas hold for big >= r.
Exact torus(double big, double r) {  // about y
    const double v = 2 * kPi * kPi * big * r * r;
    const double axial = v * (big * big + 0.75 * r * r), across = v * (big * big / 2 + 0.625 * r * r);
    return {v, {}, diag(across, axial, across)};
}

Exact frustum(double r0, double r1, double h) {  // along y, r0 at -h, r1 at +h
    // The radius at height y is a + b y. For 0.5, 0.2, 0.4 this gives a = 0.35 and b = -0.375, so
    // 0.35 + 0.15 = 0.5 at the lower end. Each thin disc then contributes pi R^2 to the volume and
    // pi R^4 / 2 to the axial inertia.
    const double a = (r0 + r1) / 2, b = (r1 - r0) / (2 * h);
    const double v = kPi * polyIntegral(a, b, 2, 0, h);
    const double yc = kPi * polyIntegral(a, b, 2, 1, h) / v;
    const double axial = kPi / 2 * polyIntegral(a, b, 4, 0, h);
    const double y2 = kPi * polyIntegral(a, b, 2, 2, h);  // about y = 0
    // A disc has pi R^4 / 4 about its own diameter, plus its area times y^2. The bracket takes
    // that second part from y = 0 to the centre of mass by removing v * yc^2.
    const double across = kPi / 4 * polyIntegral(a, b, 4, 0, h) + (y2 - v * yc * yc);
    return {v, {0, yc, 0}, diag(across, axial, across)};
}

Exact ellipsoid(double a, double b, double c) {
    const double v = 4.0 / 3.0 * kPi * a * b * c;
    return {v, {}, diag(v * (b * b + c * c) / 5, v * (a * a + c * c) / 5, v * (a * a + b * b) / 5)};
}

// height is the full height here, unlike the half heights of capsule() and frustum(), hence
// height^2 / 12. The wall is measured inwards from outer.
Exact tube(double outer, double height, double thickness) {  // along y
    const double inner = outer - thickness;
    const double v = kPi * (outer * outer - inner * inner) * height;
    const double axial = v * (outer * outer + inner * inner) / 2;
    const double across = v * ((outer * outer + inner * inner) / 4 + height * height / 12);
    return {v, {}, diag(across, axial, across)};
}

Exact superquadric(double rx, double ry, double rz, double e) {
    // Dirichlet integrals over |u|^e + |v|^e + |w|^e <= 1.
    const double g1 = std::tgamma(1.0 / e), g3 = std::tgamma(3.0 / e);
    // Volume and second moment of the body with unit radii. For e = 2 the first reduces to 4 pi /
    // 3, the unit ball, which is a quick check after any change.
    const double unitVolume = 8 * g1 * g1 * g1 / (e * e * e * std::tgamma(1 + 3.0 / e));
    const double unitSecond = 8 * g3 * g1 * g1 / (e * e * e * std::tgamma(1 + 5.0 / e));
    const double s = rx * ry * rz;
    // Stretching the unit body multiplies every integral by rx ry rz, and the integral of x^2 by
    // rx^2 as well. These are plain second moments, so each diagonal inertia entry is the sum of
    // the other two.
    const double xx = unitSecond * s * rx * rx, yy = unitSecond * s * ry * ry, zz = unitSecond * s * rz * rz;
    return {unitVolume * s, {}, diag(yy + zz, xx + zz, xx + yy)};
}

// Rotates first and then translates. The translation leaves the inertia alone, because that is
// taken about the centre of mass, which moves along.
Exact placed(Exact e, const Vec3& translation, const Quat& rotation) {
    const Vec3 c = rotate(rotation, e.com);
    e.com = Vec3{c.x + translation.x, c.y + translation.y, c.z + translation.z};
    e.inertia = rotated(e.inertia, rotation);
    return e;
}

// One test body: build adds its nodes to an empty scene and returns the root, and exact must
// describe that same body. lo and hi are the box handed to bodyProperties() and must enclose the
// whole solid, or the volume outside would be missing from the result.
struct Solid {
    std::string name;
    std::function<int32_t(SceneBuilder&)> build;
    Exact exact;
    Vec3 lo, hi;
    // Largest relative error accepted at the defaults: the measured error (the results are
    // deterministic) with a margin for other compilers and maths libraries. Smooth solids
    // whose smallest radius of curvature spans about ten cells or more stay below 5e-6;
    // thin features and edges converge more slowly (see the README's accuracy section).
    double bound;
};

struct Errors {
    double volume, com, inertia;
    double seconds;  // processor time of the body-properties call (steady on a shared machine)
    double worst() const { return std::fmax(volume, std::fmax(com, inertia)); }
};

double norm(const Mat3& m) {
    double s = 0.0;
    for (const auto& row : m.m)
        for (const double v : row) s += v * v;
    return std::sqrt(s);
}

// Relative errors: volume; centre of mass against the size of the box; inertia tensor
// in the Frobenius norm.
Errors measure(const Solid& solid, int32_t n) {
    SceneBuilder s;
    const int32_t root = solid.build(s);
    // The clock starts after the scene is built, so the time covers only the view and the
    // body-properties call.
    const std::clock_t start = std::clock();
    const BodyProperties p = bodyProperties(rootView(s, root), solid.lo, solid.hi, n, 5, 8, 1.0);
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    const Exact& x = solid.exact;
    const Vec3 size{solid.hi.x - solid.lo.x, solid.hi.y - solid.lo.y, solid.hi.z - solid.lo.z};
    const double extent = std::sqrt(size.x * size.x + size.y * size.y + size.z * size.z);
    const Vec3 d{p.com.x - x.com.x, p.com.y - x.com.y, p.com.z - x.com.z};
    // The centre error is divided by the diagonal of the box rather than by the exact centre,
    // which is the origin for many of these solids and would give a division by zero.
    return {std::abs(p.volume - x.volume) / x.volume,
            std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) / extent,
            norm(add(p.inertia_tensor, x.inertia, -1.0)) / norm(x.inertia), seconds};
}

// The test calls this twice and matches the two lists by position, so the order and content must
// be the same on each call. Lambdas that use t, turn or tilt capture them by copy, because they
// run after this function has returned.
std::vector<Solid> solids() {
    const Quat turn = unitQuat(0.3, -0.5, 0.2, 0.8);
    const Quat tilt = unitQuat(0.0, 0.0, 0.38268343236508984, 0.9238795325112867);
    const Vec3 t{0.31, -0.17, 0.23};
    std::vector<Solid> list;
    list.push_back({"sphere (moved)",
                    [=](SceneBuilder& s) { return s.addNode("sphere", std::vector<double>{0.8}, t, {}, 1.0); },
                    placed(sphere(0.8), t, {}), {-1, -1.1, -1}, {1.2, 1, 1.1}, 5e-6});
    list.push_back({"ellipsoid (turned)",
                    [=](SceneBuilder& s) {
                        return s.addNode("ellipsoid", std::vector<double>{0.7, 0.4, 0.3}, t, turn, 1.0);
                    },
                    placed(ellipsoid(0.7, 0.4, 0.3), t, turn), {-0.6, -0.9, -0.6}, {1.2, 0.7, 1.1}, 6e-6});
    list.push_back({"capsule",
                    [](SceneBuilder& s) { return s.addNode("capsule", std::vector<double>{0.3, 0.5}, {}, {}, 1.0); },
                    capsule(0.3, 0.5), {-0.4, -0.9, -0.4}, {0.4, 0.9, 0.4}, 8e-6});
    list.push_back({"torus (tilted)",
                    [=](SceneBuilder& s) { return s.addNode("torus", std::vector<double>{0.6, 0.2}, {}, tilt, 1.0); },
                    placed(torus(0.6, 0.2), {}, tilt), {-0.9, -0.9, -0.9}, {0.9, 0.9, 0.9}, 3e-5});
    list.push_back({"superquadric e=4",
                    [](SceneBuilder& s) {
                        return s.addNode("superquadric", std::vector<double>{0.5, 0.4, 0.3, 4.0}, {}, {}, 1.0);
                    },
                    superquadric(0.5, 0.4, 0.3, 4.0), {-0.6, -0.5, -0.4}, {0.6, 0.5, 0.4}, 4e-6});
    // The centres are 1.0 apart and the radii 0.3, which leaves a gap of 0.4: volumes and shifted
    // inertias simply add, and by symmetry the centre of mass stays at the origin.
    list.push_back({"two disjoint spheres",
                    [](SceneBuilder& s) {
                        const int32_t a = s.addNode("sphere", std::vector<double>{0.3}, {-0.5, 0, 0}, {}, 1.0);
                        const int32_t b = s.addNode("sphere", std::vector<double>{0.3}, {0.5, 0, 0}, {}, 1.0);
                        return s.addCsg(Union, a, b, {});
                    },
                    [] {
                        const Exact one = sphere(0.3);
                        return Exact{2 * one.volume, {},
                                     add(shifted(one.inertia, one.volume, {0.5, 0, 0}),
                                         shifted(one.inertia, one.volume, {-0.5, 0, 0}))};
                    }(),
                    {-0.9, -0.4, -0.4}, {0.9, 0.4, 0.4}, 1.5e-5});
    list.push_back({"box (aligned)",
                    [](SceneBuilder& s) { return s.addNode("box", std::vector<double>{0.5, 0.3, 0.2}, {}, {}, 1.0); },
                    box(0.5, 0.3, 0.2), {-0.6, -0.4, -0.3}, {0.6, 0.4, 0.3}, 3e-4});
    list.push_back({"box (turned, moved)",
                    [=](SceneBuilder& s) {
                        return s.addNode("box", std::vector<double>{0.5, 0.3, 0.2}, t, turn, 1.0);
                    },
                    placed(box(0.5, 0.3, 0.2), t, turn), {-0.4, -0.8, -0.4}, {1.0, 0.6, 0.9}, 1e-4});
    list.push_back({"cone frustum",
                    [](SceneBuilder& s) { return s.addNode("cone", std::vector<double>{0.5, 0.2, 0.4}, {}, {}, 1.0); },
                    frustum(0.5, 0.2, 0.4), {-0.6, -0.5, -0.6}, {0.6, 0.5, 0.6}, 1.5e-3});
    list.push_back({"tube",
                    [](SceneBuilder& s) {
                        return s.addNode("hollow_cylinder", std::vector<double>{0.6, 1.0, 0.2}, {}, {}, 1.0);
                    },
                    tube(0.6, 1.0, 0.2), {-0.7, -0.6, -0.7}, {0.7, 0.6, 0.7}, 1e-4});
    // The ball of radius 0.4 lies wholly inside the box of half edge 0.6 and shares its centre, so
    // volume and inertia subtract directly without any shift.
    list.push_back({"box minus sphere",
                    [](SceneBuilder& s) {
                        const int32_t a = s.addNode("box", std::vector<double>{0.6, 0.6, 0.6}, {}, {}, 1.0);
                        const int32_t b = s.addNode("sphere", std::vector<double>{0.4}, {}, {}, 1.0);
                        return s.addCsg(Difference, a, b, {});
                    },
                    [] {
                        const Exact a = box(0.6, 0.6, 0.6), b = sphere(0.4);
                        return Exact{a.volume - b.volume, {}, add(a.inertia, b.inertia, -1.0)};
                    }(),
                    {-0.7, -0.7, -0.7}, {0.7, 0.7, 0.7}, 3e-3});
    return list;
}

std::vector<int32_t> resolutions() {
    std::vector<int32_t> ns;
    for (const int32_t n : {8, 16, 32, 64, 128, 256})
        if ((n <= 32 || gConvergence) && n <= gMaxN) ns.push_back(n);
    return ns;
}

TEST(BodyAccuracy, ClosedFormSolidsAtTheDefaults) {
    const std::vector<int32_t> ns = resolutions();
    FILE* csv = gCsvPath ? std::fopen(gCsvPath, "w") : nullptr;
    // Stops the test at once if a path was given but could not be opened; without a path, csv
    // stays null and every write to it is skipped.
    ASSERT_TRUE(csv || !gCsvPath) << "cannot write " << gCsvPath;
    if (csv) std::fprintf(csv, "solid,n,volume,com,inertia,worst,seconds,bound\n");
    std::printf("\nrelative errors of body_properties (order 5, nseg 8); worst of volume, com, inertia\n");
    std::printf("%-22s", "solid");
    for (const int32_t n : ns) std::printf("   n=%-6d", n);
    std::printf("  | at n=32: volume      com  inertia    bound\n");
    std::vector<std::vector<double>> seconds;
    for (const Solid& solid : solids()) {
        const double bound = solid.bound;
        std::printf("%-22s", solid.name.c_str());
        std::fflush(stdout);
        Errors atDefault{};
        bool measuredDefault = false;
        // One row per solid, one entry per n, kept until the table of times is printed after all
        // the errors.
        seconds.emplace_back();
        for (const int32_t n : ns) {
            const Errors e = measure(solid, n);
            if (n == 32) {
                atDefault = e;
                measuredDefault = true;
            }
            seconds.back().push_back(e.seconds);
            std::printf(" %9.1e ", e.worst());
            std::fflush(stdout);
            // The name is quoted because some names contain a comma, such as "box (turned,
            // moved)".
            if (csv)
                std::fprintf(csv, "\"%s\",%d,%.3e,%.3e,%.3e,%.3e,%.4g,%.1e\n", solid.name.c_str(), n, e.volume,
                             e.com, e.inertia, e.worst(), e.seconds, bound);
        }
        // When --max-n is below 32 the defaults were not measured, so the row ends here and no
        // bound is checked for this solid.
        if (!measuredDefault) {
            std::printf("\n");
            continue;
        }
        std::printf("  | %15.1e %8.1e %8.1e %8.1e\n", atDefault.volume, atDefault.com, atDefault.inertia,
                    bound);
        EXPECT_LE(atDefault.worst(), bound) << solid.name;
    }
    std::printf("\nprocessor seconds per body_properties call\n%-22s", "solid");
    for (const int32_t n : ns) std::printf("   n=%-6d", n);
    std::printf("\n");
    const std::vector<Solid> list = solids();
    for (size_t i = 0; i < list.size(); ++i) {
        std::printf("%-22s", list[i].name.c_str());
        for (const double t : seconds[i]) std::printf(" %9.3g ", t);
        std::printf("\n");
    }
    if (csv) std::fclose(csv);
}

}  // namespace
}  // namespace geom

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own flags out of argv. The offsets 8 and 6 are the
    // lengths of the two prefixes, and gCsvPath points into argv, which lives as long as the
    // program runs.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--convergence") == 0) geom::gConvergence = true;
        if (std::strncmp(argv[i], "--max-n=", 8) == 0) geom::gMaxN = std::atoi(argv[i] + 8);
        if (std::strncmp(argv[i], "--csv=", 6) == 0) geom::gCsvPath = argv[i] + 6;
    }
    return RUN_ALL_TESTS();
}
