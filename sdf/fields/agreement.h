// How the values of a field over points agree with its program's own (the block
// runner's), and what a reader of them needs: docs/design/field_agreement.md.
#pragma once

#include <cstdint>

namespace geom {

enum class Agreement : uint8_t {
    EveryBit,     // the same bits
    ButZeroSign,  // the same bits but for the sign of a zero
};

// What a reader reads of a field's values: the values themselves, or only which lie
// below a number and how far apart they are (the sign of a zero aside).
enum class Reads : uint8_t { Values, Order };

// Whether values of that agreement give a reader what it reads.
constexpr bool enough(Agreement a, Reads r) { return a == Agreement::EveryBit || r == Reads::Order; }

}  // namespace geom
