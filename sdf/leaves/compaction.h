// Compacting a block to the points that matter, and spreading values back: the points
// a filter keeps (a guard, a cap, a bound) listed in order, gathered to the front of a
// block, and their values returned to their places with +infinity (which no union above
// returns) at the others.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "sdf/leaves/block.h"
#include "sdf/numbers/always_inline.h"

namespace geom::blocks {

// The points listed in `at` (ascending) moved to the front of `to`, which may be
// `from` itself.
GEOM_ALWAYS_INLINE void gatherPoints(Block from, const int16_t* at, int count, MutableBlock to) {
    for (int j = 0; j < count; ++j) {
        to.x[j] = from.x[at[j]];
        to.y[j] = from.y[at[j]];
        to.z[j] = from.z[at[j]];
    }
}

// Spreads count values back to their places among outer, filling the others with fill.
GEOM_ALWAYS_INLINE void spreadBack(double* v, const int16_t* at, int count, int outer, double fill) {
    int k = count - 1;
    for (int i = outer - 1; i >= 0; --i) v[i] = k >= 0 && at[k] == i ? v[k--] : fill;
}

// Values spread back with +infinity at the points left out (which no union above then
// returns), gradients with zeros.
GEOM_ALWAYS_INLINE void spreadBack(double* values, const int16_t* at, int count, int outer) {
    spreadBack(values, at, count, outer, std::numeric_limits<double>::infinity());
}
GEOM_ALWAYS_INLINE void spreadBack(GradientOut g, const int16_t* at, int count, int outer) {
    spreadBack(g.value, at, count, outer);
    spreadBack(g.x, at, count, outer, 0.0);
    spreadBack(g.y, at, count, outer, 0.0);
    spreadBack(g.z, at, count, outer, 0.0);
}

// Every point of a block listed in `at`; returns n.
GEOM_ALWAYS_INLINE int allPoints(int n, int16_t* at) {
    for (int i = 0; i < n; ++i) at[i] = static_cast<int16_t>(i);
    return n;
}

// For each mask of eight points, the places of its set bits in order (then zeros).
inline constexpr std::array<std::array<int16_t, 8>, 256> kSetBits = [] {
    std::array<std::array<int16_t, 8>, 256> table{};
    for (int mask = 0; mask < 256; ++mask) {
        int count = 0;
        for (int bit = 0; bit < 8; ++bit)
            if ((mask >> bit) & 1)
                table[static_cast<size_t>(mask)][static_cast<size_t>(count++)] = static_cast<int16_t>(bit);
    }
    return table;
}();

// The points whose `above` is 0 (those not shown to lie above their cap) listed in
// `at`, in order; returns how many. Eight points at a time: the mask of those kept picks
// their places from a table (entries past the count are written and later overwritten;
// they stay below n).
GEOM_ALWAYS_INLINE int pointsNotAbove(const double* above, int n, int16_t* at) {
    int count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        unsigned mask = 0;
        for (int j = 0; j < 8; ++j) mask |= (above[i + j] == 0.0 ? 1u : 0u) << j;
        const std::array<int16_t, 8>& places = kSetBits[mask];
        for (int j = 0; j < 8; ++j) at[count + j] = static_cast<int16_t>(i + places[static_cast<size_t>(j)]);
        count += std::popcount(mask);
    }
    for (; i < n; ++i) {
        at[count] = static_cast<int16_t>(i);
        count += above[i] == 0.0;
    }
    return count;
}

}  // namespace geom::blocks
