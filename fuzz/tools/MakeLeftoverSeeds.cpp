// Writes the seed corpus of leftover_fuzz: the folders a backup killed at
// each of its moments leaves (before its first file, between two files, after
// its last file before its record went), a newest version whose last file is
// cut with no record, records that are torn, stale or name complete
// versions, files renamed or copied under the set's names, and links to a
// file outside.  Built by hand, against a build's core library and the
// host's units:
//   c++ -std=c++20 -I. -Iinclude -Itests -Ifuzz fuzz/tools/MakeLeftoverSeeds.cpp fuzz/support/ImgUserFuzzSet.cpp
//       tests/support/ImageChainBuilder.cpp tests/support/ImageSetBuilder.cpp tests/support/TempFolder.cpp
//       tests/support/TailPatch.cpp BUILD/lib/static/libimgmerge_core.a
//       -lz -lcrypto -llz4 -ldeflate -lxxhash -linih -ldl -o /tmp/make-leftover-seeds
//   (cd /work/main && /tmp/make-leftover-seeds fuzz/corpus/leftover)
#include <cstdio>
#include <string>
#include <vector>

#include "support/ImageChainBuilder.h"
#include "support/ImgUserFuzzSet.h"
#include "support/TempFolder.h"

using namespace imgmerge;

namespace {

using Bytes = std::vector<uint8_t>;

enum Clean : uint8_t { kEntry = 0, kRecover = 1, kBoth = 2 };
enum Record : uint8_t { kNone = 0, kWriter = 1 << 2, kSlots = 2 << 2, kRaw = 3 << 2 };
enum Step : uint8_t {
    kRename = 0,
    kRenameAway = 1,
    kCopy = 2,
    kCutCopy = 3,
    kLink = 4,
    kHardLink = 5,
    kFolder = 6,
    kLinkRecord = 7
};

struct Seed {
    const char* name;
    uint8_t flags;
    std::vector<std::vector<int>> steps;  // kind, file, argument
    std::vector<int> record;              // its bytes, each taken modulo 256
    std::vector<fuzz::FuzzEdit> edits;
};

Bytes Encode(const Seed& seed) {
    Bytes input{seed.flags, static_cast<uint8_t>(seed.steps.size())};
    for (const auto& step : seed.steps)
        for (const int byte : step) input.push_back(static_cast<uint8_t>(byte));
    for (const int byte : seed.record) input.push_back(static_cast<uint8_t>(byte));
    const Bytes edits = fuzz::EncodeFuzzInput(0, seed.edits);
    input.insert(input.end(), edits.begin() + 1, edits.end());
    return input;
}

// Two record slots (sequence, version, first, last, reserved) for kSlots.
std::vector<int> Slots(uint32_t version, uint32_t first, uint32_t last, uint32_t olderLast) {
    std::vector<int> bytes;
    for (const uint32_t word : {1u, version, first, olderLast, 0u, 2u, version, first, last, 0u})
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<int>((word >> shift) & 0xFF));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    test::TempFolder dir;
    test::CImageChainBuilder chain(dir.Path(), fuzz::MergeFuzzOptions());
    if (Failed(fuzz::BuildLeftoverFuzzChain(chain))) return 1;
    const auto first = [&](uint32_t v) { return static_cast<int>(chain.FirstFileOfVersion(v)); };
    const auto last = [&](uint32_t v) { return static_cast<int>(chain.LastFileOfVersion(v)); };
    const int newest = fuzz::kLeftoverFuzzVersions - 1, next = last(newest) + 1;
    // Cut the newest version's last file at its first 4 KiB.
    const auto lastFile = static_cast<uint8_t>(last(newest));
    const fuzz::FuzzEdit cutLast{lastFile, fuzz::kOpCut, 4096, {}};
    const fuzz::FuzzEdit dropLast{lastFile, fuzz::kOpDrop, 0, {}};
    const Seed seeds[] = {
        {"intact", kEntry, {}, {}, {}},
        {"intact_recover", kRecover, {}, {}, {}},
        {"before_first_file", kBoth | kWriter, {}, {newest + 1, next, 0xFF}, {}},
        {"first_file_cut", kEntry | kWriter, {{kCutCopy, last(newest), 3}}, {newest + 1, next, next}, {}},
        {"between_files", kRecover | kWriter, {{kCopy, first(newest), next}}, {newest + 1, next, next}, {}},
        {"after_last_file", kEntry | kWriter, {}, {newest, first(newest), last(newest)}, {}},
        {"after_last_file_recover", kRecover | kWriter, {}, {newest, first(newest), last(newest)}, {}},
        {"newest_last_cut_no_record", kBoth, {}, {}, {cutLast}},
        {"newest_last_lost_no_record", kRecover, {}, {}, {dropLast}},
        {"stale_record_of_earlier", kEntry | kWriter, {}, {1, first(1), last(1)}, {}},
        {"record_over_everything", kRecover | kWriter, {}, {newest, 0, 0xFE}, {}},
        {"record_torn_slot", kEntry | kSlots, {{kCopy, 0, next}}, Slots(newest + 1, next, next, next + 5), {}},
        {"record_damaged",
         kRecover | kRaw,
         {{kCutCopy, 1, next}},
         {12, 'I', 'M', 'B', 'I', 1, 0, 0, 0, 9, 9, 9, 9},
         {}},
        {"renamed_newest", kEntry | kWriter, {{kRename, last(newest), next}}, {newest, first(newest), next}, {}},
        {"renamed_away", kRecover | kWriter, {{kRenameAway, last(1), 0}}, {1, first(1), last(1)}, {}},
        {"link_named_like_set", kBoth | kWriter, {{kLink, 0, next}}, {newest + 1, next, next}, {}},
        {"hard_link_named_like_set", kRecover | kWriter, {{kHardLink, 0, next}}, {newest + 1, next, next}, {}},
        {"folder_named_like_set", kEntry | kWriter, {{kFolder, 0, next}}, {newest + 1, next, next}, {}},
        {"record_is_a_link", kRecover, {{kLinkRecord, 0, 0}, {kCopy, 0, next}}, {}, {}},
        {"zone_edited_past_newest",
         kEntry | kWriter,
         {},
         {newest + 1, next, next + 4},
         {{static_cast<uint8_t>(first(1)), fuzz::kOpXor | fuzz::kOpFixCrcs, 0, {0}}}},
    };
    int written = 0;
    for (const Seed& seed : seeds) {
        const Bytes input = Encode(seed);
        const std::string path = std::string(argv[1]) + "/" + seed.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) continue;
        written += std::fwrite(input.data(), 1, input.size(), f) == input.size();
        std::fclose(f);
    }
    std::printf("%d seeds written under %s\n", written, argv[1]);
    return 0;
}
