/*
 * Checks a reference-counted image reader against images that are built in memory, so no test
 * touches a disk. A test composes a TestImage, stores the volume list in it as a data entry, turns
 * it into a memory file and opens that with InitEx. It then either compares what the reader hands
 * out with what was stored, or expects a particular refusal. The fixture shares one reader between
 * successive opens, so a successful InitEx has to be followed by UninitEx before the next one,
 * while a refused InitEx must leave the reader closed and holding no reference to the file.
 */
#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "imagelib/format/LittleEndian.h"
#include "support/MemoryFile.h"
#include "support/TestImage.h"

namespace imgmerge {
namespace {

using test::CMemoryFile;
using test::Pattern;
using test::TestConversion;
using test::TestImage;
using test::TestImageLayout;
using test::TestItem;

// Counts the references held by others than the caller. AddRef returns the new count, from which
// the temporary reference and the caller's own are taken off: a file held by the test and a reader
// gives 3 - 2 = 1. The caller must own one reference, or the unsigned subtraction wraps.
uint32_t ExtraReferences(IVOCommon* object) {
    const uint32_t count = object->AddRef();
    object->Release();
    return count - 2;
}

// Used both to build the data entry and as the expected result. The order matters, because
// ExpectVolumes compares index by index.
const std::vector<TestItem> kVolumes = {{0, Pattern(400, 1)}, {1, std::vector<uint8_t>(300, 0)}};

class VoImgReaderExTest : public ::testing::Test {
protected:
    // The last file of a version whose data entry is stored as `conversion` says.
    void OpenLastFile(const TestConversion& conversion, TestImage image = test::SmallTestImage(700)) {
        ASSERT_TRUE(test::AddDataEntry(image, kVolumes, conversion));
        m_image = image;
        m_file.Reset(new CMemoryFile(image.Build()));
    }
    Result InitEx(const char16_t* password, bool converters = true) {
        return m_reader->InitEx(m_file.Get(), password, converters);
    }
    void ExpectVolumes() {
        const CVoItemSet* volumes = nullptr;
        ASSERT_EQ(m_reader->GetVolList(&volumes), RC_OK);
        ASSERT_EQ(volumes->Count(), kVolumes.size());
        for (uint32_t i = 0; i < volumes->Count(); ++i) {
            const VoItem item = volumes->GetAt(i);
            EXPECT_EQ(item.identifier, kVolumes[i].identifier);
            EXPECT_EQ(std::vector<uint8_t>(item.payload, item.payload + item.length), kVolumes[i].payload);
        }
    }
    // Looks only at the current m_file, so call it before m_file is replaced.
    void ExpectClosed() {
        EXPECT_FALSE(m_reader->IsInitialised());
        EXPECT_EQ(ExtraReferences(m_file.Get()), 0u);
        const CVoItemSet* volumes = nullptr;
        EXPECT_EQ(ResultCode(m_reader->GetVolList(&volumes)), RC_NOT_READY);
    }

    TestImage m_image;
    ComPtr<CMemoryFile> m_file;
    ComPtr<CVoImgReaderEx> m_reader{new CVoImgReaderEx};
};

// Every compressor alone and behind the cipher, as head items 0x200001 and 0x200002 name them.
TEST_F(VoImgReaderExTest, DataEntryOfEveryConversionIsDecoded) {
    const std::u16string password = u"secret";
    const TestConversion conversions[] = {
        {-1, 0, u""},      {0, 6, u""},      {0, 9, u""},      {1, 1, u""},      {2, 3, u""},
        {-1, 0, password}, {0, 6, password}, {1, 1, password}, {2, 3, password},
    };
    for (const TestConversion& conversion : conversions) {
        SCOPED_TRACE(::testing::Message()
                     << "method " << conversion.method << ", encrypted " << !conversion.password.empty());
        OpenLastFile(conversion);
        ASSERT_EQ(InitEx(conversion.password.c_str()), RC_OK);
        ExpectVolumes();
        ASSERT_EQ(m_reader->UninitEx(), RC_OK);
        ExpectClosed();
    }
}

TEST_F(VoImgReaderExTest, ItemSetsAndDataZoneAreHandedOut) {
    OpenLastFile({2, 3, u"pw"});
    ASSERT_EQ(InitEx(u"pw"), RC_OK);
    const CVoItemSet* head = nullptr;
    const CVoItemSet* tail = nullptr;
    const VoDataZone* zone = nullptr;
    // A second argument of 1 selects the head items and 0 the tail items, which the Find calls
    // below confirm by where the password check and the data entry turn up.
    ASSERT_EQ(m_reader->GetDataExt(&head, 1), RC_OK);
    ASSERT_EQ(m_reader->GetDataExt(&tail, 0), RC_OK);
    ASSERT_EQ(m_reader->GetDataZone(&zone), RC_OK);
    EXPECT_TRUE(head->Find(kItemPasswordCheck, nullptr, nullptr));
    EXPECT_FALSE(head->Find(kItemDataEntry, nullptr, nullptr));
    EXPECT_TRUE(tail->Find(kItemDataEntry, nullptr, nullptr));
    EXPECT_EQ(zone->firstPosition, m_image.firstPosition);
    EXPECT_EQ(zone->dataLength, m_image.data.size());
    EXPECT_EQ(zone->fileNumber, m_image.fileNumber);
    EXPECT_EQ(ResultCode(m_reader->GetDataZone(nullptr)), RC_INVALID_ARG);
    ASSERT_EQ(m_reader->UninitEx(), RC_OK);
    EXPECT_EQ(ResultCode(m_reader->GetDataExt(&head, 1)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(m_reader->GetDataZone(&zone)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(m_reader->UninitEx()), RC_NOT_READY);
}

TEST_F(VoImgReaderExTest, PasswordRefusals) {
    OpenLastFile({2, 3, u"right"});
    EXPECT_EQ(ResultCode(InitEx(u"wrong")), RC_PASSWORD_MISMATCH);
    ExpectClosed();
    // No password: nothing is decrypted, so the stored blob is not a data entry.
    EXPECT_TRUE(Failed(InitEx(nullptr)));
    ExpectClosed();
    // Without a compressor the undecrypted bytes go straight to the blob check, so an exact code
    // can be expected here.
    OpenLastFile({-1, 0, u"right"});
    EXPECT_EQ(ResultCode(InitEx(u"")), RC_BAD_DATA);
    ExpectClosed();
    ASSERT_EQ(InitEx(u"right"), RC_OK) << "the reader is usable after refusals";
    ExpectVolumes();
}

TEST_F(VoImgReaderExTest, NonLastFileOpensOnlyWithoutConverters) {
    TestImage middle = test::SmallTestImage(500);
    // The data entry item belongs to the tail, so an empty tail makes this a file without a volume
    // list.
    middle.tail.clear();
    m_file.Reset(new CMemoryFile(middle.Build()));
    EXPECT_EQ(ResultCode(InitEx(nullptr, true)), RC_FAILED) << "no data entry item";
    ExpectClosed();
    ASSERT_EQ(InitEx(nullptr, false), RC_OK);
    const CVoItemSet* volumes = nullptr;
    ASSERT_EQ(m_reader->GetVolList(&volumes), RC_OK);
    EXPECT_EQ(volumes->Count(), 0u);
    uint8_t* output = nullptr;
    uint8_t block[4] = {};
    EXPECT_TRUE(Failed(m_reader->GetConvertData(block, 4, &output, 4))) << "no converters were set up";
}

TEST_F(VoImgReaderExTest, DamagedDataEntries) {
    struct Case {
        const char* what;
        std::function<void(VoDataEntry&)> edit;
        uint32_t expected;
    };
    // Each edit breaks one field and leaves the blob intact. 0x1001 is 4097, more than the 700
    // data bytes in front of the blob, so the position falls before the slice. The blob ends the
    // data, so a single extra stored byte already runs past it.
    const Case cases[] = {
        {"stored blob before the file's slice", [](VoDataEntry& e) { e.position -= 0x1001; }, RC_INVALID_ARG},
        {"stored blob beyond the file's slice", [](VoDataEntry& e) { e.storedLength += 1; }, RC_INVALID_ARG},
        {"plain length beyond any data entry",
         [](VoDataEntry& e) { e.plainLength = CVoImgReaderEx::kMaxDataEntryLength + 1; }, RC_BAD_DATA},
        {"plain length shorter than a blob header", [](VoDataEntry& e) { e.plainLength = 40; }, RC_BAD_DATA},
        {"plain length one short: CRC", [](VoDataEntry& e) { e.plainLength -= 1; }, RC_FAILED},
    };
    for (const Case& c : cases) {
        TestImage image = test::SmallTestImage(700);
        ASSERT_TRUE(test::AddDataEntry(image, kVolumes, {-1, 0, u""}));
        // The entry is copied out, edited and copied back, since the payload is a plain byte
        // vector with no alignment promised for VoDataEntry.
        for (TestItem& item : image.tail) {
            if (item.identifier != kItemDataEntry) continue;
            VoDataEntry entry;
            std::memcpy(&entry, item.payload.data(), sizeof(entry));
            c.edit(entry);
            std::memcpy(item.payload.data(), &entry, sizeof(entry));
        }
        m_file.Reset(new CMemoryFile(image.Build()));
        EXPECT_EQ(ResultCode(InitEx(nullptr)), c.expected) << c.what;
        ExpectClosed();
    }

    // A data zone that claims far more than the file holds must not size the entry's buffer.
    {
        TestImage image = test::SmallTestImage(700);
        ASSERT_TRUE(test::AddDataEntry(image, kVolumes, {-1, 0, u""}));
        TestImageLayout layout;
        // This first build only supplies the head size that the handmade zone needs.
        ASSERT_FALSE(image.Build(&layout).empty());
        // Keeps Build from adding its own zone, so that the false one pushed below is the one the
        // reader finds.
        image.addDataZone = false;
        const VoDataZone zone{0, uint64_t{900} << 20, layout.headSize, 0, 0};
        const auto* raw = reinterpret_cast<const uint8_t*>(&zone);
        image.tail.push_back({kItemDataZone, std::vector<uint8_t>(raw, raw + sizeof(zone))});
        for (TestItem& item : image.tail) {
            if (item.identifier != kItemDataEntry) continue;
            VoDataEntry entry;
            std::memcpy(&entry, item.payload.data(), sizeof(entry));
            // 800 MiB is less than the 900 MiB the zone claims, so the refusal has to come from
            // the real size of the file.
            entry.storedLength = 800u << 20;
            std::memcpy(item.payload.data(), &entry, sizeof(entry));
        }
        m_file.Reset(new CMemoryFile(image.Build()));
        EXPECT_EQ(ResultCode(InitEx(nullptr)), RC_INVALID_ARG) << "a stored length beyond the file's bytes";
        ExpectClosed();
    }

    // A blob of the wrong magic or version is no data entry, however sound it is.
    for (const auto& [magic, version] :
         {std::pair{kMagicVolDataExt, kDataEntryVersion}, std::pair{kMagicDataEntry, kDataEntryVersion + 1}}) {
        TestImage image = test::SmallTestImage(700);
        ASSERT_TRUE(test::AddDataEntry(image, kVolumes, {-1, 0, u""}));
        uint8_t* blob = image.data.data() + 700;  // stored as it is: no conversion
        StoreLe32(blob, magic);
        StoreLe32(blob + 8, version);
        // The CRC must be redone after both stores. Otherwise the damage would show up as a CRC
        // failure, which gives RC_FAILED as in the cases above, and the magic and version checks
        // would go untested.
        test::FixBlobCrc(blob, LoadLe32(blob + 4));
        m_file.Reset(new CMemoryFile(image.Build()));
        EXPECT_EQ(ResultCode(InitEx(nullptr)), RC_BAD_DATA);
        ExpectClosed();
    }
}

TEST_F(VoImgReaderExTest, StreamPositionsAndConvertedBlocks) {
    const TestConversion conversion{0, 6, u"pw"};
    TestImage image = test::SmallTestImage(0);
    const std::vector<uint8_t> plain = Pattern(3000, 9);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(test::EncodeBlock(plain, conversion, stored));
    image.data = stored;  // one converted block at the start of the slice
    OpenLastFile(conversion, image);
    ASSERT_EQ(InitEx(u"pw"), RC_OK);
    const uint64_t first = m_image.firstPosition;

    // One buffer serves the call, so it is sized for the larger of the stored and plain forms plus
    // the slack for conversion.
    std::vector<uint8_t> buffer(std::max(plain.size(), stored.size()) + CVoImgReaderEx::kConvertSlack);
    uint32_t length = 0;
    ASSERT_EQ(m_reader->ReadDataAreaConvertData(first, buffer.data(), 3000, static_cast<uint32_t>(stored.size()),
                                                &length),
              RC_OK);
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3000), plain);

    uint8_t bytes[4] = {};
    uint32_t read = 0;
    // ReadDataArea returns the bytes as stored, without conversion, hence the comparison with the
    // encoded block from offset 1.
    ASSERT_EQ(m_reader->ReadDataArea(first + 1, bytes, 4, &read), RC_OK);
    EXPECT_EQ(std::memcmp(bytes, stored.data() + 1, 4), 0);
    // The slice is half-open: end - 1 is its last readable position and end is already outside.
    // m_image.data also holds the data entry added behind the block.
    const uint64_t end = first + m_image.data.size();
    EXPECT_EQ(m_reader->ReadDataArea(end - 1, bytes, 1, &read), RC_OK) << "the slice's last byte";
    EXPECT_EQ(ResultCode(m_reader->ReadDataArea(end, bytes, 1, &read)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_reader->ReadDataArea(first - 1, bytes, 1, &read)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_reader->ReadDataArea(0, bytes, 1, &read)), RC_INVALID_ARG);
}

// Uses a raw pointer instead of the fixture so that the test controls the final Release.
TEST(VoImgReaderEx, LastReleaseUninitialises) {
    TestImage image = test::SmallTestImage(100);
    ASSERT_TRUE(test::AddDataEntry(image, kVolumes, {2, 3, u"pw"}));
    ComPtr<CMemoryFile> file(new CMemoryFile(image.Build()));
    CVoImgReaderEx* reader = new CVoImgReaderEx;
    ASSERT_EQ(reader->InitEx(file.Get(), u"pw", true), RC_OK);
    EXPECT_EQ(ResultCode(reader->InitEx(file.Get(), u"pw", true)), RC_FAILED) << "already initialised";
    EXPECT_TRUE(reader->IsInitialised());
    // Still one extra reference: the refused second InitEx neither added one nor dropped the
    // first.
    EXPECT_EQ(ExtraReferences(file.Get()), 1u);
    // The count reaches 0 without a call to UninitEx, and the reader must still let go of the
    // file. The pointer is dead from here on.
    EXPECT_EQ(reader->Release(), 0u);
    EXPECT_EQ(ExtraReferences(file.Get()), 0u);
}

}  // namespace
}  // namespace imgmerge
