// Small matrix helpers shared by the mass-property tests.
#pragma once

#include "scene/transform.h"

namespace geom::fixtures {

inline Mat3 diag(double a, double b, double c) {
    Mat3 m;
    m.m[0][0] = a;
    m.m[1][1] = b;
    m.m[2][2] = c;
    return m;
}

}  // namespace geom::fixtures
