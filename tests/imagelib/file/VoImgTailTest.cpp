/*
 * Checks how CVoImgTail builds the tail of an image file and finds it again from the file's end.
 * Locate has to step back over 0xFF padding of unknown length, recognise the trailer, take the
 * tail's size from it and then check CRC, version, descriptor and item table before the items and
 * the data zone can be read. The tests place tails at chosen positions, damage one field at a
 * time, or pass files whose size or content rules a tail out. Edited tails mostly get a new CRC,
 * so that the check under test is reached instead of the checksum test.
 */
#include "imagelib/file/VoImgTail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoCrc32.h"
#include "support/MemoryFile.h"
#include "support/TestImage.h"

namespace imgmerge {
namespace {

using test::CMemoryFile;
using test::FixTailCrc;
using test::Pattern;
using test::TestImage;
using test::TestImageLayout;

// The file object lives only for this call. Tests that read Items() or DataZone() afterwards rely
// on the tail no longer needing the test's reference to it.
Result LocateIn(const std::vector<uint8_t>& bytes, CVoImgTail& tail) {
    ComPtr<CMemoryFile> file(new CMemoryFile(bytes));
    return tail.Locate(file.Get(), bytes.size());
}

// An image whose tail ends at `tailEnd`, padded with 0xFF to `fileSize`.
// With `crcHighByteFF` an extra tail item is varied until the tail's CRC has
// 0xFF as its high byte, the byte the padding scan must step over.
std::vector<uint8_t> ImageWithTailEndingAt(uint64_t tailEnd, uint64_t fileSize, bool crcHighByteFF,
                                           TestImageLayout* layout = nullptr) {
    TestImage image = test::SmallTestImage(0);
    // Build must not pad here, because the padding up to fileSize is added below.
    image.alignment = 0;
    image.tail.push_back({0x600006, std::vector<uint8_t>(4, 0)});
    TestImageLayout empty;
    image.Build(&empty);
    // Size of the image with no data at all. Item sizes do not depend on the data length, so each
    // data byte moves the tail's end by exactly one, and tailEnd - fixed data bytes put it at
    // tailEnd.
    const uint64_t fixed = empty.headSize + empty.tailSize;
    // Without this guard the unsigned subtraction below would wrap round and ask for a huge data
    // block.
    if (tailEnd < fixed) {
        ADD_FAILURE() << "a tail cannot end at " << tailEnd;
        return {};
    }
    image.data = Pattern(static_cast<uint32_t>(tailEnd - fixed), 0x55);
    // Each counter value changes the extra item's payload and with it the CRC. About one in 256
    // values should give the wanted high byte, so the loop has no limit of its own. Without
    // crcHighByteFF the first build is taken.
    for (uint32_t counter = 0;; ++counter) {
        StoreLe32(image.tail.back().payload.data(), counter);
        TestImageLayout l;
        std::vector<uint8_t> bytes = image.Build(&l);
        // The CRC is the last field and is stored little-endian, so its high byte is the tail's
        // last byte, directly in front of the padding.
        if (crcHighByteFF && bytes[tailEnd - 1] != 0xFF) continue;
        EXPECT_EQ(l.tailOffset + l.tailSize, tailEnd);
        // fileSize must not be less than tailEnd, or this would cut off the tail instead of
        // padding it.
        bytes.resize(fileSize, 0xFF);
        if (layout) *layout = l;
        return bytes;
    }
}

TEST(VoImgTail, TailOfADataZoneAloneIs84Bytes) {
    CVoItemSet items;
    ASSERT_EQ(items.Init(true), RC_OK);
    const VoDataZone zone{0x1000, 0x2000, 0x80, 4, 2};
    ASSERT_EQ(items.Add(kItemDataZone, &zone, sizeof(zone)), RC_OK);
    std::vector<uint8_t> tail;
    ASSERT_EQ(CVoImgTail::Build(items, tail), RC_OK);
    // 32 bytes of payload, 8 of table, 28 of descriptor and 16 of trailer. The last 44 bytes have
    // a fixed layout, which lets a reader work backwards from the end. Offsets in the descriptor
    // count from the start of the tail.
    ASSERT_EQ(tail.size(), 84u);
    const uint8_t* p = tail.data();
    EXPECT_EQ(std::memcmp(p, &zone, 32), 0);     // payloads first
    EXPECT_EQ(LoadLe32(p + 32), kItemDataZone);  // table
    EXPECT_EQ(LoadLe32(p + 36), 32u);
    EXPECT_EQ(LoadLe32(p + 40), 1u);               // descriptor: count
    EXPECT_EQ(LoadLe32(p + 44), 8u);               // table length
    EXPECT_EQ(LoadLe64(p + 48), 32u);              // table offset
    EXPECT_EQ(LoadLe32(p + 56), 32u);              // payload length
    EXPECT_EQ(LoadLe64(p + 60), 0u);               // payload offset
    EXPECT_EQ(std::memcmp(p + 68, "IMGF", 4), 0);  // trailer
    EXPECT_EQ(LoadLe32(p + 72), 84u);
    EXPECT_EQ(LoadLe32(p + 76), 0x00020000u);
    // The CRC covers the whole tail with its own four bytes taken as zero, so they are cleared in
    // a copy before the comparison.
    std::vector<uint8_t> zeroed = tail;
    std::memset(zeroed.data() + 80, 0, 4);
    EXPECT_EQ(LoadLe32(p + 80), VoCrc32(zeroed.data(), zeroed.size()));

    // A non-last file: nothing but the data zone behind its data.
    TestImage image = test::SmallTestImage(300);
    // Removes the items from the list, but Build still adds the data zone, which is the one item
    // left.
    image.tail.clear();
    TestImageLayout layout;
    const std::vector<uint8_t> bytes = image.Build(&layout);
    EXPECT_EQ(layout.tailSize, 84u);
    CVoImgTail located;
    ASSERT_EQ(LocateIn(bytes, located), RC_OK);
    EXPECT_EQ(located.Items().Count(), 1u);
    EXPECT_EQ(located.DataZone().dataLength, 300u);
    EXPECT_EQ(located.DataZone().dataOffset, layout.headSize);
    EXPECT_EQ(located.DataZone().fileNumber, 3u);
}

// Where the tail ends relative to the file's end decides the window and the
// scan; every case is tried with an ordinary CRC and with one whose high byte is 0xFF.
TEST(VoImgTail, FoundWhereverItEndsBehindThePadding) {
    struct Case {
        const char* what;
        uint64_t tailEnd;
        uint64_t fileSize;
    };
    // For a tail end at 4097 in 8192 bytes, 4095 bytes of padding and the 16-byte trailer make
    // 4111 bytes: more than the last 4096 bytes, but within 4112. The "mod 4" cases stop the
    // padding scan at each position within a 4-byte word. The 4608-byte files show that multiples
    // of 512 are enough.
    const Case cases[] = {
        {"4096-byte file, long padding", 600, 4096},
        {"4096-byte file, no padding", 4096, 4096},
        {"4608-byte file (512 multiple)", 4100, 4608},
        {"4608-byte file, no padding", 4608, 4608},
        {"4095 bytes of padding: needs the 4112 window", 4097, 8192},
        {"tail end 3 mod 4", 8191, 8192},
        {"tail end 2 mod 4", 8190, 8192},
        {"tail end 1 mod 4", 8189, 8192},
        {"tail end 0 mod 4", 8188, 8192},
        {"middle of the last block", 6000, 8192},
    };
    for (const Case& c : cases) {
        for (const bool crcFF : {false, true}) {
            TestImageLayout layout;
            const std::vector<uint8_t> bytes = ImageWithTailEndingAt(c.tailEnd, c.fileSize, crcFF, &layout);
            ASSERT_EQ(bytes.size(), c.fileSize);
            CVoImgTail tail;
            ASSERT_EQ(LocateIn(bytes, tail), RC_OK) << c.what << (crcFF ? ", CRC high byte 0xFF" : "");
            EXPECT_EQ(tail.Offset(), layout.tailOffset) << c.what;
            EXPECT_EQ(tail.Size(), layout.tailSize) << c.what;
            // The extra item and the data zone, plus two items that come with SmallTestImage.
            EXPECT_EQ(tail.Items().Count(), 4u) << c.what;
            EXPECT_TRUE(tail.Items().Find(kItemDataEntry, nullptr, nullptr)) << c.what;
            // Head, data and tail follow each other without gaps, so the data length is what
            // remains of tailEnd.
            EXPECT_EQ(tail.DataZone().dataLength, c.tailEnd - layout.headSize - layout.tailSize) << c.what;
        }
    }
}

TEST(VoImgTail, TailLongerThanTheWindow) {
    TestImage image = test::SmallTestImage(10);
    // 7000 bytes of payload alone exceed the window, so the window holds just the end of the tail
    // and the rest has to be read as well.
    image.tail.push_back({0x600005, Pattern(140 * 50, 3)});
    TestImageLayout layout;
    const std::vector<uint8_t> bytes = image.Build(&layout);
    // Guards the purpose of the test: if the window grew past this tail, the case would no longer
    // be covered.
    ASSERT_GT(layout.tailSize, CVoImgTail::kLargeWindow);
    CVoImgTail tail;
    ASSERT_EQ(LocateIn(bytes, tail), RC_OK);
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    ASSERT_TRUE(tail.Items().Find(0x600005, &length, &payload));
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + length), Pattern(140 * 50, 3));
}

// Parsers follow the descriptor's offsets, not the writer's order.
TEST(VoImgTail, DescriptorOffsetsAreFollowed) {
    const VoDataZone zone{7, 8, 9, 10, 11};
    // 8 bytes of table, 32 of payload, then the 44 fixed bytes; Build writes the payload first.
    std::vector<uint8_t> tail(8 + 32 + 44, 0);
    uint8_t* p = tail.data();
    StoreLe32(p, kItemDataZone);  // table first, payload behind it
    StoreLe32(p + 4, 32);
    std::memcpy(p + 8, &zone, 32);
    StoreLe32(p + 40, 1);
    StoreLe32(p + 44, 8);
    // The low word is 0, so the table is at the start of the tail. Taken as a full 64-bit offset
    // it would lie far outside.
    StoreLe64(p + 48, 0xFFFFFFFF00000000ull);  // only the low word counts
    StoreLe32(p + 56, 32);
    StoreLe64(p + 60, 8);
    std::memcpy(p + 68, "IMGF", 4);
    StoreLe32(p + 72, static_cast<uint32_t>(tail.size()));
    StoreLe32(p + 76, 0x00020001);  // later format versions are accepted
    // Has to come after all other fields are set, since the CRC covers them.
    FixTailCrc(p, static_cast<uint32_t>(tail.size()));

    // 1000 zero bytes, the tail, then 0xFF up to 4096 bytes.
    ASSERT_LE(1000 + tail.size(), 4096u);
    // 4096 bytes is the smallest file size accepted. The zeros in front are no valid head, which
    // Locate does not mind, as it looks only for the tail.
    std::vector<uint8_t> bytes(4096, 0xFF);
    std::fill(bytes.begin(), bytes.begin() + 1000, 0);
    std::copy(tail.begin(), tail.end(), bytes.begin() + 1000);
    CVoImgTail located;
    ASSERT_EQ(LocateIn(bytes, located), RC_OK);
    EXPECT_EQ(located.Offset(), 1000u);
    EXPECT_EQ(located.DataZone().fileNumber, 10u);
}

// A tail region edited in place (CRC fixed afterwards unless the case is about the CRC).
struct TailEdit {
    const char* what;
    // Gets the start of the tail and its size as built. Edits change bytes in place and keep the
    // length.
    std::function<void(uint8_t* tail, uint32_t size)> edit;
    bool fixCrc;
    uint32_t expected;
};

TEST(VoImgTail, DamagedTailsAreRefused) {
    // Fields are addressed back from the tail's end s: item count at s-44, table length s-40,
    // table offset s-36, payload length s-28, payload offset s-24, magic s-16, tail size s-12,
    // version s-8, CRC s-4. The item area is the s-44 bytes in front. A table offset of s-44-7
    // leaves 7 bytes, one too few for a single entry. The payload edit ends one byte past the
    // area.
    const TailEdit edits[] = {
        {"wrong CRC", [](uint8_t* t, uint32_t s) { t[s - 4] ^= 0x10; }, false, RC_FAILED},
        {"payload byte changed", [](uint8_t* t, uint32_t) { t[0] ^= 0x01; }, false, RC_FAILED},
        {"format version below 0x00020000", [](uint8_t* t, uint32_t s) { StoreLe32(t + s - 8, 0x0001FFFF); }, true,
         RC_FAILED},
        {"tail size below 44", [](uint8_t* t, uint32_t s) { StoreLe32(t + s - 12, 43); }, true, RC_FAILED},
        {"tail size beyond the file's start", [](uint8_t* t, uint32_t s) { StoreLe32(t + s - 12, 0x10000); }, true,
         RC_FAILED},
        {"tail size 4 bytes too large", [](uint8_t* t, uint32_t s) { StoreLe32(t + s - 12, s + 4); }, true, RC_FAILED},
        {"table length not 8 x count", [](uint8_t* t, uint32_t s) { StoreLe32(t + s - 40, 16); }, true, RC_FAILED},
        {"table beyond the item area", [](uint8_t* t, uint32_t s) { StoreLe64(t + s - 36, s - 44 - 7); }, true,
         RC_FAILED},
        {"payloads beyond the item area",
         [](uint8_t* t, uint32_t s) { StoreLe64(t + s - 24, s - 44 - LoadLe32(t + s - 28) + 1); }, true, RC_FAILED},
        {"item lengths beyond the payloads",
         [](uint8_t* t, uint32_t s) {
             // Makes the first item one byte longer while the payload length stays, so the item
             // lengths add up to one more than the payload area holds.
             const uint32_t table = LoadLe32(t + s - 36);
             StoreLe32(t + table + 4, LoadLe32(t + table + 4) + 1);
         },
         true, RC_FAILED},
        {"no data zone item",
         [](uint8_t* t, uint32_t s) {
             // Gives the data zone another identifier. Table and payloads stay consistent, so the
             // missing item is the only thing left to refuse.
             const uint32_t table = LoadLe32(t + s - 36), count = LoadLe32(t + s - 44);
             for (uint32_t i = 0; i < count; ++i)
                 if (LoadLe32(t + table + 8 * i) == kItemDataZone) StoreLe32(t + table + 8 * i, 0x200104);
         },
         true, RC_FAILED},
        {"data zone of 31 bytes",
         [](uint8_t* t, uint32_t s) {
             // Shorten the last item (the data zone) by one byte; the payload area shrinks with it.
             const uint32_t table = LoadLe32(t + s - 36), count = LoadLe32(t + s - 44);
             // Both lengths drop by one, so the sum of the items still matches the payload area
             // and only the size of the data zone is wrong.
             StoreLe32(t + table + 8 * (count - 1) + 4, 31);
             StoreLe32(t + s - 28, LoadLe32(t + s - 28) - 1);
         },
         true, RC_FAILED},
        {"trailer magic damaged", [](uint8_t* t, uint32_t s) { t[s - 16] = 'J'; }, true, RC_BAD_DATA},
    };
    for (const TailEdit& e : edits) {
        TestImageLayout layout;
        TestImage image = test::SmallTestImage(50);
        std::vector<uint8_t> bytes = image.Build(&layout);
        uint8_t* tail = bytes.data() + layout.tailOffset;
        e.edit(tail, layout.tailSize);
        // Computed over the size as built, even if the edit changed the size field. With a claimed
        // size of s + 4 the region starts 4 bytes too early and no longer matches this CRC.
        if (e.fixCrc) FixTailCrc(tail, layout.tailSize);
        CVoImgTail located;
        // Damage behind a recognised trailer gives RC_FAILED. With a damaged magic no trailer is
        // found at all, which gives RC_BAD_DATA.
        EXPECT_EQ(ResultCode(LocateIn(bytes, located)), e.expected) << e.what;
        EXPECT_FALSE(located.IsLoaded()) << e.what;
        EXPECT_EQ(located.Size(), 0u) << e.what;
    }
}

TEST(VoImgTail, FileSizesAndRegionsWithoutATail) {
    const std::vector<uint8_t> valid = test::SmallTestImage(50).Build();
    ASSERT_EQ(valid.size(), 4096u);
    std::vector<uint8_t> oneMore = valid;
    oneMore.push_back(0xFF);
    // The tail is intact and ends exactly at the file's end, but 4700 is 9 x 512 + 92, so the size
    // alone makes the file unacceptable.
    std::vector<uint8_t> unpadded = ImageWithTailEndingAt(4700, 4700, false);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t expected;
    };
    // Two size rules apply in order: below 4096 bytes gives RC_BAD_DATA, then a size that is no
    // multiple of 512 gives RC_BAD_FILE_SIZE. 4095 breaks both and reports the first. The two
    // 8192-byte files pass both rules and fail in the search: one is padding throughout, the other
    // has no magic in front of its end.
    const Case cases[] = {
        {"empty", {}, RC_BAD_DATA},
        {"512 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 512), RC_BAD_DATA},
        {"4095 bytes (below 4096 comes first)", std::vector<uint8_t>(valid.begin(), valid.end() - 1), RC_BAD_DATA},
        {"4097 bytes", oneMore, RC_BAD_FILE_SIZE},
        {"tail written but not padded", unpadded, RC_BAD_FILE_SIZE},
        {"all padding", std::vector<uint8_t>(8192, 0xFF), RC_BAD_DATA},
        {"no trailer magic", std::vector<uint8_t>(8192, 0x00), RC_BAD_DATA},
    };
    for (const Case& c : cases) {
        CVoImgTail tail;
        EXPECT_EQ(ResultCode(LocateIn(c.bytes, tail)), c.expected) << c.what;
        EXPECT_FALSE(tail.IsLoaded()) << c.what;
    }
}

TEST(VoImgTail, ReadFailuresArePassedUp) {
    ComPtr<CMemoryFile> file(new CMemoryFile(test::SmallTestImage(50).Build()));
    const Result failure = MakeResult(77, MODULE_MERGE, RC_READ_FAILED);
    file->FailReads(failure);
    CVoImgTail tail;
    // Compares the whole Result and not just its code, so the 77 and the module must come through
    // unchanged.
    EXPECT_EQ(tail.Locate(file.Get(), file->Bytes().size()), failure);
    // 4096 is an acceptable file size, so the null file is what causes the refusal.
    EXPECT_EQ(ResultCode(tail.Locate(nullptr, 4096)), RC_INVALID_ARG);
}

}  // namespace
}  // namespace imgmerge
