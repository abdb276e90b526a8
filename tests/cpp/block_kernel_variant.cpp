// Linked into the test programs whose results come from the block runs: the variable
// GEOM_TEST_BLOCK_KERNELS=baseline makes them run on the baseline variant, so that
// ctest runs every bit-identity test on each compiled variant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "sdf/program/block_runner.h"

namespace {

bool baselineRequested() {
    const char* requested = std::getenv("GEOM_TEST_BLOCK_KERNELS");
    return requested != nullptr && std::string_view(requested) == "baseline";
}

// Set up after every static constructor ran, before the first test.
class BlockKernelVariant : public testing::Environment {
public:
    void SetUp() override { geom::forceBaselineBlockKernels(baselineRequested()); }
};

const testing::Environment* const kVariant = testing::AddGlobalTestEnvironment(new BlockKernelVariant);

TEST(BlockKernels, TheRequestedVariantRuns) {
    geom::BlockKernels expected = geom::BlockKernels::Baseline;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    if (!baselineRequested() && __builtin_cpu_supports("avx2")) expected = geom::BlockKernels::Avx2;
#endif
    EXPECT_EQ(geom::activeBlockKernels(), expected);
}

}  // namespace
