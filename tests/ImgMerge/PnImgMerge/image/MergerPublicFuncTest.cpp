// The shared helpers: path rules of image files, file existence, deletion and
// attributes, backup kinds and version groups, volume identity, MD5 digests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "../MergeTestSupport.h"
#include "platform/FaultInjection.h"

namespace imgmerge::test {
namespace {

// One row type serves two tests: folder is the expected output, a folder in the first and a
// renamed file in the second, and null where the call must fail. units is the size of the output
// buffer in UTF-16 units.
struct SavePathCase {
    const char16_t* path;
    uint32_t units;
    uint32_t code;
    const char16_t* folder;
};

TEST(GetImgSavePath, TakesTheFolderPart) {
    const SavePathCase cases[] = {
        {u"D:\\a\\b.kzi", 272, RC_OK, u"D:\\a"},
        {u"/srv/set/b.kzi", 272, RC_OK, u"/srv/set"},
        {u"/srv\\set/b.kzi", 272, RC_OK, u"/srv\\set"},  // the last separator of either kind
        {u"b.kzi", 272, RC_OK, u"b.kzi"},                // no separator: unchanged
        {u"\\b.kzi", 272, RC_OK, u"\\b.kzi"},            // a separator in the first place does not count
        {u"/b.kzi", 272, RC_OK, u"/b.kzi"},
        {u"/srv/set/", 272, RC_OK, u"/srv/set"},
        {u"D:\\a\\b.kzi", 4, RC_BUFFER_TOO_SMALL, nullptr},  // folder "D:\a" is 4 units
        {u"D:\\a\\b.kzi", 5, RC_OK, u"D:\\a"},
        {u"D:\\a\\b.kzi", 0, RC_INVALID_ARG, nullptr},
    };
    // In D:\a\b.kzi the last separator is at index 4, so the folder has 4 units and needs 5 with
    // its terminator. A buffer of 4 is therefore too small and one of 5 just fits. A size of 0 is
    // not "too small" but a bad argument.
    for (const SavePathCase& c : cases) {
        char16_t out[272] = {};
        EXPECT_EQ(ResultCode(CMergerPublicFunc::GetImgSavePath(out, c.units, c.path)), c.code) << U8(c.path);
        if (c.folder) {
            EXPECT_EQ(std::u16string(out), c.folder) << U8(c.path);
        }
    }
    char16_t out[8];
    EXPECT_EQ(ResultCode(CMergerPublicFunc::GetImgSavePath(out, 8, nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::GetImgSavePath(nullptr, 8, u"/a/b")), RC_INVALID_ARG);
}

TEST(GetImgRenamedFileName, ReplacesTheExtensionWithDotT) {
    const SavePathCase cases[] = {
        {u"a.kzi", 272, RC_OK, u"a.T"},
        {u"/srv/set_2.kzi", 272, RC_OK, u"/srv/set_2.T"},
        {u"/srv/set_2.abc", 272, RC_OK, u"/srv/set_2.T"},  // the extension itself is not compared
        {u"abc", 272, RC_BAD_DATA, nullptr},
        {u".kzi", 272, RC_BAD_DATA, nullptr},    // four characters only
        {u"ab_xyz", 272, RC_BAD_DATA, nullptr},  // no dot four characters before the end
        {u"a.kzi", 5, RC_BUFFER_TOO_SMALL, nullptr},
        {u"a.kzi", 6, RC_OK, u"a.T"},
    };
    // The last four units are replaced by ".T" when a dot stands in front of the last three. The
    // buffer must hold the whole old name with its terminator, not just the shorter result: a.kzi
    // needs 6 units although a.T would fit in 4. The name must also have more than four units, so
    // ".kzi" alone is refused.
    for (const SavePathCase& c : cases) {
        char16_t out[272] = {};
        EXPECT_EQ(ResultCode(CMergerPublicFunc::GetImgRenamedFileName(c.path, out, c.units)), c.code) << U8(c.path);
        if (c.folder) {
            EXPECT_EQ(std::u16string(out), c.folder);
        }
    }
    ImageRecord record{};
    // Eight units and the terminator make 18 bytes.
    std::memcpy(record.path, u"/x/y.kzi", 18);
    char16_t out[272] = {};
    EXPECT_EQ(CMergerPublicFunc::GetImgRenamedFileName(&record, out, 272), RC_OK);
    EXPECT_EQ(std::u16string(out), u"/x/y.T");
    // The cast picks the overload that takes a record; a bare nullptr would fit the overload for
    // paths as well.
    EXPECT_EQ(ResultCode(CMergerPublicFunc::GetImgRenamedFileName(static_cast<const ImageRecord*>(nullptr), out, 272)),
              RC_INVALID_ARG);
}

// File numbers are the positions in the list, so a test can tell by number which records ended up
// where. Fields not set here are zero.
std::vector<ImageRecord> Records(const std::vector<std::pair<uint32_t, uint32_t>>& versionAndFlags) {
    std::vector<ImageRecord> records(versionAndFlags.size());
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].version = versionAndFlags[i].first;
        records[i].fileNumber = static_cast<uint32_t>(i);
        records[i].backupFlags = versionAndFlags[i].second;
    }
    return records;
}

// The list points into the caller's vector, which must outlive the list and must not grow while it
// is used.
ImgRecordList Pointers(std::vector<ImageRecord>& records) {
    ImgRecordList list;
    for (ImageRecord& r : records) list.push_back(&r);
    return list;
}

TEST(GetBackupType, ReadsTheLastRecord) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {F, BACKUP_FULL},      {I, BACKUP_INCREMENTAL}, {D, BACKUP_DIFFERENTIAL}, {I | D, BACKUP_INCREMENTAL},
        {0x0001, BACKUP_FULL},
    };
    for (const auto& [flags, type] : cases) {
        // The first record is differential in every row, so code that looked at the wrong end
        // would return that kind. With both flags set incremental wins, and with neither of them
        // the backup counts as full.
        auto records = Records({{0, D}, {0, flags}});  // only the last one counts
        uint32_t out = 99;
        ASSERT_EQ(CMergerPublicFunc::GetBackupType(Pointers(records), &out), RC_OK);
        EXPECT_EQ(out, type) << std::hex << flags;
    }
    uint32_t out = 0;
    // An empty list has no last record, and that is an error here, unlike in GroupImgByVersion,
    // which accepts it.
    EXPECT_EQ(ResultCode(CMergerPublicFunc::GetBackupType({}, &out)), RC_INVALID_ARG);
}

TEST(GroupImgByVersion, CutsRunsOfOneVersion) {
    // Versions 3, 3, 4, 3 give three groups. The last 3 starts a group of its own because only
    // neighbours are joined, so a caller that wants one group per version must pass the records
    // sorted by version.
    auto records = Records({{3, F}, {3, F}, {4, I}, {3, F}});
    ImgGroupList groups;
    ASSERT_EQ(CMergerPublicFunc::GroupImgByVersion(&groups, Pointers(records)), RC_OK);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(FileNumbers(groups[0]), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(FileNumbers(groups[1]), (std::vector<uint32_t>{2}));
    EXPECT_EQ(FileNumbers(groups[2]), (std::vector<uint32_t>{3}));
    EXPECT_EQ(CMergerPublicFunc::FreeImgGroups(&groups), RC_OK);
    EXPECT_TRUE(groups.empty());
    // An empty input succeeds and yields no groups.
    ASSERT_EQ(CMergerPublicFunc::GroupImgByVersion(&groups, {}), RC_OK);
    EXPECT_TRUE(groups.empty());
}

// The second argument is how many lengths to add from the start, from 1 up to the size of the
// list; 0 and 4 are refused for three lengths. The middle length is 2 to the power of 32, so a sum
// kept in 32 bits would come out as 107.
TEST(GetFileDataSize, SumsTheLengthsBeforeAFile) {
    const std::vector<uint64_t> lengths = {100, 0x100000000ull, 7};
    uint64_t out = 0;
    ASSERT_EQ(CMergerPublicFunc::GetFileDataSize(lengths, 3, &out), RC_OK);
    EXPECT_EQ(out, 0x100000000ull + 107);
    ASSERT_EQ(CMergerPublicFunc::GetFileDataSize(lengths, 1, &out), RC_OK);
    EXPECT_EQ(out, 100u);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::GetFileDataSize(lengths, 0, &out)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::GetFileDataSize(lengths, 4, &out)), RC_INVALID_ARG);
}

TEST(Md5Key, DigestsAndChecks) {
    const char* abc = "abc";
    // The well-known MD5 digest of the three letters "abc".
    const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    uint8_t digest[16] = {};
    ASSERT_EQ(CMergerPublicFunc::GetMd5Key(abc, 3, digest), RC_OK);
    EXPECT_EQ(std::memcmp(digest, expected, 16), 0);
    EXPECT_EQ(CMergerPublicFunc::CheckMd5Key(abc, 3, expected), RC_OK);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::CheckMd5Key("abd", 3, expected)), RC_BAD_DATA);
    // The same buffer with one byte less must fail too, so the length takes part in the check and
    // not just the pointer.
    EXPECT_EQ(ResultCode(CMergerPublicFunc::CheckMd5Key(abc, 2, expected)), RC_BAD_DATA);

    // A digest routine that refuses its arguments is reported as a failed digest.
    const Result r = CMergerPublicFunc::GetMd5Key(nullptr, 3, digest);
    EXPECT_EQ(ResultCode(r), RC_DIGEST_FAILED);
    EXPECT_EQ(ResultModule(r), MODULE_MERGE);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::GetMd5Key(abc, 3, nullptr)), RC_DIGEST_FAILED);
    // A digest that could not be computed keeps its own code here. A caller can thus tell "could
    // not check" from "does not match", which is RC_BAD_DATA.
    EXPECT_EQ(ResultCode(CMergerPublicFunc::CheckMd5Key(nullptr, 3, expected)), RC_DIGEST_FAILED);
}

TEST(IsSameVolumeInfo, ComparesTheIdentifyingFieldsOnly) {
    uint8_t a[kVolumeInfoSize];
    // The pattern makes neighbouring bytes differ, so a field read one byte off is not hidden by
    // equal values.
    for (size_t i = 0; i < sizeof a; ++i) a[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t b[kVolumeInfoSize];
    std::memcpy(b, a, sizeof a);
    EXPECT_TRUE(CMergerPublicFunc::IsSameVolumeInfo(a, b));

    // One byte of each compared field (first and last byte of the wider ones).
    const size_t compared[] = {312, 319, 320, 323, 296, 303, 356, 359, 328, 331, 360,
                               363, 340, 341, 342, 343, 336, 339, 334, 335, 10,  11};
    for (const size_t offset : compared) {
        // The copy is restored before each change, so exactly one byte differs and a failure
        // points to its offset.
        std::memcpy(b, a, sizeof a);
        b[offset] ^= 0x01;
        EXPECT_FALSE(CMergerPublicFunc::IsSameVolumeInfo(a, b)) << offset;
    }
    // Bytes outside the fields, and the other bits of the word at 326.
    const size_t ignored[] = {0, 9, 12, 295, 321, 322, 324, 325, 332, 344, 355, 364, 371};
    // Many of these offsets border on a compared field, such as 9 and 12 around 10 and 11, to
    // catch a comparison that is too wide. 321 and 322 show that 320 and 323 are two single bytes
    // and not the ends of one field.
    for (const size_t offset : ignored) {
        std::memcpy(b, a, sizeof a);
        b[offset] ^= 0xFF;
        EXPECT_TRUE(CMergerPublicFunc::IsSameVolumeInfo(a, b)) << offset;
    }
    std::memcpy(b, a, sizeof a);
    // Flipping with 0xDF changes all bits of the byte except 0x20, and the volumes still match.
    // The later flip of 0x20 alone breaks the match, so this one bit is all that counts in the
    // word.
    b[326] ^= 0xDF;  // every bit but 0x20
    b[327] ^= 0xFF;
    EXPECT_TRUE(CMergerPublicFunc::IsSameVolumeInfo(a, b));
    b[326] ^= 0x20;
    EXPECT_FALSE(CMergerPublicFunc::IsSameVolumeInfo(a, b));
    EXPECT_FALSE(CMergerPublicFunc::IsSameVolumeInfo(a, nullptr));
}

class FileHelpers : public ::testing::Test {
protected:
    // An armed fault is process-wide. Disarming in the destructor also covers a test that an
    // ASSERT ends early.
    ~FileHelpers() override { plat::fault::Disarm(); }
    std::u16string Path(const std::string& name) const { return U16(folder.File(name)); }
    ScratchFolder folder;
};

TEST_F(FileHelpers, IsFileExistSeesFilesAndPatterns) {
    WriteFile(folder.File("a.kzi"));
    struct Case {
        std::u16string path;
        uint32_t code;
        bool exists;
    } cases[] = {
        {Path("a.kzi"), RC_OK, true},
        {Path("b.kzi"), RC_OK, false},
        {Path("*.kzi"), RC_OK, true},
        {Path("*.T"), RC_OK, false},
        {Path("missing/a.kzi"), RC_OK, false},                        // missing folder: a plain false
        {Path("a.kzi/inside"), RC_OK, false},                         // a file taken for a folder
        {Path(std::string(300, 'n')), RC_SYSTEM_CALL_FAILED, false},  // name too long
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that succeeds without setting
        // the output fails the row.
        bool exists = !c.exists;
        EXPECT_EQ(ResultCode(CMergerPublicFunc::IsFileExist(c.path.c_str(), &exists)), c.code) << U8(c.path);
        if (c.code == RC_OK) {
            EXPECT_EQ(exists, c.exists) << U8(c.path);
        }
    }
    bool exists = false;
    EXPECT_EQ(ResultCode(CMergerPublicFunc::IsFileExist(nullptr, &exists)), RC_INVALID_ARG);
}

TEST_F(FileHelpers, DeleteFileExDeletesReadOnlyFilesAndToleratesMissingOnes) {
    // Three situations count as success: a read-only file that gets deleted, a file that is
    // already gone, and a path whose folder does not exist. The caller's goal, no file at that
    // path, is met in each of them.
    WriteFile(folder.File("ro.kzi"));
    ASSERT_EQ(chmod(folder.File("ro.kzi").c_str(), 0444), 0);
    EXPECT_EQ(CMergerPublicFunc::DeleteFileEx(Path("ro.kzi").c_str()), RC_OK);
    EXPECT_FALSE(Exists(folder.File("ro.kzi")));
    EXPECT_EQ(CMergerPublicFunc::DeleteFileEx(Path("ro.kzi").c_str()), RC_OK) << "already gone";
    EXPECT_EQ(CMergerPublicFunc::DeleteFileEx(Path("none/x.kzi").c_str()), RC_OK);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::DeleteFileEx(nullptr)), RC_INVALID_ARG);
}

TEST_F(FileHelpers, DeleteFileExReportsWhatStopsIt) {
    ASSERT_EQ(mkdir(folder.File("sub").c_str(), 0755), 0);
    // A folder is not removed, although it is empty.
    EXPECT_EQ(ResultCode(CMergerPublicFunc::DeleteFileEx(Path("sub").c_str())), RC_DELETE_FAILED);
    EXPECT_TRUE(Exists(folder.File("sub")));

    WriteFile(folder.File("a.kzi"));
    // An error other than access denied is not tried again. The fault hits just the first call, so
    // a second attempt would have deleted the file.
    plat::fault::Arm(1, plat::fault::Kind::Fail, EIO);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::DeleteFileEx(Path("a.kzi").c_str())), RC_DELETE_FAILED);
    EXPECT_TRUE(Exists(folder.File("a.kzi")));

    // Access denied once: the attribute is reset and the second delete goes through.
    plat::fault::Arm(1, plat::fault::Kind::Fail, EACCES);
    EXPECT_EQ(CMergerPublicFunc::DeleteFileEx(Path("a.kzi").c_str()), RC_OK);
    EXPECT_FALSE(Exists(folder.File("a.kzi")));

    WriteFile(folder.File("b.kzi"));
    // From the first call on every attempt is refused, so the second delete fails too and the
    // error is reported. This shows that the retry happens once and does not loop.
    plat::fault::Arm(1, plat::fault::Kind::FailFromThen, EACCES);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::DeleteFileEx(Path("b.kzi").c_str())), RC_DELETE_FAILED);
    plat::fault::Disarm();
    EXPECT_TRUE(Exists(folder.File("b.kzi")));
}

TEST_F(FileHelpers, ChangeFileAttributesSetsAndClears) {
    WriteFile(folder.File("a.kzi"));
    ASSERT_EQ(chmod(folder.File("a.kzi").c_str(), 0444), 0);
    const std::u16string path = Path("a.kzi");
    // The second argument holds the attributes to set and the third those to clear. Clearing
    // read-only on mode 0444 gives the owner write permission back and leaves group and others at
    // 044.
    EXPECT_EQ(CMergerPublicFunc::ChangeFileAttributes(path.c_str(), 0, plat::FILE_ATTRIBUTE_READONLY), RC_OK);
    struct stat st {};
    ASSERT_EQ(stat(folder.File("a.kzi").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR) << "writable again";
    EXPECT_EQ(st.st_mode & 0077, 0044u) << "the other permissions are kept";
    EXPECT_EQ(CMergerPublicFunc::ChangeFileAttributes(path.c_str(), plat::FILE_ATTRIBUTE_READONLY, 0), RC_OK);
    EXPECT_EQ(plat::GetFileAttributes(path.c_str()) & plat::FILE_ATTRIBUTE_READONLY, plat::FILE_ATTRIBUTE_READONLY);
    // A path that does not exist is an error here, unlike in DeleteFileEx.
    EXPECT_EQ(ResultCode(CMergerPublicFunc::ChangeFileAttributes(Path("none").c_str(), 0, 1)), RC_SYSTEM_CALL_FAILED);
    EXPECT_EQ(ResultCode(CMergerPublicFunc::ChangeFileAttributes(nullptr, 0, 1)), RC_INVALID_ARG);
}

}  // namespace
}  // namespace imgmerge::test
