// The limit benchmark's hand-written kernels at one vector width. bench/limits.cpp
// includes this file once per width, inside its own namespace and a target pragma, with
// LIMIT_LANES set (2: SSE2, the baseline; 4: AVX2; 8: AVX-512). The formulas take the
// same operations in the same order as the project's scalar leaf formulas (IEEE double,
// nothing contracted, minNum/maxNum with the first operand on ties), so every value
// carries the same bits. Frames that do nothing are skipped and translations cost three
// subtractions: both keep the bits at finite points (only the sign of a zero coordinate
// can change, and no value formula here reads it). Types shared by every width (Frame,
// PlacedSphere, PartNode, CellPlan) come from the enclosing namespace.
//
// No include guard: it is meant to be included once per width.

typedef double V __attribute__((vector_size(8 * LIMIT_LANES)));
typedef long long M __attribute__((vector_size(8 * LIMIT_LANES)));
typedef float F __attribute__((vector_size(4 * LIMIT_LANES)));

constexpr int kLanes = LIMIT_LANES;

// Everything below is inlined into the few entry points, so that vectors stay in registers.
#ifndef LIMIT_INLINE
#define LIMIT_INLINE inline __attribute__((always_inline))
#define LIMIT_LAMBDA __attribute__((always_inline))
#endif

LIMIT_INLINE V splat(double s) {
    V v;
    for (int i = 0; i < kLanes; ++i) v[i] = s;
    return v;
}
LIMIT_INLINE M splatMask(long long s) {
    M v;
    for (int i = 0; i < kLanes; ++i) v[i] = s;
    return v;
}
LIMIT_INLINE V iota() {
    V v;
    for (int i = 0; i < kLanes; ++i) v[i] = static_cast<double>(i);
    return v;
}
LIMIT_INLINE V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
LIMIT_INLINE void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
// The first `count` lanes from p, the others repeating lane 0 (a valid point).
LIMIT_INLINE V loadPartial(const double* p, int count) {
    V v = splat(p[0]);
    for (int i = 0; i < count; ++i) v[i] = p[i];
    return v;
}
LIMIT_INLINE void storePartial(double* p, V v, int count) {
    for (int i = 0; i < count; ++i) p[i] = v[i];
}

LIMIT_INLINE V squareRoot(V a) {
#if LIMIT_LANES == 8
    return _mm512_maskz_sqrt_pd(0xff, a);  // the unmasked form trips a false warning of GCC 12
#elif LIMIT_LANES == 4
    return _mm256_sqrt_pd(a);
#else
    return _mm_sqrt_pd(a);
#endif
}
LIMIT_INLINE V absValue(V a) { return (V)((M)a & splatMask(0x7fffffffffffffffLL)); }
LIMIT_INLINE V minNum(V a, V b) {
    const V m = b < a ? b : a;
    return a != a ? b : m;
}
LIMIT_INLINE V maxNum(V a, V b) {
    const V m = b > a ? b : a;
    return a != a ? b : m;
}
LIMIT_INLINE double minOf(double a, double b) {
    const double m = b < a ? b : a;
    return a != a ? b : m;
}
// libm's pow, lane by lane: no vector form gives its bits.
LIMIT_INLINE V power(V a, double e) {
    V r;
    for (int i = 0; i < kLanes; ++i) r[i] = std::pow(a[i], e);
    return r;
}

// Rows (x, y, z) of kLanes points, as three vectors.
struct P {
    V x, y, z;
};

// Three vectors of kLanes rows (3 kLanes doubles) split into x, y and z.
LIMIT_INLINE P deinterleave(const double* rows) {
    const V a = load(rows), b = load(rows + kLanes), c = load(rows + 2 * kLanes);
#if LIMIT_LANES == 8
    const V x = __builtin_shuffle(__builtin_shuffle(a, b, M{0, 3, 6, 9, 12, 15, 0, 0}), c, M{0, 1, 2, 3, 4, 5, 10, 13});
    const V y = __builtin_shuffle(__builtin_shuffle(a, b, M{1, 4, 7, 10, 13, 0, 0, 0}), c, M{0, 1, 2, 3, 4, 8, 11, 14});
    const V z = __builtin_shuffle(__builtin_shuffle(a, b, M{2, 5, 8, 11, 14, 0, 0, 0}), c, M{0, 1, 2, 3, 4, 9, 12, 15});
#elif LIMIT_LANES == 4
    const V x = __builtin_shuffle(__builtin_shuffle(a, b, M{0, 3, 6, 0}), c, M{0, 1, 2, 5});
    const V y = __builtin_shuffle(__builtin_shuffle(a, b, M{1, 4, 7, 0}), c, M{0, 1, 2, 6});
    const V z = __builtin_shuffle(__builtin_shuffle(a, b, M{2, 5, 0, 0}), c, M{0, 1, 4, 7});
#else
    const V x = __builtin_shuffle(a, b, M{0, 3});
    const V y = __builtin_shuffle(a, c, M{1, 2});
    const V z = __builtin_shuffle(b, c, M{0, 3});
#endif
    return P{x, y, z};
}

// p in the frame's local coordinates: toLocalScaled's operations, where they do something.
LIMIT_INLINE P toLocal(const Frame& f, const P& p) {
    if (f.kind == Frame::None) return p;
    P d{p.x - f.tx, p.y - f.ty, p.z - f.tz};
    if (f.kind == Frame::Turned) {
        // The conjugate's turn: v + w t + u x t with t = 2 u x v (u = -(qx, qy, qz)).
        const double ux = f.ux, uy = f.uy, uz = f.uz, w = f.w;
        const V tx = (uy * d.z - uz * d.y) * 2.0;
        const V ty = (uz * d.x - ux * d.z) * 2.0;
        const V tz = (ux * d.y - uy * d.x) * 2.0;
        d = P{(d.x + tx * w) + (uy * tz - uz * ty), (ty * w + d.y) + (uz * tx - ux * tz),
              (tz * w + d.z) + (ux * ty - uy * tx)};
    }
    if (f.scaled) d = P{d.x * f.inv, d.y * f.inv, d.z * f.inv};
    return d;
}

LIMIT_INLINE V length(V x, V y) { return squareRoot(x * x + y * y); }
LIMIT_INLINE V length(V x, V y, V z) { return squareRoot((x * x + y * y) + z * z); }

// The leaf formulas.
LIMIT_INLINE V sphere(double r, const P& p) { return length(p.x, p.y, p.z) - r; }

LIMIT_INLINE V box(double hx, double hy, double hz, const P& p) {
    const V zero = splat(0.0);
    const V qx = absValue(p.x) - hx, qy = absValue(p.y) - hy, qz = absValue(p.z) - hz;
    return length(maxNum(qx, zero), maxNum(qy, zero), maxNum(qz, zero)) + minNum(maxNum(qx, maxNum(qy, qz)), zero);
}

LIMIT_INLINE V hollowCylinder(double rOuter, double height, double thickness, const P& p) {
    const V zero = splat(0.0);
    const V rho = length(p.x, p.z);
    const double t = 0.5 * thickness;
    const double m = rOuter - t;
    const double h = 0.5 * height;
    const V dr = absValue(rho - m) - t;
    const V dy = absValue(p.y) - h;
    return length(maxNum(dr, zero), maxNum(dy, zero)) + minNum(maxNum(dr, dy), zero);
}

LIMIT_INLINE V orderedMax(V a, V b) { return a > b ? a : b; }

LIMIT_INLINE V hollowCylinderShell(double rOuter, double rInner, double height, const P& p) {
    const V rho = length(p.x, p.y);
    return orderedMax(absValue(p.z) - 0.5 * height, orderedMax(rInner - rho, rho - rOuter));
}

LIMIT_INLINE V capsule(double r, double halfLength, const P& p) {
    const V yc = minNum(maxNum(p.y, splat(-halfLength)), splat(halfLength));
    return length(p.x, p.y - yc, p.z) - r;
}

LIMIT_INLINE V torus(double bigR, double r, const P& p) {
    const V rho = length(p.x, p.z);
    return length(rho - bigR, p.y) - r;
}

LIMIT_INLINE V cone(double rBottom, double rTop, double halfHeight, const P& p) {
    const double r0 = rBottom, r1 = rTop, h = halfHeight;
    const V rho = length(p.x, p.z);
    const V rc = p.y < 0.0 ? splat(r0) : splat(r1);
    const V cax = rho - minNum(rho, rc);
    const V cay = absValue(p.y) - h;
    const double kx = r1 - r0, ky = 2.0 * h;
    double den = kx * kx + ky * ky;
    if (!(den > 0.0)) den = 1.0;
    const V s = minNum(maxNum(((r1 - rho) * kx + (h - p.y) * ky) / den, splat(0.0)), splat(1.0));
    const V cbx = rho - r1 + s * kx;
    const V cby = p.y - h + s * ky;
    const V sign = (cbx < 0.0) & (cay < 0.0) ? splat(-1.0) : splat(1.0);
    return sign * squareRoot(minNum(cax * cax + cay * cay, cbx * cbx + cby * cby));
}

LIMIT_INLINE V ellipsoid(double rx, double ry, double rz, const P& p) {
    const V k0 = length(p.x / rx, p.y / ry, p.z / rz);
    const V k1 = length(p.x / (rx * rx), p.y / (ry * ry), p.z / (rz * rz));
    const V value = k0 * (k0 - 1.0) / k1;
    const double centre = -minOf(rx, minOf(ry, rz));
    return k1 == 0.0 ? splat(centre) : value;
}

LIMIT_INLINE V superquadric(double rx, double ry, double rz, double e, const P& p) {
    const V ax = absValue(p.x) / rx, ay = absValue(p.y) / ry, az = absValue(p.z) / rz;
    const V gx = power(ax, e - 1.0) / rx, gy = power(ay, e - 1.0) / ry, gz = power(az, e - 1.0) / rz;
    const V squares = gx * gx + gy * gy;
    const V powers = power(ax, e) + power(ay, e);
    const V g = e * squareRoot(squares + gz * gz);
    const double m = minOf(rx, minOf(ry, rz));
    const V f = powers + power(az, e);
    const V value = maxNum((f - 1.0) / g, splat(-m));
    return g > 0.0 ? value : splat(-m);
}

// One leaf kernel over SoA arrays of n points (any n).
template <class Leaf>
LIMIT_INLINE void overArrays(const double* x, const double* y, const double* z, int64_t n, double* out, const Leaf& leaf) {
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) store(out + i, leaf(P{load(x + i), load(y + i), load(z + i)}));
    if (i < n) {
        const int rest = static_cast<int>(n - i);
        storePartial(out + i, leaf(P{loadPartial(x + i, rest), loadPartial(y + i, rest), loadPartial(z + i, rest)}),
                     rest);
    }
}

void sphereArrays(const double* x, const double* y, const double* z, int64_t n, double r, double* out) {
    overArrays(x, y, z, n, out, [r](const P& p) LIMIT_LAMBDA { return sphere(r, p); });
}
void boxArrays(const double* x, const double* y, const double* z, int64_t n, const double* h, double* out) {
    const double hx = h[0], hy = h[1], hz = h[2];
    overArrays(x, y, z, n, out, [=](const P& p) LIMIT_LAMBDA { return box(hx, hy, hz, p); });
}
void ellipsoidArrays(const double* x, const double* y, const double* z, int64_t n, const double* r, double* out) {
    const double rx = r[0], ry = r[1], rz = r[2];
    overArrays(x, y, z, n, out, [=](const P& p) LIMIT_LAMBDA { return ellipsoid(rx, ry, rz, p); });
}
// A box minus a sphere, both about the origin: maxNum(box, -sphere).
void boxMinusSphereArrays(const double* x, const double* y, const double* z, int64_t n, const double* h, double r,
                          double* out) {
    const double hx = h[0], hy = h[1], hz = h[2];
    overArrays(x, y, z, n, out, [=](const P& p) LIMIT_LAMBDA { return maxNum(box(hx, hy, hz, p), -sphere(r, p)); });
}

// Rows (x, y, z) in, one value a row out. Whole vectors of rows are read from an address
// aligned to their size (the first rows, up to kLanes - 1, go through a partial vector
// like the last ones): an array that starts 16 bytes past a cache line, as large
// allocations do, would otherwise split every wide load across two lines.
template <class Kernel>
LIMIT_INLINE void overRows(const double* xyz, int64_t n, double* out, const Kernel& kernel) {
    const auto partial = [&](int64_t i, int rest) LIMIT_LAMBDA {
        double buffer[3 * kLanes];
        for (int k = 0; k < 3 * kLanes; ++k) buffer[k] = xyz[3 * i + (k < 3 * rest ? k : k % 3)];
        storePartial(out + i, kernel(deinterleave(buffer)), rest);
    };
    int64_t i = 0;
    while (i < kLanes && i < n && reinterpret_cast<uintptr_t>(xyz + 3 * i) % sizeof(V) != 0) ++i;
    if (i == kLanes) i = 0;  // no row starts aligned: read them as they lie
    if (i > 0) partial(0, static_cast<int>(i));
    for (; i + kLanes <= n; i += kLanes) store(out + i, kernel(deinterleave(xyz + 3 * i)));
    if (i < n) partial(i, static_cast<int>(n - i));
}

// The memory floor of rows in, doubles out: every row read, one double written.
void rowsFloor(const double* xyz, int64_t n, double* out) {
    overRows(xyz, n, out, [](const P& p) LIMIT_LAMBDA { return p.x + p.y + p.z; });
}

// A sphere about the origin at rows.
void sphereRows(const double* xyz, int64_t n, double r, double* out) {
    overRows(xyz, n, out, [r](const P& p) LIMIT_LAMBDA { return sphere(r, p); });
}

// A placed sphere's value at world points: the instance frame, the leaf, its scale.
LIMIT_INLINE V ballValue(const PlacedSphere& b, const P& p) { return sphere(b.radius, toLocal(b.frame, p)) * b.scale; }

// The scene value of k placed spheres: kFarDistance lowered by every smaller value.
LIMIT_INLINE V ballsValue(const PlacedSphere* balls, const int32_t* which, int k, const P& p) {
    V m = splat(1e9);
    for (int j = 0; j < k; ++j) {
        const V v = ballValue(balls[which != nullptr ? which[j] : j], p);
        m = v < m ? v : m;
    }
    return m;
}

void ballsRows(const double* xyz, int64_t n, const PlacedSphere* balls, int k, double* out) {
    overRows(xyz, n, out, [=](const P& p) LIMIT_LAMBDA { return ballsValue(balls, nullptr, k, p); });
}

// Rows grouped by place (SoA arrays, one group of n), each group with its candidate
// spheres (indices `which`, k of them).
void ballsArrays(const double* x, const double* y, const double* z, int64_t n, const PlacedSphere* balls,
                 const int32_t* which, int k, double* out) {
    overArrays(x, y, z, n, out, [=](const P& p) LIMIT_LAMBDA { return ballsValue(balls, which, k, p); });
}

// The lattice floor: n floats (n a multiple of 16, out 64-byte aligned) written by
// streaming stores, which skip reading the lines they fill.
void streamFloats(float* out, int64_t n, float value) {
#if LIMIT_LANES == 8
    const __m512 v = _mm512_set1_ps(value);
    for (int64_t i = 0; i < n; i += 16) _mm512_stream_ps(out + i, v);
#elif LIMIT_LANES == 4
    const __m256 v = _mm256_set1_ps(value);
    for (int64_t i = 0; i < n; i += 8) _mm256_stream_ps(out + i, v);
#else
    const __m128 v = _mm_set1_ps(value);
    for (int64_t i = 0; i < n; i += 4) _mm_stream_ps(out + i, v);
#endif
    _mm_sfence();
}

// The 19-node part (bench/scene.py), node by node as it nests, with the plan of one
// group of points: a combination whose one side wins at every point of the group takes
// that side alone, so the other side's frames and leaves are not evaluated. With `wins`
// (every combination evaluated), lane l's bit c is set where the left side of
// combination node c wins (minNum and maxNum pick the first operand on ties).
LIMIT_INLINE V partValue(const PartNode* n, const CellPlan& plan, const P& p, uint32_t* wins) {
    const auto leaf = [&](int i, V v) LIMIT_LAMBDA { return n[i].scaled ? v * n[i].scale : v; };
    const auto combine = [&](int c, auto left, auto right) LIMIT_LAMBDA {
        V v;
        const int kind = n[c].kind;
        if (plan.side[c] == CellPlan::Left) {
            v = left();
        } else if (plan.side[c] == CellPlan::Right) {
            v = kind == kDifference ? -right() : right();
        } else {
            const V a = left(), b = right();
            const V r = kind == kDifference ? -b : b;
            v = kind == kUnion ? minNum(a, r) : maxNum(a, r);
            if (wins != nullptr) {
                const M leftWins = kind == kUnion ? (a == a) & ~(r < a) : (a == a) & ~(r > a);
                for (int l = 0; l < kLanes; ++l)
                    if (leftWins[l]) wins[l] |= 1u << c;
            }
        }
        return n[c].scaled ? v * n[c].scale : v;
    };
    const auto at = [&](int i, const P& q) LIMIT_LAMBDA { return toLocal(n[i].frame, q); };
    const P p18 = at(18, p);
    return combine(
        18,
        [&]() LIMIT_LAMBDA {
            const P p17 = at(17, p18);
            return combine(
                17,
                [&]() LIMIT_LAMBDA {
                    const P p15 = at(15, p17);
                    return combine(
                        15,
                        [&]() LIMIT_LAMBDA {
                            const P p13 = at(13, p15);
                            return combine(
                                13,
                                [&]() LIMIT_LAMBDA {
                                    const P p10 = at(10, p13);
                                    return combine(
                                        10, [&]() LIMIT_LAMBDA { return leaf(0, sphere(n[0].p[0], at(0, p10))); },
                                        [&]() LIMIT_LAMBDA { return leaf(1, box(n[1].p[0], n[1].p[1], n[1].p[2], at(1, p10))); });
                                },
                                [&]() LIMIT_LAMBDA {
                                    const P p11 = at(11, p13);
                                    return combine(
                                        11,
                                        [&]() LIMIT_LAMBDA {
                                            return leaf(2, hollowCylinder(n[2].p[0], n[2].p[1], n[2].p[2], at(2, p11)));
                                        },
                                        [&]() LIMIT_LAMBDA { return leaf(9, sphere(n[9].p[0], at(9, p11))); });
                                });
                        },
                        [&]() LIMIT_LAMBDA {
                            const P p14 = at(14, p15);
                            return combine(
                                14,
                                [&]() LIMIT_LAMBDA {
                                    return leaf(3,
                                                hollowCylinderShell(n[3].p[0], n[3].p[1], n[3].p[2], at(3, p14)));
                                },
                                [&]() LIMIT_LAMBDA { return leaf(4, capsule(n[4].p[0], n[4].p[1], at(4, p14))); });
                        });
                },
                [&]() LIMIT_LAMBDA {
                    const P p16 = at(16, p17);
                    return combine(
                        16, [&]() LIMIT_LAMBDA { return leaf(5, torus(n[5].p[0], n[5].p[1], at(5, p16))); },
                        [&]() LIMIT_LAMBDA { return leaf(6, cone(n[6].p[0], n[6].p[1], n[6].p[2], at(6, p16))); });
                });
        },
        [&]() LIMIT_LAMBDA {
            const P p12 = at(12, p18);
            return combine(
                12,
                [&]() LIMIT_LAMBDA {
                    return leaf(8, superquadric(n[8].p[0], n[8].p[1], n[8].p[2], n[8].p[3], at(8, p12)));
                },
                [&]() LIMIT_LAMBDA { return leaf(7, ellipsoid(n[7].p[0], n[7].p[1], n[7].p[2], at(7, p12))); });
        });
}

// The part at a group of points (SoA arrays); with `wins` (one word a point) the plan
// must evaluate every combination.
void partArrays(const PartNode* n, const CellPlan& plan, const double* x, const double* y, const double* z,
                int64_t count, double* out, uint32_t* wins) {
    int64_t i = 0;
    for (; i < count; i += kLanes) {
        const int c = count - i < kLanes ? static_cast<int>(count - i) : kLanes;
        const P p = c == kLanes ? P{load(x + i), load(y + i), load(z + i)}
                                : P{loadPartial(x + i, c), loadPartial(y + i, c), loadPartial(z + i, c)};
        uint32_t w[kLanes] = {};
        const V v = partValue(n, plan, p, wins != nullptr ? w : nullptr);
        if (c == kLanes) store(out + i, v);
        else storePartial(out + i, v, c);
        if (wins != nullptr)
            for (int l = 0; l < c; ++l) wins[i + l] = w[l];
    }
}

// The part on one block of a lattice (nodes i0 <= i < i1 and so on, i1 - i0 a multiple
// of kLanes), rounded to float32 and written at element i + nx (j + ny k); node
// coordinates as the bake forms them (index * spacing + origin). With `wins` (one word
// a node of the block, x fastest) the plan must evaluate every combination.
void partLatticeBlock(const PartNode* n, const CellPlan& plan, const double* origin, const double* spacing,
                      const int32_t* dims, const int32_t* lo, const int32_t* hi, float* samples, uint32_t* wins) {
    const int64_t nx = dims[0], ny = dims[1];
    int64_t at = 0;
    for (int32_t k = lo[2]; k < hi[2]; ++k) {
        const V z = splat(static_cast<double>(k) * spacing[2] + origin[2]);
        for (int32_t j = lo[1]; j < hi[1]; ++j) {
            const V y = splat(static_cast<double>(j) * spacing[1] + origin[1]);
            float* row = samples + nx * (j + ny * k);
            for (int32_t i = lo[0]; i < hi[0]; i += kLanes) {
                const V x = (iota() + static_cast<double>(i)) * spacing[0] + origin[0];
                uint32_t w[kLanes] = {};
                const V v = partValue(n, plan, P{x, y, z}, wins != nullptr ? w : nullptr);
                const F f = __builtin_convertvector(v, F);
                std::memcpy(row + i, &f, sizeof f);
                if (wins != nullptr)
                    for (int l = 0; l < kLanes; ++l) wins[at + l] = w[l];
                at += kLanes;
            }
        }
    }
}
