// Gauss-Legendre rules on [0, 1]: the pattern of lines in a cell.
#pragma once

#include <cstdint>

namespace geom {

struct QuadratureNode {
    double node, weight;
};

// Node and weight on [0, 1] of rule `order` (<= 1: midpoint; 2..6: that many points;
// >= 7: 8 points); the index is clamped to the rule's entries.
QuadratureNode gaussLegendre01(int32_t order, int32_t index);
// The number of points of rule `order`.
int32_t gaussPoints(int32_t order);

}  // namespace geom
