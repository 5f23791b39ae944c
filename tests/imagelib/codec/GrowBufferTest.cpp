/*
 * Checks how a CGrowBuffer gains room: Reserve leaves the allocation alone while it is big enough,
 * and Grow carries a stated number of leading bytes into larger memory.
 */
#include "imagelib/codec/GrowBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace imgmerge {
namespace {

TEST(GrowBuffer, GrowsOnlyWhenAskedForMore) {
    CGrowBuffer buffer;
    EXPECT_EQ(buffer.Capacity(), 0u);
    ASSERT_TRUE(buffer.Reserve(1000));
    ASSERT_GE(buffer.Capacity(), 1000u);
    uint8_t* const first = buffer.Data();
    EXPECT_TRUE(std::all_of(first, first + buffer.Capacity(), [](uint8_t b) { return b == 0; }))
        << "new memory is zero-filled";
    // No size here exceeds the 1000 bytes already reserved, so the pointer taken above must stay
    // valid.
    for (size_t size : {1u, 999u, 1000u, 0u}) {
        ASSERT_TRUE(buffer.Reserve(size));
        EXPECT_EQ(buffer.Data(), first) << size;
    }
}

TEST(GrowBuffer, GrowKeepsTheLeadingBytes) {
    CGrowBuffer buffer;
    ASSERT_TRUE(buffer.Reserve(16));
    for (int i = 0; i < 16; ++i) buffer.Data()[i] = uint8_t(i + 1);
    ASSERT_TRUE(buffer.Grow(100000, 10));
    ASSERT_GE(buffer.Capacity(), 100000u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer.Data()[i], i + 1);
    // Byte 10 held 11 before growing; zero shows it was left behind.
    EXPECT_EQ(buffer.Data()[10], 0) << "only the kept bytes are copied";

    buffer.Release();
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
}

}  // namespace
}  // namespace imgmerge
