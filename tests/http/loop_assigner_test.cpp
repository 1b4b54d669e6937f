#include "http/loop_assigner.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::http {
namespace {

std::vector<std::size_t> assign_times(LoopAssigner& assigner, int times) {
    std::vector<std::size_t> loops;
    for (int i = 0; i < times; ++i) loops.push_back(assigner.assign());
    return loops;
}

TEST(LoopAssigner, FillsEachLoopToItsShareThenTakesTheLeastFilled) {
    LoopAssigner assigner(3, 2);
    EXPECT_EQ(assign_times(assigner, 6), (std::vector<std::size_t>{0, 0, 1, 1, 2, 2}));
    // Every loop holds its share: the fewest, ties to the first.
    EXPECT_EQ(assign_times(assigner, 4), (std::vector<std::size_t>{0, 1, 2, 0}));
    EXPECT_EQ(assigner.open_on(0), 4u);
    EXPECT_EQ(assigner.open_on(1), 3u);
    EXPECT_EQ(assigner.open_on(2), 3u);
}

TEST(LoopAssigner, AClosedConnectionFreesRoomOnItsLoop) {
    LoopAssigner assigner(2, 2);
    assign_times(assigner, 3);  // 0, 0, 1
    assigner.release(0);
    EXPECT_EQ(assigner.assign(), 0u);
    assigner.release(0);
    assigner.release(0);
    assigner.release(1);
    EXPECT_EQ(assign_times(assigner, 3), (std::vector<std::size_t>{0, 0, 1}));
}

}  // namespace
}  // namespace tessary::http
