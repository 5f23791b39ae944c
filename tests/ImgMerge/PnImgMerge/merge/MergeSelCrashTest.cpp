// A merge of the newest versions of a real set that dies inside the
// selected-version merger is rolled back exactly by Recovery; one that lost
// power after it returned keeps its new version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "MergeSetSupport.h"
#include "support/CrashChild.h"
#include "support/DurabilityModel.h"

namespace imgmerge::test {
namespace {

// Runs merges of versions 1 to 3 in a child process, ends them at a chosen call or replays their
// journal as a power loss, and then checks what Recovery makes of the folder. SetUp builds a
// four-version, two-volume set and keeps two references: the folder state in initial and the
// restored sectors in before. The child works on the same folder as the parent, so a test that
// needs another run first puts the starting state back with Materialise. Recovery then runs in the
// parent.
class MergeSelCrash : public ::testing::Test {
protected:
    void SetUp() override {
        ImageChainOptions options;
        options.name = u"disk";
        options.compression = 3;
        options.password = u"pw";
        options.fileSizeLimit = 40 * 1024;
        chain = std::make_unique<CImageChainBuilder>(dir.Path(), options);
        ChainPlan plan;
        // Version 3 is the newest, so merging 1 to 3 leaves no later version that would need
        // rebasing.
        plan.kinds = {kBackupFull, kBackupIncremental, kBackupDifferential, kBackupIncremental};
        plan.volumes = 2;
        ASSERT_EQ(BuildChain(*chain, plan), RC_OK);
        extents = ExtentsOf(*chain);
        ASSERT_TRUE(RestoreEveryVersion(dir.Path(), u"pw", extents, &before));
        std::string error;
        ASSERT_TRUE(ReadFolderState(dir.Path(), &initial, &error)) << error;
    }

    // Merges versions 1 to 3 into an incremental one, as a host would.
    Result MergeNewest() {
        ComPtr<CVoImgMerger> merger(new CVoImgMerger());
        const std::u16string first = plat::Utf8ToUtf16(chain->Files().front());
        Result r = merger->Init(first.c_str(), u"pw", BACKUP_INCREMENTAL, 1, 3);
        if (Succeeded(r)) r = merger->Merge();
        return r;
    }
    Result Recover() {
        // A new merger without Init: the folder path is all that Recovery gets, as in a process
        // started after the crash.
        ComPtr<CVoImgMerger> merger(new CVoImgMerger());
        return merger->Recovery(plat::Utf8ToUtf16(dir.Path()).c_str());
    }
    FolderState Now() {
        FolderState state;
        std::string error;
        EXPECT_TRUE(ReadFolderState(dir.Path(), &state, &error)) << error;
        return state;
    }

    // The journal has its own folder, because dir is compared whole and an extra file in it would
    // look like a leftover.
    TempFolder dir, journalDir;
    std::unique_ptr<CImageChainBuilder> chain;
    std::vector<VolumeExtent> extents;
    std::vector<VersionImage> before;
    FolderState initial;
    ScopedBuiltParts parts;
};

// The image files of a state, without the superseded ones a crash after the
// commit may leave under their temporary names.
// Their bytes only: the new files of two runs are made at different times.
FolderState ImageFilesOf(const FolderState& state) {
    FolderState images;
    for (const auto& [name, file] : state.files) {
        // The size test keeps size() - 4 from wrapping on short names. Folders are not copied, so
        // a caller that cares about them checks them separately.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".kzi") images.files[name].bytes = file.bytes;
    }
    return images;
}

TEST_F(MergeSelCrash, ACrashIsRolledBackExactlyUntilTheMergeCommits) {
    // An undisturbed run comes first: its call count places the crash points, and its folder is
    // the reference for a committed merge.
    const ChildOutcome full = RunInChild([&](std::string*) { return MergeNewest(); });
    ASSERT_TRUE(full.reported && Succeeded(full.result)) << full.Describe();
    // Keeps the subtractions below in range: with 61 calls the six points are 32, 38, 45, 41, 44
    // and 56.
    ASSERT_GT(full.calls, 60u);
    const FolderState merged = Now();
    std::string error;
    // The run above merged the real folder. A crash point only matches the counted calls if the
    // next run starts from the same state.
    ASSERT_TRUE(Materialise(initial, dir.Path(), &error)) << error;

    // The moves take the first half of the calls; the commit and the
    // deletions after it the last fifteen or so.
    int rolledBack = 0;
    for (const uint64_t call : {full.calls / 2 + 2, full.calls * 5 / 8, full.calls * 3 / 4, full.calls - 20,
                                full.calls - 17, full.calls - 5}) {
        const ChildOutcome out = RunInChild([&](std::string*) { return MergeNewest(); }, {ChildFault::Kind::Crash, call});
        ASSERT_TRUE(out.crashed) << "call " << call << ": " << out.Describe();
        ASSERT_EQ(Recover(), RC_OK) << "call " << call;
        const FolderState recovered = Now();
        // The whole state is compared here, not just the image files, so a recovery folder or
        // stray file left by the rollback counts as not rolled back.
        if (recovered == initial) {
            ++rolledBack;
        } else {
            // Committed: exactly the merged set, at most with superseded files left over.
            EXPECT_TRUE(ImageFilesOf(recovered) == ImageFilesOf(merged))
                << "crash at call " << call << " left neither the old nor the new set:\n"
                << Diff(ImageFilesOf(merged), ImageFilesOf(recovered));
            EXPECT_TRUE(recovered.folders.empty()) << "call " << call;
        }
        ASSERT_TRUE(Materialise(initial, dir.Path(), &error)) << error;
    }
    // Four of the six points must roll back, which leaves room for two after the commit. Without
    // this the loop would also pass if every crash fell after the commit.
    EXPECT_GE(rolledBack, 4) << "the crashes inside the selected-version merge are rolled back";
}

TEST_F(MergeSelCrash, APowerLossAfterTheMergeReturnedKeepsTheNewVersion) {
    DurabilityModel model;
    std::string error;
    ASSERT_TRUE(model.Snapshot(dir.Path(), &error)) << error;
    const std::string journal = journalDir / "journal";
    const ChildOutcome out = RunInChild([&](std::string*) { return MergeNewest(); }, {}, journal);
    ASSERT_TRUE(out.reported && Succeeded(out.result)) << out.Describe();
    ASSERT_TRUE(model.Replay(journal, &error)) << error;
    for (const std::string& problem : model.Problems()) ADD_FAILURE() << "model: " << problem;

    ASSERT_TRUE(Materialise(model.AfterPowerLoss(), dir.Path(), &error)) << error;
    ASSERT_EQ(Recover(), RC_OK) << "nothing is left to undo";

    std::vector<VersionImage> after;
    ASSERT_TRUE(RestoreEveryVersion(dir.Path(), u"pw", extents, &after, true))
        << "every byte of the new version was durable before the merge committed";
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[0] == before[0]);
    EXPECT_TRUE(after[1].volumes == before[3].volumes);
    EXPECT_EQ(after[1].backupType, kBackupIncremental);
}

}  // namespace
}  // namespace imgmerge::test

namespace imgmerge::test {
namespace {

TEST_F(MergeSelCrash, APowerLossInsideTheMergeIsRolledBackExactly) {
    const ChildOutcome full = RunInChild([&](std::string*) { return MergeNewest(); });
    ASSERT_TRUE(full.reported && Succeeded(full.result)) << full.Describe();
    std::string error;
    ASSERT_TRUE(Materialise(initial, dir.Path(), &error)) << error;
    const std::string journal = journalDir / "journal";
    // Unlike the crash test, no committed outcome is accepted here, so both points stay well
    // before the end of the run: with 100 calls, 52 and 75.
    for (const uint64_t call : {full.calls / 2 + 2, full.calls * 3 / 4}) {
        DurabilityModel model;
        ASSERT_TRUE(model.Snapshot(dir.Path(), &error)) << error;
        const ChildOutcome out =
            RunInChild([&](std::string*) { return MergeNewest(); }, {ChildFault::Kind::Crash, call}, journal);
        ASSERT_TRUE(out.crashed) << out.Describe();
        ASSERT_TRUE(model.Replay(journal, &error)) << error;
        for (const std::string& problem : model.Problems()) ADD_FAILURE() << "model: " << problem;
        // One crash gives two folder states to recover from. Each is laid down afresh, so the
        // second does not start from what Recovery made of the first.
        for (const FolderState& lost : {model.AfterPowerLoss(), model.AfterTornPowerLoss(call)}) {
            ASSERT_TRUE(Materialise(lost, dir.Path(), &error)) << error;
            ASSERT_EQ(Recover(), RC_OK) << "call " << call;
            const FolderState recovered = Now();
            EXPECT_TRUE(recovered == initial) << "power loss at call " << call << ":\n" << Diff(initial, recovered);
        }
        ASSERT_TRUE(Materialise(initial, dir.Path(), &error)) << error;
    }
}

}  // namespace
}  // namespace imgmerge::test
