// Bit-for-bit comparisons of results that hold several doubles.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/bits.h"
#include "mass/cell_sums.h"

namespace geom::fixtures {

// Every moment the same bits: volume, the three first moments, the nine second ones.
inline void expectSameMoments(const VolumeMoments& a, const VolumeMoments& b) {
    ASSERT_TRUE(sameBits(a.volume, b.volume)) << a.volume << " " << b.volume;
    ASSERT_TRUE(sameBits(a.firstMoment.x, b.firstMoment.x) && sameBits(a.firstMoment.y, b.firstMoment.y) &&
                sameBits(a.firstMoment.z, b.firstMoment.z));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ASSERT_TRUE(sameBits(a.secondMoment.m[i][j], b.secondMoment.m[i][j])) << i << j;
}

// Every element the same bits (lattice samples, floats, are widened exactly); a
// failure names the element and, given the rows (x, y, z per element) it was computed
// at, its point.
template <typename T>
void expectSameRows(const std::vector<T>& got, const std::vector<T>& want, const std::string& what,
                    const std::vector<double>* rows = nullptr) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (sameBits(got[i], want[i])) continue;
        std::ostringstream where;
        where.precision(17);
        if (rows != nullptr && 3 * i + 2 < rows->size())
            where << " at (" << (*rows)[3 * i] << ", " << (*rows)[3 * i + 1] << ", " << (*rows)[3 * i + 2] << ")";
        FAIL() << what << " element " << i << where.str() << ": " << got[i] << " != " << want[i];
    }
}

}  // namespace geom::fixtures
