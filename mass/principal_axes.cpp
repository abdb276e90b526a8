/*
 * Diagonalises a symmetric 3x3 matrix and turns its eigenvectors into a repeatable right-handed
 * frame with a matching quaternion. principalAxes runs the chain: Jacobi rotations give ascending
 * values with vectors in matching columns, columns of nearly equal values are re-based, the
 * handedness is settled, and the quaternion is taken last. That order matters, since clustering
 * compares sorted neighbours and the quaternion formulas need a proper rotation. The re-basing
 * step calls the same eigen solver on a small matrix of its own.
 */
#include "mass/principal_axes.h"

#include <cmath>

namespace geom {
namespace {

// Bounds the loop for input that never reaches exact zeros, such as NaN, for which the
// off-diagonal test cannot succeed.
constexpr int kMaxJacobiSweeps = 50;
constexpr double kFloor = 1e-30;

// Writes only the diagonal, so it relies on a new Mat3 being zero.
Mat3 identity() {
    Mat3 m;
    for (int i = 0; i < 3; ++i) m.m[i][i] = 1.0;
    return m;
}

void swapColumns(Mat3& m, int i, int j) {
    for (int k = 0; k < 3; ++k) {
        const double t = m.m[k][i];
        m.m[k][i] = m.m[k][j];
        m.m[k][j] = t;
    }
}

double determinant(const Mat3& r) {
    const auto& m = r.m;
    return m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) -
           m[0][1] * (m[1][0] * m[2][2] - m[2][0] * m[1][2]) +
           m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]);
}

// Re-bases columns j..i-1 of axes (a cluster of k = i - j eigenvectors spanning E) by
// symmetric orthonormalisation of projected axes: the k coordinate axes closest to E,
// projected onto E (B = their coordinates in the cluster's basis), then made
// orthonormal by B (B^T B)^(-1/2), the orthonormal set nearest to the projections.
void rebaseCluster(Mat3& axes, int j, int i) {
    const int k = i - j;
    double w[3];
    for (int l = 0; l < 3; ++l) {
        // This is the squared length of coordinate axis l projected onto E: 1 when the axis lies
        // in E, 0 when it is perpendicular.
        double sum = 0.0;
        for (int m = j; m < i; ++m) sum += axes.m[l][m] * axes.m[l][m];
        w[l] = sum;
    }
    // The k coordinate axes closest to E (largest projection, ties to the lowest index).
    bool chosen[3] = {false, false, false};
    // The strict comparison settles ties towards the lower index. If E is the xy plane, w is {1,
    // 1, 0} and axes 0 and 1 are chosen.
    for (int pick = 0; pick < k; ++pick) {
        int best = -1;
        for (int l = 0; l < 3; ++l)
            if (!chosen[l] && (best < 0 || w[l] > w[best])) best = l;
        chosen[best] = true;
    }
    // Collected by rising index rather than by closeness, so the order of the new columns does not
    // hinge on small differences in w.
    int picked[3];
    int count = 0;
    for (int l = 0; l < 3; ++l)
        if (chosen[l]) picked[count++] = l;

    double B[3][3] = {};
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c) B[r][c] = axes.m[picked[c]][j + r];
    // Starting from the identity lets the 3x3 solver handle k = 2: the unused third direction
    // keeps eigenvalue 1 and no coupling to the others.
    Mat3 G = identity();
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) {
            double sum = 0.0;
            for (int r = 0; r < k; ++r) sum += B[r][a] * B[r][b];
            G.m[a][b] = sum;
        }
    // H = G^(-1/2)
    const Eigen3 e = jacobiEigen3(G);
    double d[3];
    // The floor limits each factor to 1e15 where rounding leaves an eigenvalue at or below zero.
    for (int f = 0; f < 3; ++f) d[f] = 1.0 / std::sqrt(std::fmax(kFloor, e.values[f]));
    double H[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int f = 0; f < 3; ++f) sum += e.vectors.m[r][f] * d[f] * e.vectors.m[c][f];
            H[r][c] = sum;
        }
    double N[3][3] = {};
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c) {
            double sum = 0.0;
            for (int x = 0; x < k; ++x) sum += B[r][x] * H[x][c];
            N[r][c] = sum;
        }
    // The new columns mix all the old ones of the cluster, so they must be read from a copy while
    // axes is overwritten. When k is 3 the result is the identity, up to rounding.
    const Mat3 old = axes;
    for (int g = 0; g < k; ++g)
        for (int l = 0; l < 3; ++l) {
            double sum = N[0][g] * old.m[l][j];
            for (int h = 1; h < k; ++h) sum += N[h][g] * old.m[l][j + h];
            axes.m[l][j + g] = sum;
        }
}

}  // namespace

// Expects a symmetric matrix, since convergence is judged on the upper triangle alone. Column i of
// the vectors belongs to value i.
Eigen3 jacobiEigen3(const Mat3& input) {
    double a[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[r][c] = input.m[r][c];
    Mat3 V = identity();
    constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < kMaxJacobiSweeps; ++sweep) {
        const double off = std::abs(a[0][1]) + std::abs(a[0][2]) + std::abs(a[1][2]);
        if (off == 0.0) break;
        for (const auto& pq : kPairs) {
            const int p = pq[0], q = pq[1];
            if (a[p][q] == 0.0) continue;
            const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
            const double sgn = theta >= 0.0 ? 1.0 : -1.0;
            // Takes the smaller root of t * t + 2 * theta * t - 1 = 0, which keeps the rotation
            // within 45 degrees. For diagonal entries 2 and 2 with 1 between them, theta is 0, t
            // is 1, and the diagonal becomes 1 and 3.
            const double t = sgn / (std::sqrt(theta * theta + 1.0) + std::abs(theta));
            const double c = 1.0 / std::sqrt(t * t + 1.0);
            const double s = t * c;
            // The columns are rotated first and the rows of that result next; both are needed to
            // keep the matrix symmetric. V takes the column rotation only, gathering the product
            // of all rotations.
            for (int k = 0; k < 3; ++k) {
                const double kp = a[k][p], kq = a[k][q];
                a[k][p] = c * kp - s * kq;
                a[k][q] = s * kp + c * kq;
            }
            for (int k = 0; k < 3; ++k) {
                const double pk = a[p][k], qk = a[q][k];
                a[p][k] = c * pk - s * qk;
                a[q][k] = s * pk + c * qk;
            }
            for (int k = 0; k < 3; ++k) {
                const double kp = V.m[k][p], kq = V.m[k][q];
                V.m[k][p] = c * kp - s * kq;
                V.m[k][q] = s * kp + c * kq;
            }
        }
    }
    Eigen3 e;
    for (int i = 0; i < 3; ++i) e.values[i] = a[i][i];
    // Sorts ascending and carries the vectors along. A swap reverses handedness, which
    // principalAxes settles later.
    for (int i = 0; i < 2; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (e.values[i] > e.values[j]) {
                const double t = e.values[i];
                e.values[i] = e.values[j];
                e.values[j] = t;
                swapColumns(V, i, j);
            }
    e.vectors = V;
    return e;
}

void canonicalizePrincipalAxes(const double values[3], Mat3& axes, double tolerance) {
    // The values are ascending, so the largest magnitude is at one of the two ends.
    const double scale = std::abs(values[2]) > std::abs(values[0]) ? std::abs(values[2])
                                                                   : std::abs(values[0]);
    // fmax would replace a NaN by the floor; keeping it makes the comparison below false, so
    // nothing is merged.
    const double base = std::isnan(scale) ? scale : std::fmax(kFloor, scale);
    for (int j = 0; j < 3;) {
        // Neighbours are compared, not the ends of the cluster, so closeness chains. With values
        // 4, 6, 8 and tolerance 0.25 the limit is 2, and all three form one cluster.
        int i = j + 1;
        while (i < 3 && base * tolerance >= values[i] - values[i - 1]) ++i;
        if (i - j >= 2) rebaseCluster(axes, j, i);
        j = i;
    }
}

// Each branch makes s four times one component and divides by it, and the choice of branch keeps s
// well away from zero. A half turn about x has diagonal 1, -1, -1: the trace is -1, the second
// branch gives s = 4, and the result is (1, 0, 0, 0) with the scalar part last.
Quat quatFromRotation(const Mat3& rotation) {
    const auto& R = rotation.m;
    const double tr = R[1][1] + R[0][0] + R[2][2];
    if (tr > 0.0) {
        const double s = 2.0 * std::sqrt(tr + 1.0);
        return Quat{(R[2][1] - R[1][2]) / s, (R[0][2] - R[2][0]) / s, (R[1][0] - R[0][1]) / s,
                    s / 4.0};
    }
    if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
        const double s = 2.0 * std::sqrt(R[0][0] + 1.0 - R[1][1] - R[2][2]);
        return Quat{s / 4.0, (R[1][0] + R[0][1]) / s, (R[2][0] + R[0][2]) / s,
                    (R[2][1] - R[1][2]) / s};
    }
    if (R[1][1] > R[2][2]) {
        const double s = 2.0 * std::sqrt(R[1][1] + 1.0 - R[0][0] - R[2][2]);
        return Quat{(R[1][0] + R[0][1]) / s, s / 4.0, (R[2][1] + R[1][2]) / s,
                    (R[0][2] - R[2][0]) / s};
    }
    const double s = 2.0 * std::sqrt(R[2][2] + 1.0 - R[0][0] - R[1][1]);
    return Quat{(R[2][0] + R[0][2]) / s, (R[2][1] + R[1][2]) / s, s / 4.0,
                (R[1][0] - R[0][1]) / s};
}

PrincipalAxes principalAxes(const Mat3& inertia) {
    Eigen3 e = jacobiEigen3(inertia);
    canonicalizePrincipalAxes(e.values, e.vectors, kClusterTolerance);
    // This has to follow the re-basing, which can change handedness as well. Negating one column
    // flips the determinant's sign and leaves that column an eigenvector.
    if (determinant(e.vectors) < 0.0)  // make it proper: flip the axis of the smallest moment
        for (int k = 0; k < 3; ++k) e.vectors.m[k][0] = -e.vectors.m[k][0];
    return PrincipalAxes{Vec3{e.values[0], e.values[1], e.values[2]}, e.vectors, quatFromRotation(e.vectors)};
}

}  // namespace geom
