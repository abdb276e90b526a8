// Linked into the test programs whose results come from the block runs: the variable
// GEOM_TEST_BLOCK_KERNELS=baseline (or avx2) makes them run on that variant, so that
// ctest runs every bit-identity test on each variant the machine has. A run on a variant
// the machine lacks, or on the widest one it has (the run without the variable already
// had it), skips every test and says which variant is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sdf/program/block_runner.h"

namespace {

using geom::BlockKernels;

const char* nameOf(BlockKernels v) {
    return v == BlockKernels::Avx512 ? "AVX-512" : v == BlockKernels::Avx2 ? "AVX2" : "baseline";
}

std::optional<BlockKernels> requested() {
    const char* name = std::getenv("GEOM_TEST_BLOCK_KERNELS");
    if (name == nullptr) return std::nullopt;
    const std::string_view v(name);
    if (v == "baseline") return BlockKernels::Baseline;
    if (v == "avx2") return BlockKernels::Avx2;
    return BlockKernels::Avx512;
}

// The variant a run is on: the requested one, or the widest the machine has.
BlockKernels expected() {
    const BlockKernels widest = geom::widestBlockKernels();
    const std::optional<BlockKernels> r = requested();
    return r && *r < widest ? *r : widest;
}

// Set up after every static constructor ran, before the first test.
class BlockKernelVariant : public testing::Environment {
public:
    void SetUp() override {
        const BlockKernels widest = geom::widestBlockKernels();
        const std::optional<BlockKernels> r = requested();
        if (r && *r > widest) GTEST_SKIP() << "Block kernels not run: this machine lacks " << nameOf(*r);
        if (r && *r == widest && widest != BlockKernels::Avx512)
            GTEST_SKIP() << "Block kernels not run: this machine lacks "
                         << nameOf(static_cast<BlockKernels>(static_cast<int>(widest) + 1))
                         << "; its widest variant, " << nameOf(widest) << ", is the first run's";
        geom::limitBlockKernels(expected());
        std::printf("Block kernels: %s\n", nameOf(geom::activeBlockKernels()));
    }
};

const testing::Environment* const kVariant = testing::AddGlobalTestEnvironment(new BlockKernelVariant);

TEST(BlockKernels, TheRequestedVariantRuns) { EXPECT_EQ(geom::activeBlockKernels(), expected()); }

}  // namespace
