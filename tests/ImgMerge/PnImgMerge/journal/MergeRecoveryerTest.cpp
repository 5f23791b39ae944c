#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "platform/Platform.h"
#include "support/ChangeScript.h"
#include "support/CrashChild.h"
#include "support/DurabilityModel.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::FolderState;
using test::PathExists;
using test::ReadFolderState;
using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

constexpr uint32_t kFourMiB = 4 * 1024 * 1024;

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

std::string Filled(size_t n, char c) { return std::string(n, c); }

class Recovery : public ::testing::Test {
public:
    void SetUp() override {
        m_log = m_dir / "VORecovery";
        m_index = m_log + "/TrackLog.itm";
        m_file = m_dir / "set_1.kzi";
    }
    void TearDown() override { TestJournal().CloseLogFile(false); }

    void StartLog() {
        ASSERT_EQ(mkdir(m_log.c_str(), 0777), 0);
        ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(U16(m_log).c_str())), RC_OK);
    }
    void EndLog() { ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK); }

    // Journals [offset, offset + length) of the file, then overwrites it with `c`.
    void JournalledWrite(const std::string& path, uint32_t offset, uint32_t length, char c) {
        ComPtr<CVoFileEx> f(new CVoFileEx());
        ASSERT_EQ(ResultCode(f->Open(U16(path).c_str(), VO_OPEN_READWRITE)), RC_OK);
        ASSERT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), offset, 0, length)), RC_OK);
        const std::string data = Filled(length, c);
        uint32_t written = 0;
        ASSERT_EQ(ResultCode(f->Seek(offset, 0, VO_SEEK_BEGIN, nullptr)), RC_OK);
        ASSERT_EQ(ResultCode(f->Write(data.data(), length, &written)), RC_OK);
    }

    Result Recover() {
        CMergeRecoveryer r;
        Result nRet = r.Init(U16(m_dir.Path()).c_str());
        if (Failed(nRet)) return nRet;
        bool need = false;
        nRet = r.NeedToRecovery(&need);
        if (Failed(nRet) || !need) return nRet;
        return r.Recovery();
    }

    // Writes a transaction record naming `entry` (damaged when asked).
    void WriteTran(const std::string& name, uint32_t entry, bool damaged = false) {
        uint8_t record[kTranRecordBytes] = {};
        std::memcpy(record, kTranSignature, sizeof(kTranSignature));
        StoreLe32(record + 16, entry);
        ASSERT_EQ(ResultCode(CMergerPublicFunc::GetMd5Key(record, kTranDigestOffset, record + kTranDigestOffset)),
                  RC_OK);
        if (damaged) record[30] ^= 0x40;
        ASSERT_TRUE(WriteWholeFile(m_log + "/" + name, std::string(reinterpret_cast<char*>(record), sizeof(record))));
    }

    void PatchEntry(uint32_t n, const TrackLogIndexEntry& e) {
        std::string index = ReadWholeFile(m_index);
        uint8_t bytes[kTrackIndexEntryBytes];
        EncodeTrackLogEntry(e, bytes);
        index.replace(n * kTrackIndexEntryBytes, kTrackIndexEntryBytes, reinterpret_cast<char*>(bytes),
                      kTrackIndexEntryBytes);
        ASSERT_TRUE(WriteWholeFile(m_index, index));
    }
    TrackLogIndexEntry Entry(uint32_t n) {
        const std::string index = ReadWholeFile(m_index);
        return DecodeTrackLogEntry(reinterpret_cast<const uint8_t*>(index.data() + n * kTrackIndexEntryBytes));
    }

    FolderState State() {
        FolderState s;
        EXPECT_TRUE(ReadFolderState(m_dir.Path(), &s));
        return s;
    }

    TempFolder m_dir;
    std::string m_log, m_index, m_file;
};

TEST_F(Recovery, NothingToRecoverLeavesEverythingAlone) {
    ASSERT_TRUE(WriteWholeFile(m_file, "abc"));
    const FolderState before = State();
    CMergeRecoveryer r;
    bool need = true;
    EXPECT_EQ(ResultCode(r.NeedToRecovery(&need)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(r.Recovery()), RC_NOT_READY);
    ASSERT_EQ(ResultCode(r.Init(U16(m_dir.Path()).c_str())), RC_OK);
    ASSERT_EQ(ResultCode(r.NeedToRecovery(&need)), RC_OK);
    EXPECT_FALSE(need);
    EXPECT_EQ(ResultCode(r.Recovery()), RC_OK);
    EXPECT_EQ(State(), before);
}

// A recovery folder whose log holds nothing (the run stopped before its first
// record) is cleared, whatever of the log was made.
TEST_F(Recovery, ALogWithoutEntriesIsClearedWithItsFolder) {
    for (const std::string& index : {std::string(), std::string(8, '\x05'), std::string(16, '\0')}) {
        ASSERT_TRUE(WriteWholeFile(m_file, "abc"));
        const FolderState before = State();
        StartLog();
        EndLog();
        ASSERT_TRUE(WriteWholeFile(m_index, index));
        ASSERT_TRUE(WriteWholeFile(m_log + "/VO00000001.Track", ""));  // made, not yet listed
        CMergeRecoveryer r;
        ASSERT_EQ(ResultCode(r.Init(U16(m_dir.Path()).c_str())), RC_OK);
        bool need = false;
        ASSERT_EQ(ResultCode(r.NeedToRecovery(&need)), RC_OK);
        EXPECT_TRUE(need);
        EXPECT_EQ(ResultCode(r.Recovery()), RC_OK) << index.size();
        EXPECT_EQ(State(), before) << index.size();
    }
}

// Entries are undone newest first: the oldest before-image is what stays.
TEST_F(Recovery, EntriesAreUndoneNewestFirst) {
    ASSERT_TRUE(WriteWholeFile(m_file, "0123456789"));
    StartLog();
    JournalledWrite(m_file, 2, 4, 'a');
    JournalledWrite(m_file, 3, 4, 'b');
    JournalledWrite(m_file, 1, 2, 'c');
    EndLog();
    ASSERT_EQ(ReadWholeFile(m_file), "0ccbbbb789");
    EXPECT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(ReadWholeFile(m_file), "0123456789");
    EXPECT_FALSE(PathExists(m_log));
}

// Creations, sizes, times, moves and writes, each undone.
TEST_F(Recovery, EveryKindOfChangeIsUndone) {
    const std::string big(kFourMiB, 'q');
    ASSERT_TRUE(WriteWholeFile(m_file, big + "tail"));
    ASSERT_TRUE(WriteWholeFile(m_dir / "set_2.kzi", "second"));
    // The journal keeps a last-write time as a FILETIME: whole 100 ns units.
    const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, m_file.c_str(), times, 0), 0);
    const FolderState before = State();
    StartLog();
    // Move set_2 out of the way, create a new file in its place, cut set_1
    // after journalling its time, size and the 4 MiB it is about to lose.
    const std::u16string two = U16(m_dir / "set_2.kzi"), twoT = U16(m_dir / "set_2.T");
    ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(two.c_str(), twoT.c_str())), RC_OK);
    ASSERT_TRUE(plat::MoveFile(two.c_str(), twoT.c_str()));
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(two.c_str())), RC_OK);
    ASSERT_TRUE(WriteWholeFile(m_dir / "set_2.kzi", "new one"));
    ComPtr<CVoFileEx> f(new CVoFileEx());
    ASSERT_EQ(ResultCode(f->Open(U16(m_file).c_str(), VO_OPEN_READWRITE)), RC_OK);
    uint64_t time = 0;
    ASSERT_EQ(ResultCode(f->GetTime(&time)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileTimeLog(U16(m_file).c_str(), &time)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), kFourMiB + 4, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), 4, 0, kFourMiB)), RC_OK);
    ASSERT_EQ(ResultCode(f->SetSize(4)), RC_OK);
    ASSERT_EQ(ResultCode(f->SetTime(time + 1234567890)), RC_OK);
    f.Reset();
    EndLog();
    EXPECT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(State(), before) << test::Diff(before, State());
}

// A restart goes on from the transaction record: the entries above it were
// undone already and are not touched again.
TEST_F(Recovery, RestartsFromTheTransactionRecord) {
    struct Case {
        bool tran, tranDamaged, backup;
        uint32_t t, b;
        uint32_t start;  // entries above stay as they are
    };
    const Case cases[] = {
        {true, false, true, 5, 6, 5},  {true, true, true, 5, 6, 6},    {false, false, true, 0, 6, 6},
        {true, false, false, 4, 0, 4}, {false, false, false, 0, 0, 7},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteWholeFile(m_file, "01234567"));
        StartLog();
        for (uint32_t i = 0; i < 8; ++i) JournalledWrite(m_file, i, 1, 'x');
        EndLog();
        if (c.tran) WriteTran("TrackLog.trs", c.t, c.tranDamaged);
        if (c.backup) WriteTran("TrackLog.bak", c.b);
        EXPECT_EQ(ResultCode(Recover()), RC_OK);
        const std::string expected = std::string("01234567").substr(0, c.start + 1) + std::string(7 - c.start, 'x');
        EXPECT_EQ(ReadWholeFile(m_file), expected) << c.t << "/" << c.b;
        EXPECT_FALSE(PathExists(m_log));
    }
}

TEST_F(Recovery, ChangesThatWereNeverMadeAreNoFailure) {
    ASSERT_TRUE(WriteWholeFile(m_file, "abc"));
    const FolderState before = State();
    StartLog();
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_dir / "never.kzi").c_str())), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(U16(m_file).c_str(), U16(m_dir / "x.T").c_str())), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_dir / "gone.kzi").c_str(), 5, 0)), RC_OK);
    EndLog();
    EXPECT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(State(), before);
}

// A move back onto a name that another file took since stops the recovery;
// the log stays, and once the name is free a second run finishes.
TEST_F(Recovery, AMoveBackOntoATakenNameFailsAndKeepsTheLog) {
    ASSERT_TRUE(WriteWholeFile(m_file, "abc"));
    StartLog();
    const std::u16string t = U16(m_dir / "set_1.T");
    JournalledWrite(m_file, 0, 1, 'z');
    ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(U16(m_file).c_str(), t.c_str())), RC_OK);
    ASSERT_TRUE(plat::MoveFile(U16(m_file).c_str(), t.c_str()));
    EndLog();
    ASSERT_TRUE(WriteWholeFile(m_file, "intruder"));
    EXPECT_EQ(ResultCode(Recover()), RC_OPEN_FAILED);
    EXPECT_EQ(ReadWholeFile(m_file), "intruder");
    EXPECT_TRUE(PathExists(m_index));
    EXPECT_TRUE(PathExists(m_log + "/TrackLog.trs"));
    ASSERT_EQ(unlink(m_file.c_str()), 0);
    EXPECT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(ReadWholeFile(m_file), "abc");
    EXPECT_FALSE(PathExists(m_dir / "set_1.T"));
    EXPECT_FALSE(PathExists(m_log));
}

// A failure half-way keeps everything; the second run goes on from the top of
// the group of entries in work (done again whole) and leaves the groups above
// it alone.  A move of a file whose bytes an older entry restores is a group
// of its own: its undo brings back the name the older undo writes through.
TEST_F(Recovery, ASecondRunGoesOnFromTheGroupThatFailed) {
    const std::string other = m_dir / "set_2.kzi", moved = m_dir / "set_1.T";
    ASSERT_TRUE(WriteWholeFile(m_file, "aaaa"));
    ASSERT_TRUE(WriteWholeFile(other, "bbbb"));
    StartLog();
    JournalledWrite(other, 0, 2, 'y');
    JournalledWrite(m_file, 0, 2, 'x');
    ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(U16(m_file).c_str(), U16(moved).c_str())), RC_OK);
    ASSERT_TRUE(plat::MoveFile(U16(m_file).c_str(), U16(moved).c_str()));
    EndLog();
    ASSERT_EQ(rename(other.c_str(), (other + ".away").c_str()), 0);
    EXPECT_EQ(ResultCode(Recover()), RC_FILE_NOT_FOUND);
    EXPECT_EQ(ReadWholeFile(m_file), "aaaa") << "moved back, then its bytes restored";
    ASSERT_EQ(rename((other + ".away").c_str(), other.c_str()), 0);
    ASSERT_TRUE(WriteWholeFile(m_file, "xxQQ"));     // the group in work is done again from its top
    ASSERT_TRUE(WriteWholeFile(moved, "intruder"));  // the move above it is not
    EXPECT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(ReadWholeFile(m_file), "aaQQ");
    EXPECT_EQ(ReadWholeFile(other), "bbbb");
    EXPECT_EQ(ReadWholeFile(moved), "intruder");
    EXPECT_FALSE(PathExists(m_log));
}

TEST_F(Recovery, UnknownRecordTypesArePassedOver) {
    ASSERT_TRUE(WriteWholeFile(m_file, "abcd"));
    StartLog();
    JournalledWrite(m_file, 0, 1, 'x');
    JournalledWrite(m_file, 1, 1, 'y');
    JournalledWrite(m_file, 2, 1, 'z');
    EndLog();
    TrackLogIndexEntry e = Entry(1);
    e.type = 7;
    PatchEntry(1, e);
    EXPECT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(ReadWholeFile(m_file), "aycd");
}

// Only the newest entry may be torn: cut short, or zeros where it was to be.
TEST_F(Recovery, ATornNewestEntryIsPassedOver) {
    for (const std::string& torn : {std::string(7, '\x04'), std::string(16, '\0')}) {
        ASSERT_TRUE(WriteWholeFile(m_file, "abcd"));
        StartLog();
        JournalledWrite(m_file, 0, 2, 'x');
        EndLog();
        ASSERT_TRUE(WriteWholeFile(m_index, ReadWholeFile(m_index) + torn));
        EXPECT_EQ(ResultCode(Recover()), RC_OK);
        EXPECT_EQ(ReadWholeFile(m_file), "abcd");
        EXPECT_FALSE(PathExists(m_log));
    }
}

// The entries of a batch are synced together, after all their records, and
// none of their changes is made before: a loss may keep any of them, with
// zeros where one did not arrive.  The log ends at the first zero entry; the
// entries after it announced changes that were never made.
TEST_F(Recovery, ABatchTornByALossEndsAtItsFirstMissingEntry) {
    ASSERT_TRUE(WriteWholeFile(m_file, "abcd"));
    StartLog();
    JournalledWrite(m_file, 0, 2, 'x');
    ASSERT_EQ(ResultCode(TestJournal().BeginBatch()), RC_OK);
    ComPtr<CVoFileEx> f(new CVoFileEx());
    ASSERT_EQ(ResultCode(f->Open(U16(m_file).c_str(), VO_OPEN_READWRITE)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), 2, 0, 2)), RC_OK);
    // Undone, this would cut the file to 2 bytes.
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), 2, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().CommitBatch()), RC_OK);
    f.Reset();
    EndLog();
    ASSERT_EQ(ReadWholeFile(m_index).size(), 3 * kTrackIndexEntryBytes);
    PatchEntry(1, {0, 0, 0});
    EXPECT_EQ(ResultCode(Recover()), RC_OK);
    EXPECT_EQ(ReadWholeFile(m_file), "abcd") << "the entry after the missing one is not undone";
    EXPECT_FALSE(PathExists(m_log));
}

// A log that cannot be trusted leaves every file as it is, log included.
TEST_F(Recovery, ALogThatCannotBeTrustedChangesNothing) {
    struct Damage {
        const char* what;
        void (*apply)(Recovery*);
    };
    const Damage damages[] = {
        {"length of a type 1 entry",
         [](Recovery* t) {
             t->PatchEntry(1, {1, t->Entry(1).offset, 551});
         }},
        {"record beyond the stream",
         [](Recovery* t) {
             t->PatchEntry(1, {4, 1u << 30, 600});
         }},
        {"empty entry in the middle",
         [](Recovery* t) {
             t->PatchEntry(1, {0, t->Entry(1).offset, 0});
         }},
        {"type 4 length disagrees with its header",
         [](Recovery* t) {
             TrackLogIndexEntry e = t->Entry(2);
             e.length -= 1;
             t->PatchEntry(2, e);
         }},
        {"path without terminator",
         [](Recovery* t) {
             std::string s = ReadWholeFile(t->m_log + "/VO00000000.Track");
             const TrackLogIndexEntry e = t->Entry(0);
             for (uint32_t i = 0; i < kTrackPathBytes; i += 2) s[e.offset + i] = 'p';
             ASSERT_TRUE(WriteWholeFile(t->m_log + "/VO00000000.Track", s));
         }},
        {"start entry beyond the log", [](Recovery* t) { t->WriteTran("TrackLog.trs", 100); }},
    };
    for (const Damage& d : damages) {
        ASSERT_TRUE(WriteWholeFile(m_file, "abcdefgh"));
        std::error_code ec;
        std::filesystem::remove_all(m_log, ec);
        StartLog();
        JournalledWrite(m_file, 0, 2, 'x');
        ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), 8, 0)), RC_OK);
        JournalledWrite(m_file, 4, 2, 'y');
        EndLog();
        d.apply(this);
        const FolderState before = State();
        EXPECT_EQ(ResultCode(Recover()), RC_BAD_DATA) << d.what;
        EXPECT_EQ(State(), before) << d.what;
    }
}

TEST_F(Recovery, InitRefusesPathsThatDoNotFit) {
    CMergeRecoveryer r;
    EXPECT_EQ(ResultCode(r.Init(nullptr)), RC_INVALID_ARG);
    const std::u16string longBase(255, u'd');
    EXPECT_EQ(ResultCode(r.Init(longBase.c_str())), RC_INVALID_ARG);
    const std::u16string fits = u"/" + std::u16string(200, u'd');
    ASSERT_EQ(ResultCode(r.Init(fits.c_str())), RC_OK);
    char16_t path[kPathUnits];
    ASSERT_EQ(ResultCode(r.GetFilePath(CMergeRecoveryer::FILE_TRAN_BACKUP, path, kPathUnits)), RC_OK);
    EXPECT_EQ(std::u16string(path), fits + u"/VORecovery/TrackLog.bak");
    EXPECT_EQ(ResultCode(r.GetFilePath(3, path, kPathUnits)), RC_BAD_DATA);
    EXPECT_EQ(ResultCode(r.GetFilePath(0, path, 10)), RC_BUFFER_TOO_SMALL);
}

// The merger's Recovery is this recovery: a run killed half-way is rolled back.
TEST_F(Recovery, TheMergersRecoveryRollsBackARunKilledHalfWay) {
    const test::ChangeScriptOptions options{3, 6, false};
    const FolderState initial = test::InitialFolderState(options);
    ASSERT_TRUE(test::Materialise(initial, m_dir.Path()));
    const std::string folder = m_dir.Path();
    const test::ChildOutcome full =
        test::RunInChild([&](std::string*) { return test::RunChangeScript(folder, options); });
    ASSERT_TRUE(full.reported && Succeeded(full.result)) << full.Describe();
    ASSERT_EQ(ResultCode(Recover()), RC_OK);
    ASSERT_EQ(State(), initial);

    const test::ChildOutcome killed =
        test::RunInChild([&](std::string*) { return test::RunChangeScript(folder, options); },
                         {test::ChildFault::Kind::Crash, full.calls / 2});
    ASSERT_TRUE(killed.crashed) << killed.Describe();
    ASSERT_NE(State(), initial);
    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    EXPECT_EQ(ResultCode(merger->Recovery(U16(folder).c_str())), RC_OK);
    EXPECT_EQ(State(), initial) << test::Diff(initial, State());
}

}  // namespace
}  // namespace imgmerge
