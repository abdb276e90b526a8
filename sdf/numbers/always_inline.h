// Functions that must be inlined where they are used: a block kernel is one loop body
// that the compiler vectorises only when every formula it calls is inlined into it
// (some evaluate a formula seven times per point for central differences).
#pragma once

#define GEOM_ALWAYS_INLINE [[gnu::always_inline]] inline
// The same for a lambda, written after its parameter list: [&](auto x) GEOM_INLINE_LAMBDA {...}
#define GEOM_INLINE_LAMBDA __attribute__((always_inline))
