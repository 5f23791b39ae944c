/*
 * Builds real image sets in temporary folders, keeps their file bytes in memory, and packs edit
 * lists into input bytes. FuzzSets runs MakeSet for each index; MakeSet writes a full version,
 * then an incremental one, and reads the finished files back. If one set fails, the whole list is
 * empty. EncodeFuzzInput needs no set.
 */
#include "support/ImgUserFuzzSet.h"

namespace imgmerge::fuzz {

namespace {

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
    // Unit 2 is also in version 0 and unit 41 is not, so the incremental version covers both a
    // replaced and an added unit.
    v1[0].zones = {ZoneWithUnits(ImageZone::Plain(8192, 2048, 128), {2, 41}, 50)};
    v1[1].zones = {ZoneWithUnits(ImageZone::Plain(8192, 4096, 32, 4096), {4}, 60)};
    if (Failed(set->chain->AddVersion(test::kBackupFull, v0))) return false;
    if (Failed(set->chain->AddVersion(test::kBackupIncremental, v1))) return false;
    for (const std::string& path : set->chain->Files()) {
        const std::string bytes = test::ReadWholeFile(path);
        if (bytes.empty()) return false;
        // The index here is the file number an edit names, so the order of Files() must be kept.
        set->files.emplace_back(bytes.begin(), bytes.end());
    }
    return true;
}

}  // namespace

const std::vector<FuzzSet>& FuzzSets() {
    // An empty result is kept too: a failure is not tried again in this process.
    static const std::vector<FuzzSet> sets = [] {
        std::vector<FuzzSet> made(kFuzzSetCount);
        for (uint32_t i = 0; i < kFuzzSetCount; ++i)
            if (!MakeSet(i, &made[i])) return std::vector<FuzzSet>();
        return made;
    }();
    return sets;
}

std::vector<uint8_t> EncodeFuzzInput(uint8_t flags, const std::vector<FuzzEdit>& edits) {
    std::vector<uint8_t> input{flags};
    for (const FuzzEdit& edit : edits) {
        const uint8_t length = static_cast<uint8_t>(edit.bytes.size());
        // An xor puts its mask where the length goes: file 1, offset 0x0123, mask 0x20 gives 01 03
        // 23 01 20. An overwrite can carry at most 255 bytes, as its length is one byte.
        input.insert(input.end(), {edit.file, edit.op, static_cast<uint8_t>(edit.offset),
                                   static_cast<uint8_t>(edit.offset >> 8),
                                   (edit.op & 3) == kOpXor && !edit.bytes.empty() ? edit.bytes[0] : length});
        if ((edit.op & 3) == kOpOverwrite) input.insert(input.end(), edit.bytes.begin(), edit.bytes.end());
    }
    return input;
}

}  // namespace imgmerge::fuzz
