/*
 * Checks CVoImgReader from Init to Uninit against images whose bytes the tests build themselves.
 * TestImage lays out head, data and tail as one byte vector, a file object serves those bytes, and
 * Init reads head and tail and takes a reference to the file. GetItem, GetHeadVersion, ReadData
 * and GetFileName are then compared with what went into the image. A reader serves one file at a
 * time, so Uninit has to come before the next successful Init. Reference counts are checked
 * throughout, because a refused Init must leave the file unreferenced.
 */
#include "imagelib/file/VoImgReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "imagelib/format/LittleEndian.h"
#include "imagelib/file/VoFile.h"
#include "platform/Platform.h"
#include "support/MemoryFile.h"
#include "support/TempFolder.h"
#include "support/TestImage.h"

namespace imgmerge {
namespace {

using test::CMemoryFile;
using test::Pattern;
using test::TestImage;
using test::TestImageLayout;

// References other than the test's own one.
uint32_t ExtraReferences(IVOCommon* object) {
    // AddRef returns the new count, which includes this temporary reference and the one the test's
    // ComPtr holds, so both are subtracted. With the test as sole owner AddRef gives 2 and the
    // result is 0; after a successful Init it gives 3 and the result is 1. The object must be held
    // by exactly one test reference, or the result is off.
    const uint32_t count = object->AddRef();
    object->Release();
    return count - 2;
}

// GoogleTest constructs a new fixture for each TEST_F, so a test starts with an uninitialised
// reader and no file. Within one test the reader stays the same while Open swaps the file.
class VoImgReaderTest : public ::testing::Test {
protected:
    // Reset drops only the fixture's reference to the previous file. A reader that is still
    // initialised would keep that file alive and refuse the next Init.
    void Open(std::vector<uint8_t> bytes) { m_file.Reset(new CMemoryFile(std::move(bytes), u"/images/v1.kzi")); }
    Result Init() { return m_reader->Init(m_file.Get()); }

    // Members are destroyed in reverse order, so the reader goes first and gives up its file
    // reference while the fixture still holds its own.
    ComPtr<CMemoryFile> m_file;
    ComPtr<CVoImgReader> m_reader{new CVoImgReader};
};

TEST_F(VoImgReaderTest, RoundTripOfAHandMadeImage) {
    const TestImage image = test::SmallTestImage(5000);
    TestImageLayout layout;
    Open(image.Build(&layout));
    // Head, 5000 data bytes and tail end past 4096, so padding brings the file up to 8192.
    ASSERT_EQ(layout.fileSize, 8192u);
    ASSERT_EQ(Init(), RC_OK);
    EXPECT_TRUE(m_reader->IsInitialised());
    EXPECT_EQ(ExtraReferences(m_file.Get()), 1u) << "the reader holds one reference";

    uint32_t version = 0;
    ASSERT_EQ(m_reader->GetHeadVersion(&version), RC_OK);
    EXPECT_EQ(version, kImageFormatVersion);

    for (const test::TestItem& item : image.head) {
        std::vector<uint8_t> got(item.payload.size());
        uint32_t length = 0;
        // The last argument selects the region: 1 searches the head, 0 the tail. The size passed
        // in has to be the exact payload size.
        ASSERT_EQ(m_reader->GetItem(item.identifier, got.data(), static_cast<uint32_t>(got.size()), &length, 1), RC_OK);
        EXPECT_EQ(got, item.payload);
    }
    for (const test::TestItem& item : image.tail) {
        std::vector<uint8_t> got(item.payload.size());
        ASSERT_EQ(m_reader->GetItem(item.identifier, got.data(), static_cast<uint32_t>(got.size()), nullptr, 0), RC_OK);
        EXPECT_EQ(got, item.payload);
    }
    // Build adds the data zone item itself, so it is not in image.tail and the loop above does not
    // cover it. The data starts right behind the head, which is why dataOffset equals headSize.
    VoDataZone zone{};
    ASSERT_EQ(m_reader->GetItem(kItemDataZone, &zone, sizeof(zone), nullptr, 0), RC_OK);
    EXPECT_EQ(zone.firstPosition, 0x1000u);
    EXPECT_EQ(zone.dataLength, 5000u);
    EXPECT_EQ(zone.dataOffset, layout.headSize);
    EXPECT_EQ(zone.fileNumber, 3u);
    EXPECT_EQ(zone.versionNumber, 1u);

    std::vector<uint8_t> data(5000);
    uint32_t read = 0;
    // Offsets count from the start of the data, not of the file: offset 0 here is file position
    // zone.dataOffset.
    ASSERT_EQ(m_reader->ReadData(0, data.data(), 5000, &read), RC_OK);
    EXPECT_EQ(read, 5000u);
    EXPECT_EQ(data, image.data);

    char16_t name[64] = {};
    // The size is given in bytes, not characters: 64 char16_t are 128 bytes.
    uint32_t size = sizeof(name);
    ASSERT_EQ(m_reader->GetFileName(name, &size), RC_OK);
    EXPECT_EQ(std::u16string(name), u"/images/v1.kzi");

    ASSERT_EQ(m_reader->Uninit(), RC_OK);
    EXPECT_FALSE(m_reader->IsInitialised());
    EXPECT_EQ(ExtraReferences(m_file.Get()), 0u);
    // After Uninit the methods differ in their refusal: Uninit and GetFileName report
    // RC_NOT_READY, GetHeadVersion reports RC_FAILED. ResultCode picks the bare code out of a
    // Result, so failures are compared through it.
    EXPECT_EQ(ResultCode(m_reader->Uninit()), RC_NOT_READY);
    EXPECT_EQ(ResultCode(m_reader->GetHeadVersion(&version)), RC_FAILED);
    EXPECT_EQ(ResultCode(m_reader->GetFileName(name, &size)), RC_NOT_READY);

    // The same reader serves another file afterwards.
    Open(test::SmallTestImage(10).Build());
    ASSERT_EQ(Init(), RC_OK);
    ASSERT_EQ(m_reader->GetItem(kItemDataZone, &zone, sizeof(zone), nullptr, 0), RC_OK);
    // A length of 10 instead of 5000 shows that the items of the first file are gone.
    EXPECT_EQ(zone.dataLength, 10u);
}

// One changed byte anywhere in head or tail makes the file unusable, and a
// refused Init keeps nothing: no reference to the file, no items.
TEST_F(VoImgReaderTest, EveryChangedByteOfHeadOrTailIsRefused) {
    TestImage image = test::SmallTestImage(40);
    image.head = {{kItemImageSet, Pattern(20, 1)}, {kItemVersionIdentity, Pattern(16, 2)}};
    image.tail = {{kItemDataEntry, Pattern(16, 3)}};
    TestImageLayout layout;
    const std::vector<uint8_t> bytes = image.Build(&layout);
    std::vector<uint64_t> positions;
    // Only head and tail positions are collected; data and padding bytes are not part of this
    // rule.
    for (uint64_t i = 0; i < layout.headSize; ++i) positions.push_back(i);
    for (uint64_t i = 0; i < layout.tailSize; ++i) positions.push_back(layout.tailOffset + i);
    // Both regions have 44 fixed bytes and an 8-byte table entry per item. The head adds payloads
    // of 20 + 16 = 36 bytes, the tail 16 + 32 = 48 because Build appends the 32-byte data zone.
    // That makes 96 and 108 bytes, so 204 positions are tried.
    ASSERT_EQ(layout.headSize, 44u + 16u + 36u);
    ASSERT_EQ(layout.tailSize, 48u + 16u + 44u);

    Open(bytes);
    ASSERT_EQ(Init(), RC_OK) << "the undamaged file is accepted";
    // Without this Uninit each Init in the loop would fail as "already initialised", and the loop
    // would prove nothing about the damage.
    ASSERT_EQ(m_reader->Uninit(), RC_OK);
    for (const uint64_t position : positions) {
        // The lowest and the highest bit of each byte. In the head's size field this gives near
        // misses as well as huge values: 96 becomes 97 when its lowest byte is flipped with 0x01,
        // and 0x80000060 when its highest byte is flipped with 0x80.
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            std::vector<uint8_t> damaged = bytes;
            damaged[position] ^= flip;
            Open(damaged);
            ASSERT_TRUE(Failed(Init())) << "byte " << position << " ^ " << int{flip};
            ASSERT_FALSE(m_reader->IsInitialised());
            ASSERT_EQ(ExtraReferences(m_file.Get()), 0u) << "byte " << position;
            // A start value other than 0 makes it visible that GetItem writes the 0 itself.
            uint32_t length = 99;
            EXPECT_EQ(ResultCode(m_reader->GetItem(kItemImageSet, nullptr, 0, &length, 1)), RC_FAILED);
            EXPECT_EQ(length, 0u) << "no head items survive a refused Init";
        }
    }
}

TEST_F(VoImgReaderTest, GetItemSizeRules) {
    Open(test::SmallTestImage().Build());
    ASSERT_EQ(Init(), RC_OK);
    struct Case {
        const char* what;
        uint32_t identifier;
        uint32_t size;
        bool withBuffer;
        uint32_t fromHead;
        uint32_t expected;
        uint32_t expectedLength;
    };
    // The size must match exactly, and larger buffers are refused too. The length is reported as
    // soon as the item is found in the chosen region, even if the call fails. A caller can
    // therefore ask with a null buffer and size 0, ignore RC_FAILED, take the 176 and call again.
    // A length of 0 means that the region has no such item.
    const Case cases[] = {
        {"exact size", kItemImageSet, 176, true, 1, RC_OK, 176},
        {"one byte short", kItemImageSet, 175, true, 1, RC_FAILED, 176},
        {"one byte over", kItemImageSet, 177, true, 1, RC_FAILED, 176},
        {"size query", kItemImageSet, 0, false, 1, RC_FAILED, 176},
        {"tail item asked in the head", kItemDataZone, 32, true, 1, RC_FAILED, 0},
        {"tail item", kItemDataZone, 32, true, 0, RC_OK, 32},
        {"missing item", 0x123456, 4, true, 0, RC_FAILED, 0},
    };
    for (const Case& c : cases) {
        // At 200 bytes the buffer is larger than any size in the table, and the fill pattern
        // reveals even a partial copy in a refused call.
        std::vector<uint8_t> buffer(200, 0xAB);
        uint32_t length = 12345;
        EXPECT_EQ(ResultCode(m_reader->GetItem(c.identifier, c.withBuffer ? buffer.data() : nullptr, c.size, &length,
                                               c.fromHead)),
                  c.expected)
            << c.what;
        EXPECT_EQ(length, c.expectedLength) << c.what;
        if (c.expected != RC_OK) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(200, 0xAB)) << c.what << ": nothing copied";
        }
    }
    uint8_t compression[8] = {};
    EXPECT_EQ(m_reader->GetItem(kItemCompression, compression, 8, nullptr, 1), RC_OK) << "length out is optional";
    EXPECT_EQ(compression[0], 2);
}

TEST_F(VoImgReaderTest, ReadDataBounds) {
    const TestImage image = test::SmallTestImage(1000);
    Open(image.Build());
    uint8_t buffer[16] = {};
    uint32_t read = 0;
    EXPECT_EQ(ResultCode(m_reader->ReadData(0, buffer, 1, &read)), RC_NOT_READY);
    ASSERT_EQ(Init(), RC_OK);

    // Offset 999 plus length 1 ends exactly at 1000, the largest end that is accepted.
    ASSERT_EQ(m_reader->ReadData(999, buffer, 1, &read), RC_OK) << "the last data byte";
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(buffer[0], image.data[999]);
    ASSERT_EQ(m_reader->ReadData(990, buffer, 10, &read), RC_OK);
    EXPECT_EQ(std::memcmp(buffer, image.data.data() + 990, 10), 0);

    // Refusals come before the file is touched: a failing file does not change them.
    m_file->FailReads(MakeResult(1, MODULE_MERGE, RC_READ_FAILED));
    struct Case {
        const char* what;
        uint64_t offset;
        bool withBuffer;
        uint32_t length;
        bool withOut;
    };
    // The first case ends at 999 + 2 = 1001. In the "far beyond" case offset plus 16 wraps round
    // to 0 in 64 bits, so a plain test of the sum against 1000 would let it through.
    const Case cases[] = {
        {"one byte past the end", 999, true, 2, true},
        {"starts at the end", 1000, true, 1, true},
        {"offset far beyond", 0xFFFFFFFFFFFFFFF0ull, true, 16, true},
        {"zero length", 0, true, 0, true},
        {"null buffer", 0, false, 1, true},
        {"null out", 0, true, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResultCode(m_reader->ReadData(c.offset, c.withBuffer ? buffer : nullptr, c.length,
                                                c.withOut ? &read : nullptr)),
                  RC_INVALID_ARG)
            << c.what;
    }
    // A valid request does reach the file. This also proves that the injected failure was active
    // during the loop, so those refusals came from the argument checks.
    EXPECT_EQ(ResultCode(m_reader->ReadData(0, buffer, 1, &read)), RC_READ_FAILED) << "a read failure passes up";
}

TEST_F(VoImgReaderTest, ShortDataReadIsBadData) {
    // A data zone that claims more data than the file holds.
    TestImage image = test::SmallTestImage(100);
    image.addDataZone = false;
    // Claims 1 MiB of data from file offset 300. The struct's 32 bytes in memory are used directly
    // as the item payload.
    const VoDataZone zone{0, 1u << 20, 300, 0, 0};
    image.tail.push_back({kItemDataZone, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&zone),
                                                              reinterpret_cast<const uint8_t*>(&zone) + 32)});
    Open(image.Build());
    // Init accepts this image, so a wrong data length shows up only when the data is read.
    ASSERT_EQ(Init(), RC_OK);
    std::vector<uint8_t> buffer(8192);
    uint32_t read = 0;
    // 8192 bytes lie within the claimed 1 MiB and pass the bounds check, but 300 + 8192 = 8492 is
    // past the end of the file. The short read becomes an error instead of a success with a
    // smaller count.
    EXPECT_EQ(ResultCode(m_reader->ReadData(0, buffer.data(), 8192, &read)), RC_BAD_DATA);
}

TEST_F(VoImgReaderTest, InitRefusals) {
    const std::vector<uint8_t> valid = test::SmallTestImage().Build();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        uint32_t expected;
    };
    // The codes separate the causes: a refused head gives RC_FAILED, while an empty file or a
    // missing tail gives RC_BAD_DATA. For the last case the fill has to start behind the head,
    // otherwise the head would be refused first.
    const Case cases[] = {
        {"empty file", [](std::vector<uint8_t>& b) { b.clear(); }, RC_BAD_DATA},
        {"older format head", [](std::vector<uint8_t>& b) { std::memcpy(b.data(), "LMGF", 4); }, RC_FAILED},
        {"head version below 0x00020000",
         [](std::vector<uint8_t>& b) {
             // The CRC is recomputed after the edit, so the version is the reason for the refusal
             // and not the checksum. The length for it comes from the head's size field at offset
             // 4.
             StoreLe32(b.data() + 8, 0x00010000);
             test::FixBlobCrc(b.data(), LoadLe32(b.data() + 4));
         },
         RC_FAILED},
        {"head of 44 bytes", [](std::vector<uint8_t>& b) { StoreLe32(b.data() + 4, 44); }, RC_FAILED},
        {"head larger than the file", [](std::vector<uint8_t>& b) { StoreLe32(b.data() + 4, 0xFFFFFF00); }, RC_FAILED},
        {"file of 8 bytes", [](std::vector<uint8_t>& b) { b.resize(8); }, RC_FAILED},
        {"head fine, no tail", [](std::vector<uint8_t>& b) { std::fill(b.begin() + 400, b.end(), 0xFF); }, RC_BAD_DATA},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = valid;
        c.edit(bytes);
        Open(bytes);
        EXPECT_EQ(ResultCode(Init()), c.expected) << c.what;
        EXPECT_FALSE(m_reader->IsInitialised()) << c.what;
        EXPECT_EQ(ExtraReferences(m_file.Get()), 0u) << c.what;
    }

    EXPECT_EQ(ResultCode(m_reader->Init(nullptr)), RC_FAILED);
    Open(valid);
    ASSERT_EQ(Init(), RC_OK);
    // The second file has its own single ComPtr, as ExtraReferences needs. Its count of 0 below
    // shows that the refused Init did not keep it.
    ComPtr<CMemoryFile> other(new CMemoryFile(valid));
    EXPECT_EQ(ResultCode(m_reader->Init(other.Get())), RC_FAILED) << "already initialised";
    EXPECT_TRUE(m_reader->IsInitialised()) << "a refused second Init keeps the first file";
    EXPECT_EQ(ExtraReferences(m_file.Get()), 1u);
    EXPECT_EQ(ExtraReferences(other.Get()), 0u);
}

TEST(VoImgReader, ReadsAnImageFileOnDisk) {
    // Declared first and so destroyed last: file and reader are released before the folder object
    // goes.
    test::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const TestImage image = test::SmallTestImage(6000);
    const std::vector<uint8_t> bytes = image.Build();
    const std::string path = folder / "00000001.kzi";
    ASSERT_TRUE(test::WriteWholeFile(path, std::string(bytes.begin(), bytes.end())));

    ComPtr<CVoFile> file(new CVoFile);
    // CVoFile takes a UTF-16 path, while the folder helper works with UTF-8. GetFileName must
    // later return this same string.
    const std::u16string widePath = plat::Utf8ToUtf16(path);
    ASSERT_EQ(file->Open(widePath.c_str(), VO_OPEN_READ), RC_OK);
    ComPtr<CVoImgReader> reader(new CVoImgReader);
    ASSERT_EQ(reader->Init(file.Get()), RC_OK);
    std::vector<uint8_t> data(6000);
    uint32_t read = 0;
    ASSERT_EQ(reader->ReadData(0, data.data(), 6000, &read), RC_OK);
    EXPECT_EQ(data, image.data);
    std::vector<uint8_t> imageSet(176);
    ASSERT_EQ(reader->GetItem(kItemImageSet, imageSet.data(), 176, nullptr, 1), RC_OK);
    EXPECT_EQ(imageSet, image.head[0].payload);
    char16_t name[300] = {};
    uint32_t size = sizeof(name);
    ASSERT_EQ(reader->GetFileName(name, &size), RC_OK);
    EXPECT_EQ(std::u16string(name), widePath);
}

TEST(VoImgReader, LastReleaseUninitialisesAndQueryInterfaceHandsOutNothing) {
    ComPtr<CMemoryFile> file(new CMemoryFile(test::SmallTestImage().Build()));
    // A raw pointer, because the test counts the references by hand. The new object starts with
    // one reference, owned by the test.
    CVoImgReader* reader = new CVoImgReader;
    ASSERT_EQ(reader->Init(file.Get()), RC_OK);
    // Starts non-null so that the null written by QueryInterface can be seen.
    void* out = reader;
    EXPECT_EQ(reader->QueryInterface(1, &out), RC_OK);
    EXPECT_EQ(out, nullptr);
    // The result 2 also shows that QueryInterface added no reference although it returned RC_OK.
    EXPECT_EQ(reader->AddRef(), 2u);
    EXPECT_EQ(reader->Release(), 1u);
    EXPECT_EQ(ExtraReferences(file.Get()), 1u);
    // The count reaches 0 here, so reader must not be used after this line.
    EXPECT_EQ(reader->Release(), 0u);
    EXPECT_EQ(ExtraReferences(file.Get()), 0u) << "the last Release dropped the file";
}

}  // namespace
}  // namespace imgmerge
