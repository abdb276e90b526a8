// A reframed copy is all or nothing: an allocation failure at any point of the
// copy leaves the forest exactly as it was. This binary replaces the global
// allocation functions so that the n-th allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "scene/scene_builder.h"

namespace {
long allocationsUntilFailure = -1;  // negative: never fail
}

void* operator new(std::size_t size) {
    if (allocationsUntilFailure == 0) {
        allocationsUntilFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsUntilFailure > 0) --allocationsUntilFailure;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// These deletes pair with the new above, which allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace geom {
namespace {

TEST(ReframedCopy, AllocationFailureAnywhereLeavesTheForestUnchanged) {
    SceneBuilder s;
    const int32_t x = s.addNode("sphere", {}, {}, {}, 1.0);
    const int32_t y = s.addNode("box", {}, {}, {}, 1.0);
    const int32_t u = s.addCsg(Union, x, y, {});
    const int32_t root = s.addCsg(Difference, u, y, {});
    // Room for one more node only, so that the forest has to grow part way through the copy.
    s.nodes.shrink_to_fit();
    s.nodes.reserve(s.nodes.size() + 1);

    int failures = 0;
    for (long n = 0;; ++n) {
        const auto before = s.nodes.size();
        const auto capacity = s.nodes.capacity();
        allocationsUntilFailure = n;
        try {
            const int32_t copy = s.addReframed(root, {});
            allocationsUntilFailure = -1;
            EXPECT_EQ(copy, static_cast<int32_t>(before) + 3);
            break;
        } catch (const std::bad_alloc&) {
            ++failures;
            EXPECT_EQ(s.nodes.size(), before) << "failing allocation " << n;
            ASSERT_EQ(s.nodes.capacity(), capacity);
        }
    }
    EXPECT_GE(failures, 4);  // scratch tables, stack, post-order list, forest growth
}

}  // namespace
}  // namespace geom
