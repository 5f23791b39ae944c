// Sample blocks for the converter and codec tests: seeded, so that a failure
// can be repeated from the seed the test prints.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace imgmerge::test {

enum class SampleKind {
    Random,    // incompressible
    Zeros,     // one long run
    Text,      // words of a small vocabulary, very compressible
    Periodic,  // a random pattern of `period` bytes over and over
    Mixed,     // stretches of random bytes, runs and repeats
};

inline std::vector<uint8_t> MakeSample(SampleKind kind, size_t size, uint32_t seed, size_t period = 7) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(size);
    switch (kind) {
    case SampleKind::Random:
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        break;
    case SampleKind::Zeros: break;
    case SampleKind::Text: {
        static const char* const kWords[] = {"volume ", "block ", "image ", "merge ", "version ", "data "};
        size_t at = 0;
        while (at < size) {
            const std::string word = kWords[rng() % 6];
            for (size_t i = 0; i < word.size() && at < size; ++i) data[at++] = static_cast<uint8_t>(word[i]);
        }
        break;
    }
    case SampleKind::Periodic: {
        std::vector<uint8_t> pattern(period);
        for (auto& b : pattern) b = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < size; ++i) data[i] = pattern[i % period];
        break;
    }
    case SampleKind::Mixed: {
        size_t at = 0;
        while (at < size) {
            const size_t stretch = std::min<size_t>(size - at, 1 + rng() % 3000);
            switch (rng() % 3) {
            case 0:
                for (size_t i = 0; i < stretch; ++i) data[at + i] = static_cast<uint8_t>(rng());
                break;
            case 1: std::fill(data.begin() + at, data.begin() + at + stretch, static_cast<uint8_t>(rng())); break;
            default: {  // a copy of earlier bytes from up to 10000 back
                const size_t back = 1 + rng() % 10000;
                for (size_t i = 0; i < stretch; ++i) data[at + i] = at + i >= back ? data[at + i - back] : 0x5A;
                break;
            }
            }
            at += stretch;
        }
        break;
    }
    }
    return data;
}

inline const char* SampleKindName(SampleKind kind) {
    switch (kind) {
    case SampleKind::Random: return "random";
    case SampleKind::Zeros: return "zeros";
    case SampleKind::Text: return "text";
    case SampleKind::Periodic: return "periodic";
    case SampleKind::Mixed: return "mixed";
    }
    return "?";
}

// One codec of a set: the creator's compression setting (0 stored, 1 FastLZ,
// 3 LZ4, others zlib) and the password ("" for none).
struct CodecCase {
    const char* name;
    uint32_t setting;
    const char16_t* password;

    uint32_t PasswordBytes() const { return static_cast<uint32_t>(std::u16string(password).size() * sizeof(char16_t)); }
};

}  // namespace imgmerge::test
