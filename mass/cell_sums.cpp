/*
 * Sets up the storage for the lines of several cells and turns the running sums into the final
 * volume, first moment and symmetric second moment.
 */
#include "mass/cell_sums.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace geom {

// The initialisers read count_ and lines_.size(), so the header must keep declaring count_ before
// lines_ and lines_ before moments_.
CellSums::CellSums(const CellGrid& grid, int32_t order, int32_t cells)
    : grid_(grid), count_(gaussPoints(order)), axes_(static_cast<size_t>(cells)),
      lines_(static_cast<size_t>(cells) * static_cast<size_t>(count_) * static_cast<size_t>(count_)),
      moments_(lines_.size()) {
    for (int32_t i = 0; i < count_; ++i) nodes_.push_back(gaussLegendre01(order, i));
}

VolumeMoments CellSums::result() const {
    double M[3][3];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) M[a][b] = M_[a][b];
    // Each line added to one entry of each off-diagonal pair: the sum is the integral.
    for (const auto& [a, b] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
        // A line along x adds to [0][1], one along y to [1][0], so neither entry alone is
        // complete.
        const double sum = M[a][b] + M[b][a];
        M[a][b] = sum;
        M[b][a] = sum;
    }
    VolumeMoments out;
    out.volume = V_;
    out.firstMoment = Vec3{S_[0], S_[1], S_[2]};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) out.secondMoment.m[a][b] = M[a][b];
    return out;
}

}  // namespace geom
