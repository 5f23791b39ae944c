// Two mergers of one process on two image sets, the second running its whole
// merge while the first one's merge is under way and its journal open: each
// merger journals into its own log, so the first one goes on and ends well,
// or, failing after the second one finished, rolls back exactly its own set,
// and the second set stays merged.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "ImgMerge/PnImgMerge/merge/VoMergeSelImg.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/DurabilityModel.h"
#include "support/ImageChainBuilder.h"
#include "support/SetRestore.h"
#include "support/SweepSupport.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

uint32_t QuietHost(const void*, uint32_t, void*, uint32_t, uintptr_t) { return 0; }
void NoSleep(uint32_t) {}

Result MergeOnce(const std::string& firstFile) {
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    Result r = merger->SetCallback(&QuietHost, 0, 1, nullptr);
    if (Succeeded(r)) r = merger->Init(plat::Utf8ToUtf16(firstFile).c_str(), nullptr, BACKUP_FULL, 0, 1);
    if (Succeeded(r)) r = merger->Merge();
    return r;
}

// What runs in the middle of the first merge, once.
struct Interleave {
    std::string otherSet;  // the first file of the set the second merger merges
    Result otherResult = RC_FAILED;
    uint64_t failAfter = 0;  // then the first merge's change with this number fails (0: none)
    bool done = false;
};
Interleave* g_interleave = nullptr;

// The real merge of the selected versions, with the second merger's whole
// run before it: the first merger's log is open then, its moves journalled.
class InterleavingSelImg : public IMergeSelImgPart {
public:
    InterleavingSelImg(IJournal& journal, const IHostLink* host)
        : m_real(journal, host, &CImgMergeParts::CreateSteward) {}
    Result Init(const ImgRecordList& dependency, const ImgRecordList& earlier, const ImgRecordList& selected,
                const char16_t* password, uint32_t resultType) override {
        return m_real.Init(dependency, earlier, selected, password, resultType);
    }
    Result SetProcessCallback(MergeProcessFn fn, uintptr_t context) override {
        return m_real.SetProcessCallback(fn, context);
    }
    Result Merge() override {
        if (g_interleave && !g_interleave->done) {
            g_interleave->done = true;
            g_interleave->otherResult = MergeOnce(g_interleave->otherSet);
            if (g_interleave->failAfter)
                plat::fault::Arm(g_interleave->failAfter, plat::fault::Kind::FailFromThen, EIO);
        }
        return m_real.Merge();
    }
    const std::vector<VoFileRequest>& GetCreatedFileList() const override { return m_real.GetCreatedFileList(); }
    const uint8_t* GetMergedBackupInfo() const override { return m_real.GetMergedBackupInfo(); }

private:
    CVoMergeSelImg m_real;
};

std::unique_ptr<IMergeSelImgPart> NewInterleavingSelImg(IJournal& journal, const IHostLink* host) {
    return std::make_unique<InterleavingSelImg>(journal, host);
}

class TwoMergers : public ::testing::TestWithParam<uint64_t> {
protected:
    static void SetUpTestSuite() { dlopen(IMGMERGE_BUILD_DIR "/lib/libSteward.so", RTLD_NOW | RTLD_GLOBAL); }
    void SetUp() override {
        for (TempFolder* dir : {&m_first, &m_second}) {
            CImageChainBuilder chain(dir->Path(), ImageChainOptions{});
            ASSERT_EQ(BuildSampleChain(chain), RC_OK);  // 0 full, 1 incremental, 2 differential, 3 incremental
        }
        ImgMergePartsTable table = CImgMergeParts::Defaults();
        table.createMergeSelImg = &NewInterleavingSelImg;
        m_previous = CImgMergeParts::Replace(table);
        m_sleep = plat::SetSleepFunction(&NoSleep);  // a failed write's retries wait for nothing
    }
    void TearDown() override {
        plat::SetSleepFunction(m_sleep);
        plat::fault::Disarm();
        CImgMergeParts::Replace(m_previous);
        g_interleave = nullptr;
    }
    static std::vector<RestoredVersion> Restored(const std::string& folder) {
        std::vector<RestoredVersion> versions;
        std::string error;
        EXPECT_EQ(RestoreEveryVersion(folder, u"chain", u"", &versions, &error), RC_OK) << error;
        return versions;
    }
    // Versions 0 and 1 merged into one: what the set restores to after it.
    static std::vector<RestoredVersion> Merged(std::vector<RestoredVersion> before) {
        before.erase(before.begin());
        return before;
    }
    static std::string First(const TempFolder& dir) { return dir.Path() + "/chain_0.kzi"; }
    static bool SameVolumes(const std::vector<RestoredVersion>& a, const std::vector<RestoredVersion>& b) {
        if (a.size() != b.size()) return false;
        for (size_t v = 0; v < a.size(); ++v)
            if (a[v].volumes != b[v].volumes) return false;
        return true;
    }

    TempFolder m_first, m_second;
    ImgMergePartsTable m_previous;
    plat::SleepFunction m_sleep = nullptr;
};

// 0: the first merge goes on to its end; n: its nth change after the second
// merge fails, and from then on every one.
TEST_P(TwoMergers, EachRollsBackOrFinishesOnlyItsOwnSet) {
    const uint64_t failAfter = GetParam();
    const std::vector<RestoredVersion> firstBefore = Restored(m_first.Path());
    const std::vector<RestoredVersion> secondBefore = Restored(m_second.Path());
    FolderState firstFiles;
    ASSERT_TRUE(ReadFolderState(m_first.Path(), &firstFiles));
    ASSERT_EQ(firstBefore.size(), 4u);

    Interleave interleave{First(m_second), RC_FAILED, failAfter, false};
    g_interleave = &interleave;
    const Result first = MergeOnce(First(m_first));
    plat::fault::Disarm();
    ASSERT_TRUE(interleave.done);
    ASSERT_EQ(interleave.otherResult, RC_OK) << "the second merger, run while the first one's log is open";
    EXPECT_TRUE(SameVolumes(Restored(m_second.Path()), Merged(secondBefore)));

    if (failAfter == 0) {
        ASSERT_EQ(first, RC_OK) << "the second merger's run took nothing from the first one's journal";
        EXPECT_TRUE(SameVolumes(Restored(m_first.Path()), Merged(firstBefore)));
        return;
    }
    ASSERT_TRUE(Failed(first));
    // The first set's Recovery undoes exactly its own merge; the second set is not touched.
    FolderState secondFiles;
    ASSERT_TRUE(ReadFolderState(m_second.Path(), &secondFiles));
    ComPtr<CVoImgMerger> recoverer(new CVoImgMerger());
    ASSERT_EQ(recoverer->Recovery(plat::Utf8ToUtf16(m_first.Path()).c_str()), RC_OK);
    FolderState firstAfter, secondAfter;
    ASSERT_TRUE(ReadFolderState(m_first.Path(), &firstAfter));
    ASSERT_TRUE(ReadFolderState(m_second.Path(), &secondAfter));
    EXPECT_EQ(Diff(WithoutTimes(firstFiles), WithoutTimes(firstAfter)), "");
    EXPECT_EQ(Diff(secondFiles, secondAfter), "");
    EXPECT_TRUE(SameVolumes(Restored(m_first.Path()), firstBefore));
}

INSTANTIATE_TEST_SUITE_P(FirstMerge, TwoMergers, ::testing::Values(0u, 1u, 8u, 40u), [](const auto& info) {
    return info.param == 0 ? std::string("GoesOn") : "FailsFromItsChange" + std::to_string(info.param);
});

}  // namespace
}  // namespace imgmerge::test
