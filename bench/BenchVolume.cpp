/*
 * Builds the content of a benchmark volume in memory from a seed and describes it as one block
 * zone. The constructor allocates, generates the runs and only then computes the block CRCs, which
 * must cover the finished bytes. A single generator both picks the runs and fills them, so drawing
 * one number more or less anywhere changes the content after it. When the allocation fails, the
 * size becomes 0 and nothing is generated, so callers check Size() before using the data.
 */
#include "bench/BenchVolume.h"

#include <algorithm>
#include <cstring>

#include "imagelib/format/VoCrc32.h"

namespace imgmerge::bench {

namespace {

// xorshift64*: fast, and the same sequence on every machine.
class CRandom {
public:
    // A zero state would stay zero through every shift and xor, so a zero seed is replaced.
    explicit CRandom(uint64_t seed) : m_state(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t Next() {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    // Takes the high half of the output, whose bits are better mixed than the lowest ones. The
    // bound must not be 0; results run from 0 to bound - 1.
    uint32_t Below(uint32_t bound) { return static_cast<uint32_t>((Next() >> 32) % bound); }

private:
    uint64_t m_state;
};

// Words of the log files, documents and source text a disk holds, so that
// the compressors find what they find on real volumes: repeated words, but
// in an order that no short window predicts.
constexpr const char* kWords[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "is",
    "that",
    "for",
    "it",
    "as",
    "was",
    "with",
    "be",
    "by",
    "on",
    "not",
    "he",
    "this",
    "are",
    "or",
    "his",
    "from",
    "at",
    "which",
    "but",
    "have",
    "an",
    "had",
    "they",
    "you",
    "were",
    "their",
    "one",
    "all",
    "we",
    "can",
    "her",
    "has",
    "there",
    "been",
    "if",
    "more",
    "when",
    "will",
    "would",
    "who",
    "so",
    "no",
    "volume",
    "backup",
    "version",
    "block",
    "sector",
    "image",
    "file",
    "error",
    "warning",
    "info",
    "debug",
    "return",
    "const",
    "struct",
    "uint32_t",
    "buffer",
    "length",
    "offset",
    "2026-01-17",
    "12:04:55.218",
    "INFO",
    "WARN",
    "{",
    "}",
    "();",
    "=",
    "==",
    "0x00000000",
    "/var/log/syslog",
    "C:\\Windows\\System32",
    "<div",
    "class=\"row\">",
};
constexpr uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

void FillText(uint8_t* out, uint64_t length, CRandom& random) {
    uint64_t at = 0;
    uint32_t column = 0;
    while (at < length) {
        const char* word = kWords[random.Below(kWordCount)];
        const size_t wordLength = std::strlen(word);
        // The last word is cut to fit: with 3 bytes left, "volume" is written as "vol".
        const size_t take = static_cast<size_t>(std::min<uint64_t>(wordLength, length - at));
        std::memcpy(out + at, word, take);
        at += take;
        column += static_cast<uint32_t>(take);
        if (at < length) {
            // The limit is drawn anew after each word, so line lengths vary: at column 75 a draw
            // of 0 to 14 ends the line, half the cases, and from 90 on every draw does. The column
            // leaves out the spaces.
            const bool endOfLine = column > 60 + random.Below(30);
            out[at++] = endOfLine ? '\n' : ' ';
            if (endOfLine) column = 0;
        }
    }
}

void FillRandom(uint8_t* out, uint64_t length, CRandom& random) {
    uint64_t at = 0;
    for (; at + 8 <= length; at += 8) {
        const uint64_t value = random.Next();
        std::memcpy(out + at, &value, 8);
    }
    for (; at < length; ++at) out[at] = static_cast<uint8_t>(random.Next());
}

}  // namespace

CBenchVolume::CBenchVolume(uint64_t mebibytes, uint64_t seed) : m_size(mebibytes << 20) {
    // aligned_alloc wants a size that is a multiple of the alignment, which whole MiB are.
    m_data.reset(m_size ? static_cast<uint8_t*>(std::aligned_alloc(4096, m_size)) : nullptr);
    if (!m_data) {
        m_size = 0;
        return;
    }
    std::memset(m_header, 0xFF, sizeof(m_header));
    Generate(seed);
    m_crcs.resize(BlockCount());
    for (uint32_t b = 0; b < BlockCount(); ++b) m_crcs[b] = VoCrc32(Block(b), kBlockSize);
}

void CBenchVolume::Generate(uint64_t seed) {
    CRandom random(seed);
    uint64_t at = 0;
    while (at < m_size) {
        // Runs of 16 KiB to 1 MiB, as files and free space lie on a volume:
        // a quarter zeros, 45 % text, 30 % incompressible (media, archives).
        const uint64_t runLength = std::min<uint64_t>((1 + random.Below(64)) * 16 * 1024, m_size - at);
        // The percentages choose runs, not bytes, and runs differ in length, so the byte counters
        // keep the real shares.
        const uint32_t kind = random.Below(100);
        uint8_t* out = m_data.get() + at;
        if (kind < 25) {
            std::memset(out, 0, runLength);
            m_zeroBytes += runLength;
        } else if (kind < 70) {
            FillText(out, runLength, random);
            m_textBytes += runLength;
        } else {
            FillRandom(out, runLength, random);
            m_randomBytes += runLength;
        }
        at += runLength;
    }
}

VoBlockZoneInfo CBenchVolume::ZoneInfo() const {
    VoBlockZoneInfo info{};
    info.blockSize = kBlockSize;
    info.unitSize = kUnitSize;
    info.headerSize = kHeaderSize;
    info.sectorSize = kSectorSize;
    info.firstSector = 0;
    // Inclusive: 1 MiB holds 2048 sectors, so the last is 2047. The volume must not be empty, or
    // the unsigned subtraction wraps.
    info.lastSector = m_size / kSectorSize - 1;
    return info;
}

}  // namespace imgmerge::bench
