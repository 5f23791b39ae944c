// The folder a recovery_fuzz input stands for: an image set's files after an
// interrupted merge and its recovery folder (track log index, data stream,
// split index, transaction files).
//
// Layout: u32 piece size of the data stream, then sections
//   u8 kind, u32 length, length bytes
// repeated to the end (a section cut short by the end keeps what is there;
// a later section of the same kind replaces an earlier one).  Kinds are taken
// modulo kSectionCount.
//
// Records name files by absolute path.  Seeds are written with kSeedRoot as
// the set's folder; the target works in a folder whose path has the same
// length and puts its path in place of kSeedRoot everywhere in the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace imgmerge::fuzz::recovery {

// 19 characters, as "/dev/shm/imf-XXXXXX" made by mkdtemp.
inline constexpr char kSeedRoot[] = "/dev/shm/imf-SEEDxx";
inline constexpr size_t kRootChars = sizeof(kSeedRoot) - 1;
static_assert(kRootChars == 19);

struct SectionName {
    const char* path;  // below the set's folder
    bool logFile;      // in the recovery folder
};

// Log files first, then the set's files.
inline constexpr SectionName kSections[] = {
    {"VORecovery/TrackLog.itm", true},
    {"VORecovery/VO.Track", true},
    {"VORecovery/VO00000000.Track", true},
    {"VORecovery/VO00000001.Track", true},
    {"VORecovery/VO00000002.Track", true},
    {"VORecovery/TrackLog.trs", true},
    {"VORecovery/TrackLog.bak", true},
    {"a.kzi", false},
    {"b.kzi", false},
    {"c.kzi", false},
    {"a.T", false},
    {"b.T", false},
    {"new_0.kzi", false},
    {"new_1.kzi", false},
};
inline constexpr size_t kSectionCount = sizeof(kSections) / sizeof(kSections[0]);

// Largest input the target takes.
inline constexpr size_t kMaxInput = 1 << 20;

struct Input {
    uint32_t pieceSize = 0;
    bool present[kSectionCount] = {};
    std::vector<uint8_t> bytes[kSectionCount];
};

inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline Input Decode(const uint8_t* data, size_t size) {
    Input in;
    if (size < 4) return in;
    in.pieceSize = Le32(data);
    size_t at = 4;
    while (at < size) {
        const size_t kind = data[at++] % kSectionCount;
        uint32_t length = 0;
        if (size - at >= 4) {
            length = Le32(data + at);
            at += 4;
        } else {
            at = size;
        }
        const size_t take = length < size - at ? length : size - at;
        in.present[kind] = true;
        in.bytes[kind].assign(data + at, data + at + take);
        at += take;
    }
    return in;
}

inline std::vector<uint8_t> Encode(const Input& in) {
    std::vector<uint8_t> out(4);
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(in.pieceSize >> (8 * i));
    for (size_t k = 0; k < kSectionCount; ++k) {
        if (!in.present[k]) continue;
        const uint32_t n = static_cast<uint32_t>(in.bytes[k].size());
        out.push_back(static_cast<uint8_t>(k));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
        out.insert(out.end(), in.bytes[k].begin(), in.bytes[k].end());
    }
    return out;
}

// Replaces every UTF-16LE occurrence of `from` by `to` (both kRootChars long).
inline void ReplaceRoot(std::vector<uint8_t>* bytes, const std::string& from, const std::string& to) {
    if (from.size() != to.size() || from.empty()) return;
    std::vector<uint8_t> a(from.size() * 2), b(to.size() * 2);
    for (size_t i = 0; i < from.size(); ++i) {
        a[2 * i] = static_cast<uint8_t>(from[i]);
        b[2 * i] = static_cast<uint8_t>(to[i]);
    }
    if (bytes->size() < a.size()) return;
    for (size_t i = 0; i + a.size() <= bytes->size(); ++i)
        if (std::memcmp(bytes->data() + i, a.data(), a.size()) == 0) std::memcpy(bytes->data() + i, b.data(), b.size());
}

}  // namespace imgmerge::fuzz::recovery
