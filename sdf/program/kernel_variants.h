// Kernels are compiled for the baseline and, on x86-64 with GCC, for AVX2 too, and
// picked at run time (activeBlockKernels, block_runner.h). Vector units change how many
// points an instruction handles, never an operation: with -ffp-contract=off nothing is
// fused, and nothing is approximated.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define GEOM_AVX2_KERNELS 1
#else
#define GEOM_AVX2_KERNELS 0
#endif
