// How a roll-back goes through a long journal: entries with nothing to undo
// cost no transaction record and no sync, a stop ends it where it stands (the
// next run goes on from there), and the two names a move cut short left
// behind are made one again.
#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestJournal.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::PathExists;
using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

class RecoveryReplay : public ::testing::Test {
public:
    void SetUp() override {
        m_log = m_dir / "VORecovery";
        ASSERT_EQ(mkdir(m_log.c_str(), 0777), 0);
        ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(U16(m_log).c_str())), RC_OK);
    }
    void TearDown() override { TestJournal().CloseLogFile(false); }

    Result Recover(CMergeRecoveryer::ProgressFn progress = nullptr, uintptr_t context = 0) {
        CMergeRecoveryer r;
        Result nRet = r.Init(U16(m_dir.Path()).c_str());
        if (Failed(nRet)) return nRet;
        r.SetProgress(progress, context);
        bool need = false;
        nRet = r.NeedToRecovery(&need);
        if (Failed(nRet) || !need) return nRet;
        return r.Recovery();
    }

    TempFolder m_dir;
    std::string m_log;
};

TEST_F(RecoveryReplay, EntriesWithNothingToUndoCostNoSync) {
    const std::string file = m_dir / "set_1.kzi";
    ASSERT_TRUE(WriteWholeFile(file, "abcdefgh"));
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(file).c_str(), 4, 0)), RC_OK);
    // Creations never made, and a size that is back already.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(
                      U16(m_dir / std::string("n").append(std::to_string(i))).c_str())),
                  RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(file).c_str(), 8, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);

    plat::fault::ResetCount();
    ASSERT_EQ(ResultCode(Recover()), RC_OK);
    // One entry changes the file: two transaction writes, the cut, the
    // flushes and the clean-up; none of the 2001 others adds a call.
    EXPECT_LT(plat::fault::CallCount(), 40u);
    EXPECT_EQ(ReadWholeFile(file), "abcd");
    EXPECT_FALSE(PathExists(m_log));
}

struct Progress {
    std::vector<uint64_t> done;
    uint64_t total = 0;
    uint64_t stopAfter = UINT64_MAX;
    static bool Report(uintptr_t context, uint64_t done, uint64_t total) {
        auto* p = reinterpret_cast<Progress*>(context);
        p->done.push_back(done);
        p->total = total;
        return done < p->stopAfter;
    }
};

TEST_F(RecoveryReplay, AStopEndsTheRollBackAndTheNextRunGoesOn) {
    const std::string file = m_dir / "set_1.kzi";
    ASSERT_TRUE(WriteWholeFile(file, "0123456789"));
    for (uint32_t size = 9; size >= 4; --size)
        ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(file).c_str(), size + 1, 0)), RC_OK);
    ASSERT_EQ(truncate(file.c_str(), 4), 0);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);

    Progress stopped;
    stopped.stopAfter = 3;
    EXPECT_EQ(ResultCode(Recover(&Progress::Report, reinterpret_cast<uintptr_t>(&stopped))), RC_STOPPED);
    EXPECT_EQ(stopped.done, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(stopped.total, 6u);
    EXPECT_TRUE(PathExists(m_log + "/TrackLog.itm")) << "the log is kept for the next run";

    Progress rest;
    ASSERT_EQ(ResultCode(Recover(&Progress::Report, reinterpret_cast<uintptr_t>(&rest))), RC_OK);
    EXPECT_EQ(rest.done.back(), rest.total);
    EXPECT_LE(rest.total, 4u) << "the second run starts where the first stopped";
    EXPECT_EQ(ReadWholeFile(file), std::string("0123") + std::string(6, '\0')) << "grown back to its first size";
    EXPECT_FALSE(PathExists(m_log));
}

// A move by link and unlink cut short between the two: both names are one
// file.  The roll-back keeps the old name and drops the new one.
TEST_F(RecoveryReplay, TheTwoNamesOfAMoveCutShortAreMadeOne) {
    const std::string oldName = m_dir / "set_1.kzi", newName = m_dir / "set_1.kzi.T";
    ASSERT_TRUE(WriteWholeFile(oldName, "image"));
    ASSERT_EQ(chmod(oldName.c_str(), 0444), 0);
    ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(U16(oldName).c_str(), U16(newName).c_str())), RC_OK);
    ASSERT_EQ(link(oldName.c_str(), newName.c_str()), 0);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);

    ASSERT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(ReadWholeFile(oldName), "image");
    EXPECT_FALSE(PathExists(newName));
    struct stat st {};
    ASSERT_EQ(stat(oldName.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "the file stays read-only";
}

// A creation journalled, then lost to another creator (the exclusive create
// refused): the entry is taken back when the log is closed, so the roll-back
// leaves the winner's file alone.  A file the run made itself is deleted.
TEST_F(RecoveryReplay, ARollBackDeletesOnlyFilesTheRunMadeItself) {
    const std::string ours = m_dir / "ours.kzi", theirs = m_dir / "theirs.kzi";
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(ours).c_str())), RC_OK);
    const plat::FileHandle made =
        plat::CreateFile(U16(ours).c_str(), plat::Access::ReadWrite, plat::Creation::CreateNew, false);
    ASSERT_NE(made, plat::kInvalidHandle);
    plat::CloseHandle(made);
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(theirs).c_str())), RC_OK);
    ASSERT_TRUE(WriteWholeFile(theirs, "the winner's bytes"));  // made by another process
    EXPECT_EQ(plat::CreateFile(U16(theirs).c_str(), plat::Access::ReadWrite, plat::Creation::CreateNew, false),
              plat::kInvalidHandle);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);

    ASSERT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_FALSE(PathExists(ours));
    EXPECT_EQ(ReadWholeFile(theirs), "the winner's bytes");
}

}  // namespace
}  // namespace imgmerge
