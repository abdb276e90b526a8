// build_toolchain: compiler name, its version as four numbers, and the target processor.
#pragma once

// Joins the compiler name, its version and the target processor into one string literal during
// preprocessing.
#define GEOM_STR2(x) #x
// The extra level expands the argument before # quotes it; otherwise the text would read __GNUC__,
// not its number.
#define GEOM_STR(x) GEOM_STR2(x)

#if defined(__clang__)
// Tested first because Clang also defines __GNUC__.
#define GEOM_COMPILER "Clang " GEOM_STR(__clang_major__) "." GEOM_STR(__clang_minor__) "." GEOM_STR(__clang_patchlevel__) ".0"
#elif defined(__GNUC__)
#define GEOM_COMPILER "GCC " GEOM_STR(__GNUC__) "." GEOM_STR(__GNUC_MINOR__) "." GEOM_STR(__GNUC_PATCHLEVEL__) ".0"
#else
#define GEOM_COMPILER "unknown 0.0.0.0"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define GEOM_PROCESSOR "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define GEOM_PROCESSOR "aarch64"
#elif defined(__i386__)
#define GEOM_PROCESSOR "i386"
#else
#define GEOM_PROCESSOR "unknown"
#endif

namespace geom {
inline constexpr const char* kBuildToolchain = GEOM_COMPILER "  " GEOM_PROCESSOR;
}
