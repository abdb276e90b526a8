// Kernels are compiled for the baseline and, on x86-64 with GCC, for AVX2 and AVX-512 too,
// and picked at run time (activeBlockKernels, block_runner.h). Vector units change how
// many points an instruction handles, never an operation: with -ffp-contract=off nothing
// is fused, nothing is approximated, and no loop that sums is reordered.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define GEOM_AVX2_KERNELS 1
#define GEOM_AVX512_KERNELS 1
#else
#define GEOM_AVX2_KERNELS 0
#define GEOM_AVX512_KERNELS 0
#endif

// The instruction sets of the wide variants, put on the functions of each variant (what
// they inline is compiled for the same set). GCC keeps vector loops at 256 bits unless
// told to prefer 512; the subsets named are those the processor query checks.
#define GEOM_AVX2_TARGET __attribute__((target("avx2")))
#define GEOM_AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")))
