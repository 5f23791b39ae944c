// Reading and writing one field of an item's payload, for tests that craft
// image files (with the editors of support/TailPatch.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace imgmerge::test {

template <class T>
void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
    ASSERT_LE(at + sizeof value, bytes.size());
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <class T>
T Get(const std::vector<uint8_t>& bytes, size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace imgmerge::test
