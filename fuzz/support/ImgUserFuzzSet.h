// The small image sets imguser_fuzz damages, and the layout of its inputs.
//
// Four sets are made once per process by the image maker, each a full and an
// incremental version of two volumes cut into several files: stored, LZ4 with
// a password, zlib, and FastLZ with a password.  An input is
//
//   byte 0    bits 0-1 the set, bit 2 files only on request (the user gets
//             the last file and asks the host for the others), bit 3 also show
//             version 0, bit 4 check the image, bit 5 the image-set
//             information reader too
//   then      edits: file u8 (modulo the file count), op u8, offset u16 LE,
//             length u8, and for an overwrite `length` bytes.  Op bits 0-1:
//             0 overwrite, 1 cut the file at the offset, 2 drop the file,
//             3 xor the byte at the offset with the length (0: 0xFF); bit 2
//             counts the offset from the end of the file; bit 3 stores the
//             file's CRCs anew after the edit.
//
// An input without edits reads the set back unchanged, and the target
// aborts when anything it reads differs from what the set holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ImageChainBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge::fuzz {

constexpr uint32_t kFuzzSetCount = 4;

struct FuzzSet {
    std::unique_ptr<test::TempFolder> folder;
    std::unique_ptr<test::CImageChainBuilder> chain;
    std::vector<std::vector<uint8_t>> files;  // bytes by file number
};

// The sets, made on first use; empty when they could not be made.
const std::vector<FuzzSet>& FuzzSets();

enum FuzzFlags : uint8_t {
    kFuzzOnRequest = 0x04,
    kFuzzShowVersion0 = 0x08,
    kFuzzCheckImage = 0x10,
    kFuzzImageInfo = 0x20,
};
// kOpFixCrcs: the edited file then gets the right CRCs again (head, tail, data
// entry), so that crafted field values get past the checksums to the checks
// behind them.
enum FuzzOp : uint8_t { kOpOverwrite = 0, kOpCut = 1, kOpDrop = 2, kOpXor = 3, kOpFromEnd = 4, kOpFixCrcs = 8 };

struct FuzzEdit {
    uint8_t file = 0;
    uint8_t op = 0;
    uint16_t offset = 0;
    std::vector<uint8_t> bytes;  // overwrite: the bytes; xor: one byte
};

using EditedSet = std::vector<std::optional<std::vector<uint8_t>>>;  // a dropped file has no value

// The files after the edits of an input that begin at byte `from`; `edited`
// tells whether there were any.
EditedSet EditedFiles(const std::vector<std::vector<uint8_t>>& pristine, const uint8_t* data, size_t size, size_t from,
                      bool* edited);

// The chain merge_fuzz merges: four versions of one volume (a full, then
// incrementals) cut into files of at most 12 KiB, stored as they are.
constexpr uint32_t kMergeFuzzVersions = 4;
test::ImageChainOptions MergeFuzzOptions();
std::vector<test::ImageVolume> MergeFuzzVersion(uint32_t version);
Result BuildMergeFuzzChain(test::CImageChainBuilder& chain);

// The set leftover_fuzz lays out: three versions of merge_fuzz's volume in
// its files, the first and the newest of two files each.
constexpr uint32_t kLeftoverFuzzVersions = 3;
Result BuildLeftoverFuzzChain(test::CImageChainBuilder& chain);

// An input of the layout above.
std::vector<uint8_t> EncodeFuzzInput(uint8_t flags, const std::vector<FuzzEdit>& edits);

}  // namespace imgmerge::fuzz
