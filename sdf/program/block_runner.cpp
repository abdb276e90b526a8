#include "sdf/program/block_runner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sdf/program/kernel_variants.h"
#include "sdf/program/run_ops.h"

#if GEOM_AVX2_KERNELS
#include <cpuid.h>
#endif

// Each block run is compiled for the baseline, AVX2 and AVX-512 and picked at run time.

namespace geom {
namespace {

using blocks::B;

size_t levelsSize(const SubtreeProgram& p) { return static_cast<size_t>(p.maxDepth) * 3 * B; }
// Values pending at once never outnumber the program's depth, whatever order a union
// runs its sides in, so scratch sized for a program serves every program shortened
// from it (shortening never deepens a program).
size_t stackSize(const SubtreeProgram& p) { return static_cast<size_t>(std::max(p.stackDepth, p.maxDepth)) * B; }

template <class Stack>
GEOM_ALWAYS_INLINE const double* runBlock(const SubtreeProgram& p, double* scratch, Block input, int n) {
    const Stack stack{scratch + levelsSize(p)};
    blocks::runOps(p, blocks::Levels{scratch}, stack, input, n);
    return stack.base;
}

GEOM_ALWAYS_INLINE void runValues(const SubtreeProgram& p, double* scratch, Block input, int n, double* out) {
    const double* result = runBlock<blocks::ValueStack>(p, scratch, input, n);
    std::memcpy(out, result, sizeof(double) * static_cast<size_t>(n));
}

GEOM_ALWAYS_INLINE void runGradients(const SubtreeProgram& p, double* scratch, Block input, int n, GradientOut out) {
    const double* result = runBlock<blocks::GradientStack>(p, scratch, input, n);
    const size_t bytes = sizeof(double) * static_cast<size_t>(n);
    std::memcpy(out.value, result, bytes);
    std::memcpy(out.x, result + B, bytes);
    std::memcpy(out.y, result + 2 * B, bytes);
    std::memcpy(out.z, result + 3 * B, bytes);
}

// The block runners of one compiled variant.
struct BlockRunners {
    void (*values)(const SubtreeProgram&, double*, Block, int, double*);
    void (*gradients)(const SubtreeProgram&, double*, Block, int, GradientOut);
    BlockKernels variant;
};

void runValuesBaseline(const SubtreeProgram& p, double* scratch, Block input, int n, double* out) {
    runValues(p, scratch, input, n, out);
}
void runGradientsBaseline(const SubtreeProgram& p, double* scratch, Block input, int n, GradientOut out) {
    runGradients(p, scratch, input, n, out);
}
#if GEOM_AVX2_KERNELS
GEOM_AVX2_TARGET void runValuesAvx2(const SubtreeProgram& p, double* scratch, Block input, int n, double* out) {
    runValues(p, scratch, input, n, out);
}
GEOM_AVX2_TARGET void runGradientsAvx2(const SubtreeProgram& p, double* scratch, Block input, int n,
                                       GradientOut out) {
    runGradients(p, scratch, input, n, out);
}
#endif
#if GEOM_AVX512_KERNELS
GEOM_AVX512_TARGET void runValuesAvx512(const SubtreeProgram& p, double* scratch, Block input, int n, double* out) {
    runValues(p, scratch, input, n, out);
}
GEOM_AVX512_TARGET void runGradientsAvx512(const SubtreeProgram& p, double* scratch, Block input, int n,
                                           GradientOut out) {
    runGradients(p, scratch, input, n, out);
}
#endif

#if GEOM_AVX2_KERNELS
// Whether the operating system saves and restores the register state of every bit of
// `mask` in XCR0 (0x6: the 128- and 256-bit registers; 0xe0: the mask registers and the
// 512-bit ones).
bool osSavesState(unsigned mask) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & mask) == mask;
}
#endif

BlockKernels widestOnThisMachine() {
#if GEOM_AVX2_KERNELS
    __builtin_cpu_init();  // may run before the constructors that set up the processor query
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") && osSavesState(0xe6))
        return BlockKernels::Avx512;
    if (__builtin_cpu_supports("avx2") && osSavesState(0x6)) return BlockKernels::Avx2;
#endif
    return BlockKernels::Baseline;
}

// The widest variant that the environment's GEOM_BLOCK_KERNELS allows (all where unset
// or unknown).
BlockKernels limitFromEnvironment() {
    const char* name = std::getenv("GEOM_BLOCK_KERNELS");
    if (name == nullptr) return BlockKernels::Avx512;
    const std::string_view v(name);
    return v == "baseline" ? BlockKernels::Baseline : v == "avx2" ? BlockKernels::Avx2 : BlockKernels::Avx512;
}

BlockRunners pickRunners(BlockKernels widest) {
    const BlockKernels v = std::min(widest, widestOnThisMachine());
#if GEOM_AVX512_KERNELS
    if (v == BlockKernels::Avx512) return {runValuesAvx512, runGradientsAvx512, BlockKernels::Avx512};
#endif
#if GEOM_AVX2_KERNELS
    if (v >= BlockKernels::Avx2) return {runValuesAvx2, runGradientsAvx2, BlockKernels::Avx2};
#endif
    return {runValuesBaseline, runGradientsBaseline, BlockKernels::Baseline};
}

BlockRunners runners = pickRunners(limitFromEnvironment());

}  // namespace

BlockScratch::BlockScratch(const SubtreeProgram& program)
    // Room for the gradient stack (value and three components per slot) serves values too.
    : buffer_(levelsSize(program) + 4 * stackSize(program)) {}

BlockScratch::BlockScratch(const std::vector<SubtreeProgram>& programs) {
    size_t size = 0;
    for (const SubtreeProgram& p : programs) size = std::max(size, levelsSize(p) + 4 * stackSize(p));
    buffer_.resize(size);
}

void evalBlock(const SubtreeProgram& program, BlockScratch& scratch, const double* x, const double* y,
               const double* z, int n, double* values) {
    if (program.failed) {
        std::fill(values, values + n, kFarDistance);
        return;
    }
    runners.values(program, scratch.data(), Block{x, y, z}, n, values);
}

void evalGradBlock(const SubtreeProgram& program, BlockScratch& scratch, const double* x, const double* y,
                   const double* z, int n, double* values, double* gx, double* gy, double* gz) {
    if (program.failed) {
        std::fill(values, values + n, kFarDistance);
        std::fill(gx, gx + n, 0.0);
        std::fill(gy, gy + n, 0.0);
        std::fill(gz, gz + n, 0.0);
        return;
    }
    runners.gradients(program, scratch.data(), Block{x, y, z}, n, GradientOut{values, gx, gy, gz});
}

BlockKernels activeBlockKernels() { return runners.variant; }

BlockKernels widestBlockKernels() { return widestOnThisMachine(); }

void limitBlockKernels(BlockKernels widest) { runners = pickRunners(widest); }

}  // namespace geom
