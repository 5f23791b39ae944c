// Writes the seed corpora of lastfile_fuzz, merge_fuzz and blockhash_fuzz:
// intact inputs in every mode, and inputs with one crafted field each (CRCs
// recomputed) of the kinds a damaged set shows: a length the file cannot
// back, a data zone that names another version, version records and file
// lengths that disagree between files.  Built by hand, against a build's core
// library and the host's units:
//   c++ -std=c++20 -I. -Iinclude -Itests -Ifuzz fuzz/tools/MakeDamageSeeds.cpp fuzz/support/ImgUserFuzzSet.cpp
//       tests/support/ImageChainBuilder.cpp tests/support/ImageSetBuilder.cpp tests/support/TempFolder.cpp
//       tests/support/TailPatch.cpp tools/imgmerge/BlockHashFile.cpp BUILD/lib/static/libimgmerge_core.a
//       -lz -lcrypto -llz4 -ldeflate -lxxhash -linih -ldl -o /tmp/make-damage-seeds
//   (cd /work/main && /tmp/make-damage-seeds fuzz/corpus)
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "support/ImageChainBuilder.h"
#include "support/ImageFuzzInput.h"
#include "support/ImgUserFuzzSet.h"
#include "support/TailPatch.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/BlockHashFile.h"

using namespace imgmerge;

namespace {

using Bytes = std::vector<uint8_t>;
using Change = std::function<void(Bytes&)>;

// Replaces a file that exists already. Success needs both a full write and a clean close, as
// buffered data may fail only when it is flushed.
bool WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

Bytes ReadFile(const std::string& path) {
    const std::string bytes = test::ReadWholeFile(path);
    return Bytes(bytes.begin(), bytes.end());
}

// Overwrites in place and never grows the item: a value that would not fit wholly is dropped,
// leaving the bytes as they were. memcpy allows offsets that are not aligned for T.
template <class T>
void Put(Bytes& bytes, size_t at, T value) {
    if (at + sizeof value <= bytes.size()) std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Gives zero when the value does not lie wholly inside the bytes, so a short or empty item reads
// as 0.
template <class T>
T Get(const Bytes& bytes, size_t at) {
    T value{};
    if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The file at `path` after `change` of tail item `item` (or, with a volume, of
// that item of volume 0's volume data ext), its CRCs stored anew.
Bytes Crafted(const std::string& path, uint32_t item, const Change& change, bool volumeItem = false) {
    // The change is made to a copy beside the original, so each crafted input starts from the
    // intact file. The next call for the same path overwrites that copy.
    const std::string copy = path + ".crafted";
    if (!WriteFile(copy, ReadFile(path))) return {};
    const bool patched =
        volumeItem ? test::PatchVolumeItem(copy, 0, item, change) : test::PatchTailItem(copy, item, change);
    return patched ? ReadFile(copy) : Bytes{};
}

// The edits of merge_fuzz's layout that turn `from` into `to` (one overwrite
// per run of changed bytes, the last one storing the CRCs anew).
std::vector<fuzz::FuzzEdit> EditsBetween(uint8_t file, const Bytes& from, const Bytes& to) {
    std::vector<fuzz::FuzzEdit> edits;
    // An edit keeps its offset in 16 bits, so no edit starts at or past 64 KiB. Only the length
    // both files share is compared; bytes that one has beyond the other give no edit.
    for (size_t i = 0; i < from.size() && i < to.size() && i < 0x10000; ++i) {
        if (from[i] == to[i]) continue;
        fuzz::FuzzEdit edit{file, fuzz::kOpOverwrite, static_cast<uint16_t>(i), {}};
        while (i < from.size() && i < to.size() && from[i] != to[i] && edit.bytes.size() < 255)
            edit.bytes.push_back(to[i++]);
        edits.push_back(edit);
    }
    // The tail's CRC changed with the field: leave it out and recompute it.
    if (!edits.empty()) edits.back().op |= fuzz::kOpFixCrcs;
    return edits;
}

int written = 0;
// An empty input is how a failed step arrives here. It is skipped without a message and left out
// of the count that main prints.
void Write(const std::string& folder, const std::string& name, const Bytes& input) {
    if (!input.empty() && WriteFile(folder + "/" + name, input)) ++written;
}

void LastFileSeeds(const std::string& out) {
    for (const uint32_t compression : {0u, 3u}) {
        // Each compression setting gets its own folder and a chain of one full backup, so the two
        // sets of files never mix. A chain that cannot be built skips that setting alone.
        test::TempFolder dir;
        test::ImageChainOptions options;
        options.name = u"lf";
        options.compression = compression;
        test::CImageChainBuilder chain(dir.Path(), options);
        if (Failed(chain.AddVersion(test::kBackupFull, fuzz::MergeFuzzVersion(0)))) continue;
        const std::string last = chain.Files().back();
        const std::string prefix = out + "/lastfile";
        const std::string tag = "c" + std::to_string(compression) + "_";
        const Bytes file = ReadFile(last);
        // The choice is the input's leading argument, and its decimal value ends the name: 0x81
        // becomes c0_intact129.
        for (const uint8_t choice : {0x00, 0x02, 0x06, 0x81})
            Write(prefix, tag + "intact" + std::to_string(choice), fuzz::InputFromImageFile(file, choice));
        Bytes zoneItem;
        test::ReadTailItem(last, kItemDataZone, &zoneItem);
        // This number from the data zone picks the entry to change in the file lengths item, whose
        // entries take 8 bytes: a value of 2 would lead to byte 16.
        const uint32_t own = Get<uint32_t>(zoneItem, 24);
        // The entry claims 2^40 bytes, far more than the small file holds. The constant must be 64
        // bits wide, as shifting a plain int that far is undefined.
        Write(prefix, tag + "declared_tib",
              fuzz::InputFromImageFile(Crafted(last, kItemFileLengths,
                                               [&](Bytes& l) { Put<uint64_t>(l, 8 * size_t{own}, uint64_t{1} << 40); }),
                                       0x81));
        Write(prefix, tag + "entry_4g",
              fuzz::InputFromImageFile(Crafted(last, kItemDataEntry,
                                               [](Bytes& e) {
                                                   // Both neighbouring fields get the same 3.75 GiB
                                                   // value, so they agree with each other and only the
                                                   // file's real size contradicts them.
                                                   Put<uint32_t>(e, 8, 0xF0000000u);
                                                   Put<uint32_t>(e, 12, 0xF0000000u);
                                               }),
                                       0x81));
        Write(prefix, tag + "index_4g",
              fuzz::InputFromImageFile(Crafted(
                                           last, kItemBlockZones,
                                           [](Bytes& z) {
                                               // The value is 24 below 2^32, so adding even a small
                                               // offset to it in 32 bits would wrap. This item
                                               // belongs to volume 0, hence the true that sends
                                               // Crafted to PatchVolumeItem.
                                               Put<uint32_t>(z, 4, 0xFFFFFFE8u);
                                               Put<uint32_t>(z, 8, 0xFFFFFFE8u);
                                           },
                                           true),
                                       0x81));
        // The chain holds a single version, number 0, so 7 names one that does not exist.
        Write(prefix, tag + "zone_version",
              fuzz::InputFromImageFile(Crafted(last, kItemDataZone, [](Bytes& z) { Put<uint32_t>(z, 28, 7); }), 0x81));
        Write(prefix, tag + "records",
              fuzz::InputFromImageFile(Crafted(last, kItemVersionRecords,
                                               [](Bytes& r) { Put<uint32_t>(r, 20, 0x80000000u); }),
                                       0x87));
    }
}

void MergeSeeds(const std::string& out) {
    test::TempFolder dir;
    // The seeds carry edits by file number and offset, not the files themselves. They fit only a
    // chain laid out the same way, which is why the options and the build come from the shared
    // fuzz helpers.
    test::CImageChainBuilder chain(dir.Path(), fuzz::MergeFuzzOptions());
    if (Failed(fuzz::BuildMergeFuzzChain(chain))) return;
    const std::string prefix = out + "/merge";
    for (uint8_t range = 0; range < 6; ++range)
        Write(prefix, "intact" + std::to_string(range), fuzz::EncodeFuzzInput(range, {}));
    // Faults go into the last file of version 1, which has later versions after it, or into that
    // of version 3.
    const uint32_t before = chain.LastFileOfVersion(1), newest = chain.LastFileOfVersion(3);
    const std::string beforePath = chain.PathOfFile(before), newestPath = chain.PathOfFile(newest);
    const Bytes beforeBytes = ReadFile(beforePath), newestBytes = ReadFile(newestPath);
    // path points at one of the two strings above, and its address also selects the pristine bytes
    // in the loop below. A fault for a third file needs its own bytes there.
    struct Fault {
        const char* name;
        const std::string* path;
        uint32_t file;
        uint32_t item;
        Change change;
    };
    const Fault faults[] = {
        {"zone_version", &beforePath, before, kItemDataZone, [](Bytes& z) { Put<uint32_t>(z, 28, 2); }},
        {"earlier_record", &beforePath, before, kItemVersionRecords,
         [](Bytes& r) { Put<uint32_t>(r, 20, 0x80000000u); }},
        {"earlier_length", &beforePath, before, kItemFileLengths,
         [](Bytes& l) { Put<uint64_t>(l, 0, Get<uint64_t>(l, 0) + 1); }},
        {"newest_records", &newestPath, newest, kItemVersionRecords,
         [](Bytes& r) {
             // Records are 32 bytes apart, so this copies the fields at 16 and 20 of the first
             // record to 48 and 52, in the second. The two records then agree where they should
             // differ.
             Put<uint32_t>(r, 32 + 16, Get<uint32_t>(r, 16));
             Put<uint32_t>(r, 32 + 20, Get<uint32_t>(r, 20));
         }},
    };
    for (const Fault& f : faults) {
        const Bytes& pristine = f.path == &beforePath ? beforeBytes : newestBytes;
        // The comparison is with bytes read before any crafting, so the edits hold just this fault
        // and the checksums that changed with it.
        const auto edits = EditsBetween(static_cast<uint8_t>(f.file), pristine, Crafted(*f.path, f.item, f.change));
        for (uint8_t range : {2, 3})
            Write(prefix, std::string(f.name) + std::to_string(range), fuzz::EncodeFuzzInput(range, edits));
    }
}

void BlockHashSeeds(const std::string& out) {
    test::TempFolder dir;
    const std::string path = dir.Path() + "/.seed.hashes";
    host::CBlockHashWriter writer;
    if (!writer.Create(path)) return;
    // Twelve blocks of volume 0 are added in rising order, each hashed from a single byte equal to
    // its number, so the hashed contents differ.
    for (uint32_t block = 0; block < 12; ++block) {
        const uint8_t bytes[1] = {static_cast<uint8_t>(block)};
        writer.Add(0, block, host::HashOfBlock(bytes, 1));
    }
    host::BlockHashKey key{};
    // The file is read back only after the commit has succeeded.
    if (!writer.Commit(key, 1)) return;
    const Bytes file = ReadFile(path);
    // 12 equals the number of blocks added and 11 is one less. The names use decimal values, so
    // 0x80 | 12 gives file140.
    for (const uint8_t choice : {12, 11, 0x3F, 0x80 | 12, 0x80 | 2}) {
        // The braces make a vector holding the one byte choice; parentheses would make choice zero
        // bytes instead.
        Bytes input{choice};
        input.insert(input.end(), file.begin(), file.end());
        Write(out + "/blockhash", "file" + std::to_string(choice), input);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
        return 2;
    }
    // The folders lastfile, merge and blockhash must exist below this root, as the writes do not
    // create them.
    const std::string out = argv[1];
    LastFileSeeds(out);
    MergeSeeds(out);
    BlockHashSeeds(out);
    // The three parts do not depend on each other, and the exit code is 0 even if one wrote
    // nothing, so this count is what shows a shortfall.
    std::printf("%d seeds written under %s\n", written, out.c_str());
    return 0;
}
