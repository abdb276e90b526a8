// The sums of the quadrature: the Gauss-Legendre pattern of lines of a cell along its
// axis, the moments of each line, and their sums in the fixed order of cells and lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "mass/cell_grid.h"
#include "mass/gauss_legendre.h"
#include "mass/line_engine.h"
#include "scene/transform.h"

namespace geom {

struct VolumeMoments {
    double volume = 0.0;
    Vec3 firstMoment{};  // integral of p
    Mat3 secondMoment{}; // integral of p_a p_b, symmetric
};

// Up to `cells` cells are laid out at once, each in a slot of its own, so that their
// lines run together.
class CellSums {
public:
    CellSums(const CellGrid& grid, int32_t order, int32_t cells = 1);

    int32_t lineCount() const { return count_ * count_; }
    const Line* lines(int32_t slot = 0) const { return &lines_[first(slot)]; }
    LineMomentsResult* moments(int32_t slot = 0) { return &moments_[first(slot)]; }

    // Lays out the lines of the cell at corner c along axis D.
    void layOut(const Vec3& c, int D, int32_t slot = 0);
    // Every line of the laid-out cell is inside from end to end.
    void setInside(int32_t slot = 0);
    // Adds the laid-out cell's lines, with their moments, to the sums.
    void add(int32_t slot = 0);
    VolumeMoments result() const;

private:
    size_t first(int32_t slot) const { return static_cast<size_t>(slot) * static_cast<size_t>(lineCount()); }

    CellGrid grid_;
    int32_t count_;
    std::vector<QuadratureNode> nodes_;  // the rule's count_ nodes and weights
    std::vector<int> axes_;
    std::vector<Line> lines_;
    std::vector<LineMomentsResult> moments_;
    double V_ = 0.0;
    double S_[3] = {0.0, 0.0, 0.0};
    double M_[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
};

// (Inline: the pruned quadrature lays out and adds the lines of millions of cells.)

inline void CellSums::layOut(const Vec3& c, int D, int32_t slot) {
    axes_[static_cast<size_t>(slot)] = D;
    const int A1 = (D + 1) % 3, A2 = (D + 2) % 3;
    const double hD = component(grid_.h, D), h1 = component(grid_.h, A1), h2 = component(grid_.h, A2);
    Vec3 step{0.0, 0.0, 0.0};
    component(step, D) = hD;
    Line* lines = &lines_[first(slot)];
    for (int32_t gi = 0; gi < count_; ++gi) {
        const QuadratureNode& u = nodes_[static_cast<size_t>(gi)];
        for (int32_t gj = 0; gj < count_; ++gj) {
            const QuadratureNode& v = nodes_[static_cast<size_t>(gj)];
            Line& line = lines[gi * count_ + gj];
            line.origin = c;
            component(line.origin, A1) += u.node * h1;
            component(line.origin, A2) += v.node * h2;
            line.step = step;
        }
    }
}

inline void CellSums::setInside(int32_t slot) {
    std::fill_n(moments_.begin() + static_cast<std::ptrdiff_t>(first(slot)), lineCount(), kInsideLine);
}

inline void CellSums::add(int32_t slot) {
    const int D = axes_[static_cast<size_t>(slot)], A1 = (D + 1) % 3, A2 = (D + 2) % 3;
    const double hD = component(grid_.h, D), h1 = component(grid_.h, A1), h2 = component(grid_.h, A2);
    const Line* lines = &lines_[first(slot)];
    const LineMomentsResult* moments = &moments_[first(slot)];
    for (int32_t gi = 0; gi < count_; ++gi) {
        const QuadratureNode& u = nodes_[static_cast<size_t>(gi)];
        for (int32_t gj = 0; gj < count_; ++gj) {
            const QuadratureNode& v = nodes_[static_cast<size_t>(gj)];
            const LineMomentsResult& m = moments[gi * count_ + gj];
            if (m.m0 == 0.0) continue;
            const Vec3& P = lines[gi * count_ + gj].origin;
            const double W = v.weight * u.weight * (h2 * h1);
            const double L = hD, p = component(P, D);
            const double len = L * m.m0;
            const double lin = L * (p * m.m0 + L * m.m1);
            const double quad = L * (p * p * m.m0 + 2.0 * p * L * m.m1 + L * L * m.m2);
            const double p1 = component(P, A1), p2 = component(P, A2);
            V_ += W * len;
            S_[D] += W * lin;
            S_[A1] += p1 * W * len;
            S_[A2] += p2 * W * len;
            M_[D][D] += W * quad;
            M_[A1][A1] += p1 * p1 * W * len;
            M_[A2][A2] += p2 * p2 * W * len;
            M_[A1][A2] += p1 * p2 * W * len;
            M_[D][A1] += p1 * W * lin;
            M_[D][A2] += p2 * W * lin;
        }
    }
}

}  // namespace geom
