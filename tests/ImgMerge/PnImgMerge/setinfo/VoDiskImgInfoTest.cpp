// The current-format image-set information reader, reached the way the
// merger reaches it: through CDiskImgInfo with the readers this build has.
#include "ImgMerge/PnImgMerge/setinfo/VoDiskImgInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/DiskImgInfo.h"
#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "imagelib/format/LittleEndian.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

class VoDiskImgInfoTest : public testing::Test {
protected:
    void MakeChain(std::u16string password) {
        ImageChainOptions options;
        options.name = u"info";
        options.password = std::move(password);
        options.fileSizeLimit = 32 * 1024;
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        ASSERT_EQ(BuildSampleChain(*chain), RC_OK);
    }
    ComPtr<IDiskImgInfo> Opened(const std::string& path) {
        ComPtr<IDiskImgInfo> info(new CDiskImgInfo());
        EXPECT_EQ(info->Open(U16(path).c_str()), RC_OK) << path;
        return info;
    }

    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
};

TEST_F(VoDiskImgInfoTest, DescribesTheSetAndItsVersions) {
    MakeChain({});
    ComPtr<IDiskImgInfo> info = Opened(chain->Files().back());
    std::vector<VersionRecord> records(4);
    EXPECT_EQ(ResultCode(info->GetVersionList(records.data(), 4)), RC_FAILED) << "before SetPassword";
    EXPECT_EQ(ResultCode(info->SetPassword(u"x", 2)), RC_PASSWORD_MISMATCH) << "a password for an open set";
    ASSERT_EQ(info->SetPassword(nullptr, 0), RC_OK);

    uint8_t block[imginfo::kSize];
    std::memset(block, 0xEE, sizeof(block));
    ASSERT_EQ(info->GetImgInfo(block), RC_OK);
    EXPECT_EQ(LoadLe32(block + imginfo::kBlockSize), imginfo::kSize);
    EXPECT_EQ(LoadLe32(block + imginfo::kBackupType), kBackupIncremental);
    EXPECT_EQ(LoadLe32(block + imginfo::kLastVersion), 3u);
    EXPECT_EQ(LoadLe32(block + imginfo::kVersionCount), 4u);
    EXPECT_EQ(LoadLe32(block + imginfo::kFlags), kImgInfoFlagAlways | kImgInfoFlagFileLengths);
    EXPECT_EQ(LoadLe32(block + imginfo::kFileCount), chain->Files().size());
    const VoVersionIdentity identity = chain->IdentityOf(3);
    EXPECT_EQ(std::memcmp(block + imginfo::kTime, &identity, 8), 0);
    EXPECT_EQ(std::memcmp(block + imginfo::kBackupInfo, chain->ImageSetRecord().data() + 16, 160), 0);

    EXPECT_EQ(ResultCode(info->GetVersionList(records.data(), 3)), RC_FAILED) << "one record short";
    ASSERT_EQ(info->GetVersionList(records.data(), 4), RC_OK);
    for (uint32_t v = 0; v < 4; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        EXPECT_EQ(records[v].version, v);
        EXPECT_EQ(records[v].firstFile, chain->FirstFileOfVersion(v));
        EXPECT_EQ(records[v].fileCount, chain->FilesOfVersion(v).size());
        EXPECT_EQ(records[v].backupFlags, chain->BackupType(v));
        EXPECT_EQ(records[v].volumeCount, 3u);
        const VoVersionIdentity made = chain->IdentityOf(v);
        EXPECT_EQ(std::memcmp(&records[v].time, &made, 8), 0);
    }
    EXPECT_EQ(info->Close(), RC_OK);
    EXPECT_EQ(ResultCode(info->GetImgInfo(block)), RC_FAILED) << "closed";
}

TEST_F(VoDiskImgInfoTest, AProtectedSetOpensOnlyWithItsPasswordInBytes) {
    MakeChain(u"open sesame");
    ComPtr<IDiskImgInfo> info = Opened(chain->Files().back());
    const char16_t* password = u"open sesame";
    EXPECT_EQ(ResultCode(info->SetPassword(nullptr, 0)), RC_PASSWORD_MISMATCH);
    EXPECT_EQ(ResultCode(info->SetPassword(password, 11)), RC_PASSWORD_MISMATCH) << "characters, not bytes";
    EXPECT_EQ(ResultCode(info->SetPassword(u"open sesamE", 22)), RC_PASSWORD_MISMATCH);
    ASSERT_EQ(info->SetPassword(password, 22), RC_OK);
    uint8_t block[imginfo::kSize] = {};
    ASSERT_EQ(info->GetImgInfo(block), RC_OK);
    EXPECT_EQ(LoadLe32(block + imginfo::kFlags) & kImgInfoFlagPassword, kImgInfoFlagPassword);
    std::vector<VersionRecord> records(8);
    ASSERT_EQ(info->GetVersionList(records.data(), 8), RC_OK);
    EXPECT_EQ(records[2].backupFlags, kBackupDifferential);
}

TEST_F(VoDiskImgInfoTest, AFileThatIsNotTheLastOfItsVersionHasNoVersionsToList) {
    MakeChain({});
    ComPtr<IDiskImgInfo> info = Opened(chain->FilesOfVersion(0)[0]);
    ASSERT_EQ(info->SetPassword(nullptr, 0), RC_OK) << "no file-length table: nothing to open";
    uint8_t block[imginfo::kSize] = {};
    EXPECT_EQ(ResultCode(info->GetImgInfo(block)), RC_FAILED);
    VersionRecord record{};
    EXPECT_EQ(ResultCode(info->GetVersionList(&record, 1)), RC_FAILED);
}

TEST_F(VoDiskImgInfoTest, OnlyAFileOfAnotherFormatGivesCode1) {
    const std::string text = dir / "notes.kzi";
    ASSERT_TRUE(WriteWholeFile(text, std::string(8192, 'n')));
    ComPtr<IDiskImgInfo> info(new CDiskImgInfo());
    const Result other = info->Open(U16(text).c_str());
    EXPECT_EQ(ResultCode(other), RC_FAILED);
    EXPECT_EQ(ResultModule(other), MODULE_MERGE);
    EXPECT_EQ(ResultCode(info->Open(U16(dir / "absent.kzi").c_str())), RC_FILE_NOT_FOUND);
    EXPECT_EQ(ResultCode(info->Open(nullptr)), RC_INVALID_ARG);
}

// An older-format reader that only counts how often it is asked.
int g_olderAsked = 0;
class CountingOlderReader : public CPlainCountImpl<IDiskImgInfo> {
public:
    Result Open(const char16_t*) override {
        ++g_olderAsked;
        return MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
    }
    Result GetImgInfo(void*) override { return RC_OK; }
    Result GetVersionList(void*, uint32_t) override { return RC_OK; }
    Result Reserved7() override { return RC_OK; }
    Result Reserved8() override { return RC_OK; }
    Result Reserved9() override { return RC_OK; }
    Result Reserved10() override { return RC_OK; }
    Result Reserved11() override { return RC_OK; }
    Result Reserved12() override { return RC_OK; }
    Result SetPassword(const char16_t*, uint32_t) override { return RC_OK; }
    Result Close() override { return RC_OK; }
    Result Reserved15() override { return RC_OK; }
    Result Reserved16() override { return RC_OK; }
};
IDiskImgInfo* MakeCountingOlder() { return new CountingOlderReader(); }

TEST_F(VoDiskImgInfoTest, OnlyAFileOfAnotherFormatGoesToTheOlderReader) {
    MakeChain({});
    const DiskImgReaderFactories previous =
        CDiskImgInfo::SetReaderFactories({&CreateVoDiskImgInfo, &MakeCountingOlder});
    g_olderAsked = 0;
    const std::string text = dir / "older.kzi";
    ASSERT_TRUE(WriteWholeFile(text, std::string(8192, 'o')));
    std::string cut = ReadWholeFile(chain->Files().back());
    cut.resize(cut.size() - 100);
    const std::string misaligned = dir / "cut.kzi";
    ASSERT_TRUE(WriteWholeFile(misaligned, cut));
    struct Case {
        std::string path;
        uint32_t code;
        int olderAsked;
    };
    const Case cases[] = {
        {chain->Files().back(), RC_OK, 0},
        {text, RC_BAD_DATA, 1},             // not of this format: the older reader's answer
        {misaligned, RC_BAD_FILE_SIZE, 0},  // of this format, damaged: the current reader's answer
        {dir / "absent.kzi", RC_FILE_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        g_olderAsked = 0;
        ComPtr<IDiskImgInfo> info(new CDiskImgInfo());
        EXPECT_EQ(ResultCode(info->Open(U16(c.path).c_str())), c.code) << c.path;
        EXPECT_EQ(g_olderAsked, c.olderAsked) << c.path;
    }
    CDiskImgInfo::SetReaderFactories(previous);
}

TEST_F(VoDiskImgInfoTest, TheInnerReadersOwnAnswers) {
    MakeChain({});
    ComPtr<IDiskImgInfo> inner(CreateVoDiskImgInfo());
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->Open(U16(chain->Files().back()).c_str()), RC_OK);
    EXPECT_EQ(ResultCode(inner->Open(U16(chain->Files().back()).c_str())), RC_NOT_READY) << "open already";
    EXPECT_EQ(ResultCode(inner->Reserved7()), RC_UNSUPPORTED);
    EXPECT_EQ(ResultCode(inner->QueryInterface(1, nullptr)), RC_FAILED);
    void* out = &inner;
    EXPECT_EQ(inner->QueryInterface(1, &out), RC_OK);
    EXPECT_EQ(out, &inner) << "left untouched";
    EXPECT_EQ(ResultCode(inner->GetImgInfo(nullptr)), RC_FAILED);
}

}  // namespace
}  // namespace imgmerge::test
