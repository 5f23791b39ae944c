// Merging the selected versions of real image sets through the merger, as a
// host drives it: every surviving version restores to exactly the bytes it
// restored to before, the numbering and kinds are those of the merged set,
// and nothing of the run is left behind.  Refusals change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/ImgMergeInitInfo.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "MergeSetSupport.h"

namespace imgmerge::test {
namespace {

struct MergeCase {
    const char* name;
    ChainPlan plan;
    uint32_t begin, end, resultKind;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

ChainPlan Plan(std::vector<uint32_t> kinds, uint32_t compression = 0, std::u16string password = {},
               uint64_t fileSizeLimit = 0, uint32_t volumes = 1) {
    return ChainPlan{std::move(kinds), compression, std::move(password), fileSizeLimit, volumes};
}

constexpr uint32_t Fu = kBackupFull, In = kBackupIncremental, Di = kBackupDifferential;

const MergeCase kMergeCases[] = {
    {"FullFromVersion0", Plan({Fu, In, In, In}), 0, 3, BACKUP_FULL},
    {"FullFromVersion0Lz4WithPassword", Plan({Fu, In, Di, In}, 3, u"pass word"), 0, 3, BACKUP_FULL},
    {"FullOfTheFirstTwo", Plan({Fu, In}, 5), 0, 1, BACKUP_FULL},
    {"IncrementalFromTheMiddleFastLz", Plan({Fu, In, In, In, In}, 1), 2, 4, BACKUP_INCREMENTAL},
    {"DifferentialWithADifferentialZlib", Plan({Fu, In, Di, In}, 5), 2, 3, BACKUP_DIFFERENTIAL},
    {"DifferentialWithoutADifferential", Plan({Fu, In, In, In}), 2, 3, BACKUP_DIFFERENTIAL},
    {"DifferentialWithoutADifferentialBackToOne", Plan({Fu, In, Di, In, In}, 3), 3, 4, BACKUP_DIFFERENTIAL},
    {"SingleDifferentialIntoAnIncremental", Plan({Fu, In, Di}), 2, 2, BACKUP_INCREMENTAL},
    {"SingleIncrementalIntoADifferential", Plan({Fu, In, In}, 0, u"pw"), 2, 2, BACKUP_DIFFERENTIAL},
    {"SingleFullInTheMiddle", Plan({Fu, In, Fu}), 2, 2, BACKUP_FULL},
    {"SingleVersion0", Plan({Fu}, 1), 0, 0, BACKUP_FULL},
    {"VersionsSpanningSeveralFiles", Plan({Fu, In, In, In}, 0, u"", 40 * 1024), 1, 3, BACKUP_INCREMENTAL},
    {"FullOfSeveralFilesEach", Plan({Fu, In, In}, 5, u"", 40 * 1024), 0, 2, BACKUP_FULL},
    {"SeveralVolumesWithPassword", Plan({Fu, In, Di, In}, 5, u"pw", 0, 3), 1, 3, BACKUP_INCREMENTAL},
    {"SeveralVolumesDifferentialSeveralFiles", Plan({Fu, Di, In, In}, 3, u"", 48 * 1024, 2), 2, 3, BACKUP_DIFFERENTIAL},
};

uint32_t KindFlag(uint32_t resultKind) {
    return resultKind == BACKUP_INCREMENTAL ? kBackupIncremental
                                            : resultKind == BACKUP_DIFFERENTIAL ? kBackupDifferential : 0;
}

class MergeSelectedVersions : public ::testing::TestWithParam<MergeCase> {
protected:
    void SetUp() override {
        const MergeCase& c = GetParam();
        ImageChainOptions options;
        options.name = u"disk";
        options.compression = c.plan.compression;
        options.password = c.plan.password;
        options.fileSizeLimit = c.plan.fileSizeLimit;
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        ASSERT_EQ(BuildChain(*chain, c.plan), RC_OK);
        extents = ExtentsOf(*chain);
        ASSERT_TRUE(RestoreEveryVersion(dir.Path(), c.plan.password, extents, &before));
        ASSERT_EQ(before.size(), c.plan.kinds.size());
        for (uint32_t v = 0; v < before.size(); ++v) {
            ASSERT_EQ(before[v].volumes[0], chain->ExpectedSectors(v, 0, extents[0].first, extents[0].count)) << v;
        }
    }

    TempFolder dir;
    std::unique_ptr<CImageChainBuilder> chain;
    std::vector<VolumeExtent> extents;
    std::vector<VersionImage> before;
};

TEST_P(MergeSelectedVersions, EverySurvivingVersionRestoresAsBefore) {
    const MergeCase& c = GetParam();
    ScopedBuiltParts parts;
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    const std::u16string first = plat::Utf8ToUtf16(chain->Files().front());
    ASSERT_EQ(merger->Init(first.c_str(), c.plan.password.c_str(), c.resultKind, c.begin, c.end), RC_OK);

    ASSERT_EQ(merger->Merge(), RC_OK);

    uint8_t progressRecord[progress::kSize];
    ASSERT_EQ(merger->GetProgressInfo(progressRecord), RC_OK);
    uint32_t percent = 0, state = 0;
    std::memcpy(&percent, progressRecord + progress::kPercent, 4);
    std::memcpy(&state, progressRecord + progress::kState, 4);
    EXPECT_EQ(percent, 100u);
    EXPECT_EQ(state, progress::STATE_FINISHED);

    std::vector<VersionImage> after;
    ASSERT_TRUE(RestoreEveryVersion(dir.Path(), c.plan.password, extents, &after, true))
        << "the merged set reads and checks";
    ASSERT_EQ(after.size(), before.size() - (c.end - c.begin));
    for (uint32_t v = 0; v < c.begin; ++v) EXPECT_TRUE(after[v] == before[v]) << "version " << v;
    EXPECT_EQ(after[c.begin].backupType, KindFlag(c.resultKind));
    EXPECT_TRUE(after[c.begin].volumes == before[c.end].volumes)
        << "the new version " << c.begin << " restores as version " << c.end << " did";

    for (const auto& [name, bytes] : FolderState(dir.Path())) {
        EXPECT_EQ(name.substr(name.size() - 4), ".kzi") << name << " is left behind";
    }
    for (uint32_t v = 0; v < c.begin; ++v) {
        for (const std::string& file : chain->FilesOfVersion(v)) EXPECT_TRUE(PathExists(file)) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeSelectedVersions, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgmerge::test
