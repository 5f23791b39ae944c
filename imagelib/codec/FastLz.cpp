#include "imagelib/codec/FastLz.h"

#include <algorithm>
#include <cstring>

namespace imgmerge {

namespace {

constexpr size_t kMaxLiteralRun = 32;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxShortMatch = 8;  // longest match without a length byte
constexpr size_t kMaxMatch = 264;
constexpr size_t kMaxDistance = 8192;
constexpr uint32_t kLongMatchCode = 7;  // n == 7: a length byte follows

constexpr unsigned kHashBits = 13;
constexpr uint32_t kHashSize = 1u << kHashBits;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;
// Every 32 probes in a row without a match lengthen the step between probes
// by one byte: input that does not repeat is crossed quickly and goes out as
// literals, and the first match sets the step back to one.
constexpr unsigned kSkipShift = 5;

inline uint32_t Read3(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }

inline uint32_t HashOf(uint32_t threeBytes) { return (threeBytes * 2654435761u) >> (32 - kHashBits); }

// Literal runs of at most 32 bytes each.
uint8_t* EmitLiterals(const uint8_t* from, size_t count, uint8_t* out) {
    while (count > 0) {
        const size_t run = std::min(count, kMaxLiteralRun);
        *out++ = static_cast<uint8_t>(run - 1);
        std::memcpy(out, from, run);
        out += run;
        from += run;
        count -= run;
    }
    return out;
}

// One match of any length >= 3, cut into references of 3 to 264 bytes at the
// same distance.  The cut never leaves a tail shorter than 3.
uint8_t* EmitMatch(size_t distance, size_t length, uint8_t* out) {
    const size_t code = distance - 1;  // 13 bits: 5 in the instruction byte, 8 after it
    const uint8_t high = static_cast<uint8_t>(code >> 8);
    const uint8_t low = static_cast<uint8_t>(code & 0xFF);
    while (length > 0) {
        size_t part = length;
        if (part > kMaxMatch) {
            part = kMaxMatch;
            if (length - part < kMinMatch) part = length - kMinMatch;
        }
        if (part <= kMaxShortMatch) {
            *out++ = static_cast<uint8_t>(((part - 2) << 5) | high);
        } else {
            *out++ = static_cast<uint8_t>((kLongMatchCode << 5) | high);
            *out++ = static_cast<uint8_t>(part - 9);
        }
        *out++ = low;
        length -= part;
    }
    return out;
}

}  // namespace

size_t FastLzCompress(const uint8_t* input, size_t length, uint8_t* output) {
    if (!input || !output || length == 0) return 0;
    uint8_t* out = output;
    if (length < 4) return static_cast<size_t>(EmitLiterals(input, length, out) - output);

    // Last position of every byte, by the hash of the three bytes starting there.
    uint32_t lastSeen[kHashSize];
    std::fill(lastSeen, lastSeen + kHashSize, kNoPosition);
    const size_t lastStart = length - kMinMatch;  // last position with three bytes after it
    size_t pos = 0;
    size_t literalsFrom = 0;
    size_t misses = 0;
    while (pos <= lastStart) {
        const uint32_t here = Read3(input + pos);
        uint32_t& slot = lastSeen[HashOf(here)];
        const size_t candidate = slot;
        slot = static_cast<uint32_t>(pos);
        const bool usable =
            candidate != kNoPosition && pos - candidate <= kMaxDistance && Read3(input + candidate) == here;
        if (!usable) {
            pos += 1 + (misses++ >> kSkipShift);
            continue;
        }
        misses = 0;
        // Overlap is fine: the decoder copies byte by byte, so comparing input
        // with input a distance back is exactly what it will reproduce.
        size_t matched = kMinMatch;
        while (pos + matched < length && input[candidate + matched] == input[pos + matched]) ++matched;
        out = EmitLiterals(input + literalsFrom, pos - literalsFrom, out);
        out = EmitMatch(pos - candidate, matched, out);
        const size_t end = pos + matched;
        // Remember the positions just before the match end, so that a repeat
        // right after it is found.
        for (size_t p = end >= 2 ? end - 2 : 0; p < end && p <= lastStart; ++p)
            lastSeen[HashOf(Read3(input + p))] = static_cast<uint32_t>(p);
        pos = end;
        literalsFrom = end;
    }
    out = EmitLiterals(input + literalsFrom, length - literalsFrom, out);
    return static_cast<size_t>(out - output);
}

size_t FastLzDecompressPrefix(const uint8_t* input, size_t length, uint8_t* output, size_t capacity, size_t* used) {
    *used = 0;
    if (!input || !output || length < 2) return 0;
    if ((input[0] >> 5) != 0) return 0;  // not a level-1 block
    size_t in = 0;
    size_t out = 0;
    while (length - in >= 2 && out < capacity) {
        const uint32_t c = input[in++];  // the first byte's marker bits are 0, checked above
        if (c < 32) {
            const size_t run = c + 1;
            if (run > length - in || run > capacity - out) return 0;
            std::memcpy(output + out, input + in, run);
            in += run;
            out += run;
            continue;
        }
        size_t matchLength = c >> 5;
        if (matchLength == kLongMatchCode) {
            if (in >= length) return 0;
            matchLength = 9 + input[in++];
        } else {
            matchLength += 2;
        }
        if (in >= length) return 0;
        const size_t distance = (size_t(c & 31) << 8) + input[in++] + 1;
        if (distance > out || matchLength > capacity - out) return 0;
        const uint8_t* from = output + out - distance;
        uint8_t* to = output + out;
        if (distance >= matchLength) {
            std::memcpy(to, from, matchLength);
        } else {
            for (size_t i = 0; i < matchLength; ++i) to[i] = from[i];  // overlapping repeat
        }
        out += matchLength;
    }
    *used = in;
    return out;
}

size_t FastLzDecompress(const uint8_t* input, size_t length, uint8_t* output, size_t capacity) {
    size_t used = 0;
    const size_t produced = FastLzDecompressPrefix(input, length, output, capacity, &used);
    // A full output with another instruction to come: the block is longer than the room.
    if (length - used >= 2) return 0;
    return produced;
}

}  // namespace imgmerge
