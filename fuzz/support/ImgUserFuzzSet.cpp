/*
 * Builds image sets in temporary folders and turns fuzz input bytes into damaged copies of them.
 * FuzzSets makes its sets once and hands out the same pristine bytes on each call; EditedFiles
 * copies them before it applies an input's edits, so one input cannot affect the next.
 * EncodeFuzzInput writes the layout EditedFiles reads, so the two must change together. The merge
 * and leftover chains go into a builder the caller supplies, both with volumes from
 * MergeFuzzVersion.
 */
#include "support/ImgUserFuzzSet.h"

#include <algorithm>

#include "support/TailPatch.h"

namespace imgmerge::fuzz {

namespace {

// Stops at the first step that fails and leaves `set` half filled; FuzzSets then drops the whole
// list, so a caller sees kFuzzSetCount sets or none.
bool MakeSet(uint32_t index, FuzzSet* set) {
    static const uint32_t kCompression[kFuzzSetCount] = {0, 3, 5, 1};
    static const char16_t* const kPassword[kFuzzSetCount] = {u"", u"fuzz-pw", u"", u"another password"};
    set->folder = std::make_unique<test::TempFolder>();
    if (set->folder->Path().empty()) return false;
    test::ImageChainOptions options;
    options.name = u"fz";
    options.compression = kCompression[index];
    options.password = kPassword[index];
    options.fileSizeLimit = 12 * 1024;
    set->chain = std::make_unique<test::CImageChainBuilder>(set->folder->Path(), options);

    using test::ImageZone;
    using test::ZoneWithUnits;
    std::vector<test::ImageVolume> v0(2);
    v0[0].zones = {ZoneWithUnits(ImageZone::Plain(8192, 2048, 128), {0, 1, 2, 5, 9, 20, 33, 40, 63}, 1),
                   ZoneWithUnits(ImageZone::Plain(4096, 4096, 32, 512, 256), {1}, 2)};
    v0[1].zones = {ZoneWithUnits(ImageZone::Plain(8192, 4096, 32, 4096), {0, 3, 7}, 3)};
    std::vector<test::ImageVolume> v1(2);
    v1[0].zones = {ZoneWithUnits(ImageZone::Plain(8192, 2048, 128), {2, 41}, 50)};
    v1[1].zones = {ZoneWithUnits(ImageZone::Plain(8192, 4096, 32, 4096), {4}, 60)};
    if (Failed(set->chain->AddVersion(test::kBackupFull, v0))) return false;
    if (Failed(set->chain->AddVersion(test::kBackupIncremental, v1))) return false;
    for (const std::string& path : set->chain->Files()) {
        // The order of Files() becomes the file number that an edit's first byte picks. An empty
        // file counts as a failed read.
        const std::string bytes = test::ReadWholeFile(path);
        if (bytes.empty()) return false;
        set->files.emplace_back(bytes.begin(), bytes.end());
    }
    return true;
}

}  // namespace

const std::vector<FuzzSet>& FuzzSets() {
    static const std::vector<FuzzSet> sets = [] {
        std::vector<FuzzSet> made(kFuzzSetCount);
        for (uint32_t i = 0; i < kFuzzSetCount; ++i)
            if (!MakeSet(i, &made[i])) return std::vector<FuzzSet>();
        return made;
    }();
    return sets;
}

test::ImageChainOptions MergeFuzzOptions() {
    test::ImageChainOptions options;
    options.name = u"mz";
    options.fileSizeLimit = 12 * 1024;
    return options;
}

std::vector<test::ImageVolume> MergeFuzzVersion(uint32_t version) {
    std::vector<test::ImageVolume> volumes(1);
    const test::ImageZone zone = test::ImageZone::Plain(8192, 2048, 96);
    const auto seed = static_cast<uint8_t>(10 + version);
    // Version 1 gets units 3 and 6, version 2 gets 6 and 11, version 3 gets 9 and 16. Version 0
    // ignores both values and takes its fixed list.
    const uint64_t a = uint64_t{version} * 3, b = uint64_t{version} * 5 + 1;
    volumes[0].zones = {version == 0 ? test::ZoneWithUnits(zone, {0, 1, 2, 5, 9, 13, 20, 23}, seed)
                                     : test::ZoneWithUnits(zone, {a, b}, seed)};
    return volumes;
}

Result BuildMergeFuzzChain(test::CImageChainBuilder& chain) {
    Result r = RC_OK;
    for (uint32_t v = 0; v < kMergeFuzzVersions && Succeeded(r); ++v)
        r = chain.AddVersion(v == 0 ? test::kBackupFull : test::kBackupIncremental, MergeFuzzVersion(v));
    return r;
}

Result BuildLeftoverFuzzChain(test::CImageChainBuilder& chain) {
    Result r = RC_OK;
    // The newest version writes as many blocks as the first: two files again.
    const uint32_t contents[kLeftoverFuzzVersions] = {0, 1, 0};
    // The third pass asks for version 0's volumes, so it adds the same units with seed 10 again,
    // but as an incremental.
    for (uint32_t v = 0; v < kLeftoverFuzzVersions && Succeeded(r); ++v)
        r = chain.AddVersion(v == 0 ? test::kBackupFull : test::kBackupIncremental, MergeFuzzVersion(contents[v]));
    return r;
}

EditedSet EditedFiles(const std::vector<std::vector<uint8_t>>& pristine, const uint8_t* data, size_t size, size_t from,
                      bool* edited) {
    EditedSet files(pristine.begin(), pristine.end());
    *edited = false;
    size_t at = from;
    // The modulo below needs a non-empty set, and an edit needs its five fixed bytes: with four
    // left the loop ends and they are ignored.
    while (!files.empty() && at + 5 <= size) {
        const uint32_t file = data[at] % files.size();
        const uint8_t op = data[at + 1];
        const uint32_t offset = data[at + 2] | (uint32_t{data[at + 3]} << 8);
        const uint8_t length = data[at + 4];
        at += 5;
        *edited = true;
        auto& bytes = files[file];
        if (!bytes) continue;
        const size_t fileSize = bytes->size();
        // Brings any offset into the file: in 100 bytes, offset 103 becomes 3, or 96 with
        // kOpFromEnd. An empty file keeps 0.
        size_t position = fileSize ? offset % fileSize : 0;
        if ((op & kOpFromEnd) && fileSize) position = fileSize - 1 - position;
        switch (op & 3) {
        case kOpOverwrite: {
            // The payload may run past the end of the file. At position 95 of 100, ten bytes write
            // only five, yet `at` moves by all ten so that the next edit starts after them.
            const size_t count = std::min<size_t>(length, size - at);
            for (size_t i = 0; i < count && position + i < fileSize; ++i) (*bytes)[position + i] = data[at + i];
            at += count;
            break;
        }
        // The position is below the old size, so a cut shortens any non-empty file; at 0 the file
        // stays present but empty, unlike a drop.
        case kOpCut: bytes->resize(position); break;
        case kOpDrop: bytes.reset(); break;
        default:
            if (fileSize) (*bytes)[position] ^= length ? length : 0xFF;
            break;
        }
        if ((op & kOpFixCrcs) && bytes) test::RecomputeImageCrcs(*bytes);
    }
    return files;
}

std::vector<uint8_t> EncodeFuzzInput(uint8_t flags, const std::vector<FuzzEdit>& edits) {
    std::vector<uint8_t> input{flags};
    for (const FuzzEdit& edit : edits) {
        const uint8_t length = static_cast<uint8_t>(edit.bytes.size());
        input.insert(input.end(),
                     {edit.file, edit.op, static_cast<uint8_t>(edit.offset), static_cast<uint8_t>(edit.offset >> 8),
                      (edit.op & 3) == kOpXor && !edit.bytes.empty() ? edit.bytes[0] : length});
        if ((edit.op & 3) == kOpOverwrite) input.insert(input.end(), edit.bytes.begin(), edit.bytes.end());
    }
    return input;
}

}  // namespace imgmerge::fuzz
