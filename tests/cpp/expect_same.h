// Bit-for-bit comparisons of results that hold several doubles.
#pragma once

#include <gtest/gtest.h>

#include "fixtures/bits.h"
#include "mass/line_engine.h"

namespace geom::fixtures {

// Every moment the same bits: volume, the three first moments, the nine second ones.
inline void expectSameMoments(const VolumeMoments& a, const VolumeMoments& b) {
    ASSERT_TRUE(sameBits(a.volume, b.volume)) << a.volume << " " << b.volume;
    ASSERT_TRUE(sameBits(a.firstMoment.x, b.firstMoment.x) && sameBits(a.firstMoment.y, b.firstMoment.y) &&
                sameBits(a.firstMoment.z, b.firstMoment.z));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ASSERT_TRUE(sameBits(a.secondMoment.m[i][j], b.secondMoment.m[i][j])) << i << j;
}

}  // namespace geom::fixtures
