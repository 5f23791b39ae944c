/*
 * Builds a small blob of two items, reads it back, and then damages it in chosen ways to see what
 * the parser refuses. Add fills a set that owns its payloads, BuildBlob turns the set into a
 * header, a table and the payloads, and ParseBlob fills a set that does not own them and points
 * back into the blob. The blob must therefore outlive a set parsed from it. A set needs one Init
 * before it can be changed, and that Init decides who owns the bytes. Where a blob is edited to
 * reach a check other than the CRC, FixBlobCrc has to run after the edit.
 */
#include "imagelib/format/VoItemSet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>
#include <zlib.h>

#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoImgFormat.h"
#include "support/TestImage.h"

namespace imgmerge {
namespace {

using test::FixBlobCrc;
using test::Pattern;

// The fixture blob is 68 bytes: header 0 to 43, table 44 to 59, payloads 60 to 67. The lengths 5
// and 3 are odd, so padding between payloads would show. EXPECT is used because the ASSERT macros
// return without a value and do not compile in a function that returns one.
std::vector<uint8_t> TwoItemBlob() {
    CVoItemSet set;
    EXPECT_EQ(set.Init(true), RC_OK);
    const std::vector<uint8_t> a = Pattern(5, 1), b = Pattern(3, 9);
    EXPECT_EQ(set.Add(0x200001, a.data(), 5), RC_OK);
    EXPECT_EQ(set.Add(0x600015, b.data(), 3), RC_OK);
    std::vector<uint8_t> blob;
    EXPECT_EQ(ResultCode(CVoItemSet::BuildBlob(kMagicImageHead, kImageFormatVersion, set, blob)), RC_OK);
    return blob;
}

TEST(VoItemSet, OwningSetCopiesPayloadsAndKeepsInsertionOrder) {
    CVoItemSet set;
    ASSERT_EQ(set.Init(true), RC_OK);
    std::vector<uint8_t> payload = Pattern(4, 7);
    ASSERT_EQ(set.Add(30, payload.data(), 4), RC_OK);
    ASSERT_EQ(set.Add(10, payload.data(), 2), RC_OK);
    payload[0] = 0xEE;  // the set holds its own copy

    // Two items of 4 and 2 bytes give 6 payload bytes, and each table entry takes 8, so 16.
    EXPECT_EQ(set.Count(), 2u);
    EXPECT_EQ(set.TotalLength(), 6u);
    EXPECT_EQ(set.TableLength(), 16u);
    // 30 was added before 10 and stays in front, so the set does not sort by identifier.
    EXPECT_EQ(set.GetAt(0).identifier, 30u);
    EXPECT_EQ(set.GetAt(1).identifier, 10u);
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    ASSERT_TRUE(set.Find(30, &length, &data));
    EXPECT_EQ(length, 4u);
    // Still the 7 from before payload[0] became 0xEE; a set that kept the caller's pointer would
    // show 0xEE here.
    EXPECT_EQ(data[0], 7);
    EXPECT_NE(data, payload.data());
    EXPECT_FALSE(set.Find(20, &length, &data));
    // Index 2 is one past the last item. The answer is a zeroed item, not an error, so a caller
    // has to compare the index with Count.
    const VoItem outside = set.GetAt(2);
    EXPECT_EQ(outside.identifier, 0u);
    EXPECT_EQ(outside.length, 0u);
    EXPECT_EQ(outside.payload, nullptr);

    ASSERT_EQ(set.Clear(), RC_OK);
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_EQ(set.TotalLength(), 0u);
    EXPECT_FALSE(set.Find(30, nullptr, nullptr));
}

TEST(VoItemSet, NonOwningSetPointsAtTheCallersBytes) {
    CVoItemSet set;
    ASSERT_EQ(set.Init(false), RC_OK);
    const std::vector<uint8_t> payload = Pattern(8);
    ASSERT_EQ(set.Add(1, payload.data(), 8), RC_OK);
    // The address itself is compared, not the bytes: without ownership the caller must keep the
    // payload alive as long as the set uses it.
    EXPECT_EQ(set.GetAt(0).payload, payload.data());
}

TEST(VoItemSet, StateAndArgumentRefusals) {
    const uint8_t byte = 1;
    CVoItemSet unused;
    // Before Init the changing calls fail, while the queries below answer as for an empty set.
    EXPECT_EQ(ResultCode(unused.Add(1, &byte, 1)), RC_FAILED);
    EXPECT_EQ(ResultCode(unused.Clear()), RC_FAILED);
    EXPECT_FALSE(unused.Find(1, nullptr, nullptr));
    EXPECT_EQ(unused.Count(), 0u);
    EXPECT_EQ(unused.TableLength(), 0u);

    CVoItemSet set;
    ASSERT_EQ(set.Init(true), RC_OK);
    // A second Init fails even with the same argument.
    EXPECT_EQ(ResultCode(set.Init(true)), RC_FAILED);
    EXPECT_EQ(ResultCode(set.Add(1, nullptr, 1)), RC_FAILED);
    EXPECT_EQ(ResultCode(set.Add(1, &byte, 0)), RC_FAILED);
    ASSERT_EQ(set.Add(1, &byte, 1), RC_OK);
    EXPECT_EQ(ResultCode(set.Add(1, &byte, 1)), RC_FAILED) << "identifiers are unique";
    EXPECT_EQ(set.Count(), 1u);

    // The table's room is given in entries and the payloads' in bytes, and both must match the
    // set: one entry, one byte. The arrays really have room for two, so the refusals come from the
    // mismatch and not from a buffer that is too small.
    uint8_t table[16], payloads[2];
    EXPECT_EQ(ResultCode(set.Serialize(table, 2, payloads, 1)), RC_FAILED);
    EXPECT_EQ(ResultCode(set.Serialize(table, 1, payloads, 2)), RC_FAILED);
    EXPECT_EQ(set.Serialize(table, 1, payloads, 1), RC_OK);

    std::vector<uint8_t> blob;
    // A set that is ready but holds nothing cannot become a blob, and the output vector stays
    // empty.
    CVoItemSet empty;
    ASSERT_EQ(empty.Init(true), RC_OK);
    EXPECT_EQ(ResultCode(CVoItemSet::BuildBlob(kMagicImageHead, kImageFormatVersion, empty, blob)), RC_FAILED);
    EXPECT_TRUE(blob.empty());
}

TEST(VoItemSet, BlobLayout) {
    const std::vector<uint8_t> blob = TwoItemBlob();
    // 44 bytes of header, two table entries of 8 bytes, and 5 + 3 payload bytes make 68.
    ASSERT_EQ(blob.size(), 44u + 16u + 8u);
    const uint8_t* p = blob.data();
    EXPECT_EQ(std::memcmp(p, "IMGF", 4), 0);
    EXPECT_EQ(LoadLe32(p + 4), blob.size());
    EXPECT_EQ(LoadLe32(p + 8), 0x00020000u);
    EXPECT_EQ(LoadLe32(p + 16), 2u);   // count
    EXPECT_EQ(LoadLe32(p + 20), 16u);  // table length
    EXPECT_EQ(LoadLe64(p + 24), 44u);  // table offset
    EXPECT_EQ(LoadLe32(p + 32), 8u);   // payload length
    EXPECT_EQ(LoadLe64(p + 36), 60u);  // payload offset
    // An entry is an identifier and a length, with no offset. The second payload's place follows
    // from the first length: 60 + 5 = 65.
    EXPECT_EQ(LoadLe32(p + 44), 0x200001u);
    EXPECT_EQ(LoadLe32(p + 48), 5u);
    EXPECT_EQ(LoadLe32(p + 52), 0x600015u);
    EXPECT_EQ(LoadLe32(p + 56), 3u);
    EXPECT_EQ(std::vector<uint8_t>(p + 60, p + 65), Pattern(5, 1));
    EXPECT_EQ(std::vector<uint8_t>(p + 65, p + 68), Pattern(3, 9));
    // The CRC is zlib's crc32 from 0 over the blob with the field zeroed.
    std::vector<uint8_t> zeroed = blob;
    // The four CRC bytes at 12 count as zero, since a CRC cannot cover its own value.
    std::memset(zeroed.data() + 12, 0, 4);
    EXPECT_EQ(LoadLe32(p + 12), crc32(0, zeroed.data(), static_cast<uInt>(zeroed.size())));
}

TEST(VoItemSet, ParsedBlobPointsIntoTheBlobInTableOrder) {
    const std::vector<uint8_t> blob = TwoItemBlob();
    CVoItemSet set;
    ASSERT_EQ(set.Init(false), RC_OK);
    VoBlobHeader header{};
    ASSERT_EQ(CVoItemSet::ParseBlob(blob.data(), static_cast<uint32_t>(blob.size()), set, &header), RC_OK);
    EXPECT_EQ(header.magic, kMagicImageHead);
    EXPECT_EQ(header.size, blob.size());
    EXPECT_EQ(header.version, kImageFormatVersion);
    EXPECT_EQ(header.crc, LoadLe32(blob.data() + 12));
    ASSERT_EQ(set.Count(), 2u);
    EXPECT_EQ(set.GetAt(0).identifier, 0x200001u);
    EXPECT_EQ(set.GetAt(0).payload, blob.data() + 60);
    EXPECT_EQ(set.GetAt(1).identifier, 0x600015u);
    // The second payload starts where the first ends, 60 + 5, with no bytes copied out of the
    // blob.
    EXPECT_EQ(set.GetAt(1).payload, blob.data() + 65);
    EXPECT_EQ(set.TotalLength(), 8u);
}

TEST(VoItemSet, EveryFlippedByteOfABlobIsRefused) {
    const std::vector<uint8_t> blob = TwoItemBlob();
    for (size_t i = 0; i < blob.size(); ++i) {
        std::vector<uint8_t> damaged = blob;
        // One bit changes per round. CRC-32 detects every single-bit error, and a flip inside the
        // CRC field changes the stored value while the computed one stays.
        damaged[i] ^= 0x01;
        CVoItemSet set;
        ASSERT_EQ(set.Init(false), RC_OK);
        EXPECT_EQ(ResultCode(
                      CVoItemSet::ParseBlob(damaged.data(), static_cast<uint32_t>(damaged.size()), set, nullptr)),
                  RC_FAILED)
            << "byte " << i;
        // A refused parse must not leave half of the items behind.
        EXPECT_EQ(set.Count(), 0u) << "byte " << i;
    }
}

// Damage that keeps the CRC right: the bounds checks must catch it.
TEST(VoItemSet, ParseRefusesInconsistentDescriptors) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> edits;  // offset, new u32 value
    };
    // Each case breaks one rule. Two entries need 16 bytes, not 24; three need 24, not 16. A
    // payload area of 9 bytes from 60 ends at 69 in a blob of 68. In the last case count times 8
    // does equal the table length, but 44 + 0xFFFFFFF8 wraps to 36 in 32 bits, so a sum of that
    // width would pass the bounds check.
    const Case cases[] = {
        {"table length not 8 x count", {{20, 24}}},
        {"count not table length / 8", {{16, 3}}},
        {"payload area beyond the blob", {{32, 9}}},
        {"table beyond the blob", {{16, 0x1FFFFFFF}, {20, 0xFFFFFFF8}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> blob = TwoItemBlob();
        for (const auto& [offset, value] : c.edits) StoreLe32(blob.data() + offset, value);
        // Without a new CRC the edit alone would be a reason to refuse, and the case would prove
        // nothing about the bounds.
        FixBlobCrc(blob.data(), static_cast<uint32_t>(blob.size()));
        CVoItemSet set;
        ASSERT_EQ(set.Init(false), RC_OK);
        EXPECT_EQ(ResultCode(CVoItemSet::ParseBlob(blob.data(), static_cast<uint32_t>(blob.size()), set, nullptr)),
                  RC_FAILED)
            << c.what;
    }
    // An item table whose lengths add up beyond the payload area.
    std::vector<uint8_t> blob = TwoItemBlob();
    // The first item's length goes from 5 to 6, so the table asks for 6 + 3 = 9 bytes of an area
    // of 8.
    StoreLe32(blob.data() + 48, 6);
    FixBlobCrc(blob.data(), static_cast<uint32_t>(blob.size()));
    CVoItemSet set;
    ASSERT_EQ(set.Init(false), RC_OK);
    EXPECT_EQ(ResultCode(CVoItemSet::ParseBlob(blob.data(), static_cast<uint32_t>(blob.size()), set, nullptr)),
              RC_FAILED);
    EXPECT_EQ(set.Count(), 0u);

    // The offset fields are not used by the parser.
    blob = TwoItemBlob();
    StoreLe64(blob.data() + 24, 0xDEAD);
    StoreLe64(blob.data() + 36, 0xBEEF);
    // The CRC covers the offset fields too, so it must be renewed although the parser does not use
    // them.
    FixBlobCrc(blob.data(), static_cast<uint32_t>(blob.size()));
    CVoItemSet ignored;
    ASSERT_EQ(ignored.Init(false), RC_OK);
    EXPECT_EQ(CVoItemSet::ParseBlob(blob.data(), static_cast<uint32_t>(blob.size()), ignored, nullptr), RC_OK);
    EXPECT_EQ(ignored.Count(), 2u);
}

TEST(VoItemSet, ParseRefusesShortBlobsAndWrongTargets) {
    const std::vector<uint8_t> blob = TwoItemBlob();
    const uint32_t size = static_cast<uint32_t>(blob.size());
    CVoItemSet owning, uninitialised, target;
    ASSERT_EQ(owning.Init(true), RC_OK);
    ASSERT_EQ(target.Init(false), RC_OK);
    // 43 bytes is one less than the header alone.
    EXPECT_EQ(ResultCode(CVoItemSet::ParseBlob(blob.data(), 43, target, nullptr)), RC_FAILED);
    EXPECT_EQ(ResultCode(CVoItemSet::ParseBlob(nullptr, size, target, nullptr)), RC_FAILED);
    // Parsed items point into the blob, so a set that owns its payloads cannot be the target.
    EXPECT_EQ(ResultCode(CVoItemSet::ParseBlob(blob.data(), size, owning, nullptr)), RC_FAILED);
    EXPECT_EQ(ResultCode(CVoItemSet::ParseBlob(blob.data(), size, uninitialised, nullptr)), RC_FAILED);
    EXPECT_EQ(ResultCode(CVoItemSet::ParseBlob(blob.data(), size - 1, target, nullptr)), RC_FAILED)
        << "the CRC covers the size given";
}

TEST(VoItemSet, ParsedDuplicatesAreKeptAndTheFirstIsFound) {
    std::vector<uint8_t> blob = TwoItemBlob();
    // Offset 52 is the identifier in the second table entry. Add refuses such a duplicate, but a
    // parsed table is taken as it stands.
    StoreLe32(blob.data() + 52, 0x200001);  // second item takes the first one's identifier
    FixBlobCrc(blob.data(), static_cast<uint32_t>(blob.size()));
    CVoItemSet set;
    ASSERT_EQ(set.Init(false), RC_OK);
    ASSERT_EQ(CVoItemSet::ParseBlob(blob.data(), static_cast<uint32_t>(blob.size()), set, nullptr), RC_OK);
    EXPECT_EQ(set.Count(), 2u);
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    ASSERT_TRUE(set.Find(0x200001, &length, &payload));
    // 5 bytes at 60 belong to the first entry; the second would give 3 bytes at 65.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(payload, blob.data() + 60);
}

TEST(VoItemSet, LoadChecksBeforeAdding) {
    uint8_t table[16];
    StoreLe32(table, 1);
    StoreLe32(table + 4, 4);
    StoreLe32(table + 8, 2);
    StoreLe32(table + 12, 4);
    const std::vector<uint8_t> payloads = Pattern(8);
    CVoItemSet set;
    ASSERT_EQ(set.Init(false), RC_OK);
    // The two lengths add up to 8. With 7 bytes the first item would still fit, so the count of 0
    // below shows that the whole table is checked before the first item is added.
    EXPECT_EQ(ResultCode(set.Load(table, 2, payloads.data(), 7)), RC_FAILED);
    EXPECT_EQ(set.Count(), 0u) << "a refused table adds nothing";
    ASSERT_EQ(set.Load(table, 2, payloads.data(), 8), RC_OK);
    // The same set takes the table after the refusal, and item 1 starts after the 4 bytes of item
    // 0.
    EXPECT_EQ(set.GetAt(1).payload, payloads.data() + 4);

    CVoItemSet owning;
    ASSERT_EQ(owning.Init(true), RC_OK);
    // Load points at the caller's payloads, as ParseBlob does, and so it also refuses an owning
    // set.
    EXPECT_EQ(ResultCode(owning.Load(table, 2, payloads.data(), 8)), RC_FAILED);
}

}  // namespace
}  // namespace imgmerge
