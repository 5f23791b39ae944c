#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::PathExists;
using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

constexpr uint32_t kFourMiB = 4 * 1024 * 1024;

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

std::string Pattern(size_t n, uint32_t seed = 7) {
    std::string v(n, '\0');
    uint32_t x = seed;
    for (auto& c : v) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return v;
}

std::vector<TrackLogIndexEntry> Entries(const std::string& indexPath) {
    const std::string bytes = ReadWholeFile(indexPath);
    std::vector<TrackLogIndexEntry> out;
    for (size_t i = 0; i + kTrackIndexEntryBytes <= bytes.size(); i += kTrackIndexEntryBytes)
        out.push_back(DecodeTrackLogEntry(reinterpret_cast<const uint8_t*>(bytes.data() + i)));
    return out;
}

// A path field as the log stores it.
std::string PathField(const std::string& path) {
    std::string field(kTrackPathBytes, '\0');
    const std::u16string u = U16(path);
    for (size_t i = 0; i < u.size(); ++i) {
        field[2 * i] = static_cast<char>(u[i] & 0xFF);
        field[2 * i + 1] = static_cast<char>(u[i] >> 8);
    }
    return field;
}

class TrackLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = m_dir / "VORecovery";
        ASSERT_EQ(mkdir(m_log.c_str(), 0777), 0);
        m_index = m_log + "/TrackLog.itm";
    }
    void TearDown() override {
        TestJournal().CloseLogFile(false);
        CMergeTrackLog::SetStreamPieceSize(0);
        plat::fault::Disarm();
    }
    Result Create() { return TestJournal().CreateLogFile(U16(m_log).c_str()); }
    // The whole data stream (the test logs stay in one piece unless they ask).
    std::string Stream() { return ReadWholeFile(m_log + "/VO00000000.Track"); }

    ComPtr<CVoFileEx> OpenFile(const std::string& path) {
        ComPtr<CVoFileEx> f(new CVoFileEx());
        EXPECT_EQ(ResultCode(f->Open(U16(path).c_str(), VO_OPEN_READWRITE)), RC_OK);
        return f;
    }

    TempFolder m_dir;
    std::string m_log, m_index;
};

// Records are laid end to end; every entry names its record's offset and size.
TEST_F(TrackLog, RecordsOfEveryTypeAndTheirEntries) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::string a = m_dir / "abcdef.kzi";  // any path
    const uint64_t time = 0x01D9000012345678ull;
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(a).c_str())), RC_OK);
    ASSERT_TRUE(WriteWholeFile(a, Pattern(100)));
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(a).c_str(), 0x89ABCDEF, 0x1)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileTimeLog(U16(a).c_str(), &time)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(U16(a).c_str(), U16(a + ".T").c_str())), RC_OK);
    ComPtr<CVoFileEx> f = OpenFile(a);
    ASSERT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), 10, 0, 20)), RC_OK);

    const std::vector<TrackLogIndexEntry> e = Entries(m_index);
    ASSERT_EQ(e.size(), 5u);
    const uint32_t lengths[] = {544, 552, 552, 1088, 556 + 20};
    uint64_t offset = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(e[i].type, i);
        EXPECT_EQ(e[i].offset, offset);
        EXPECT_EQ(e[i].length, lengths[i]);
        offset += lengths[i];
    }
    const std::string s = Stream();
    ASSERT_EQ(s.size(), offset);
    EXPECT_EQ(s.substr(0, 544), PathField(a));
    EXPECT_EQ(s.substr(544 + 544, 8), std::string("\xEF\xCD\xAB\x89\x01\x00\x00\x00", 8));
    EXPECT_EQ(s.substr(1096 + 544, 8), std::string("\x78\x56\x34\x12\x00\x00\xD9\x01", 8));
    EXPECT_EQ(s.substr(1648 + 544, 544), PathField(a + ".T"));
    const std::string w = s.substr(2736);
    EXPECT_EQ(w.substr(544, 12), std::string("\x0A\0\0\0\0\0\0\0\x14\0\0\0", 12));
    EXPECT_EQ(w.substr(556), Pattern(100).substr(10, 20));
}

// Before-images are copied in chunks of 4 MiB, the last one what remains.
TEST_F(TrackLog, BeforeImagesOfFourMiBAndOneByteMore) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::string a = m_dir / "big.kzi";
    const std::string content = Pattern(kFourMiB + 10);
    ASSERT_TRUE(WriteWholeFile(a, content));
    ComPtr<CVoFileEx> f = OpenFile(a);
    ASSERT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), 0, 0, kFourMiB)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), 9, 0, kFourMiB + 1)), RC_OK);
    const std::vector<TrackLogIndexEntry> e = Entries(m_index);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].length, kFourMiB + 556);
    EXPECT_EQ(e[1].offset, kFourMiB + 556u);
    EXPECT_EQ(e[1].length, kFourMiB + 1 + 556);
    const std::string s = Stream();
    EXPECT_TRUE(s.compare(556, kFourMiB, content, 0, kFourMiB) == 0);
    EXPECT_TRUE(s.compare(kFourMiB + 556 + 556, kFourMiB + 1, content, 9, kFourMiB + 1) == 0);
}

TEST_F(TrackLog, RefusedRecordsWriteNothing) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::string a = m_dir / "a.kzi";
    ASSERT_TRUE(WriteWholeFile(a, Pattern(100)));
    ComPtr<CVoFileEx> f = OpenFile(a);
    EXPECT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), 0, 0, 0)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(TestJournal().RecordWriteFileLog(nullptr, 0, 0, 4)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(TestJournal().RecordCreateFileLog(nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(TestJournal().RecordCreateFileLog(u"")), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(TestJournal().RecordFileTimeLog(U16(a).c_str(), nullptr)), RC_INVALID_ARG);
    // A path that does not fit a path field whole is refused, not cut.
    const std::u16string longPath(kPathUnits, u'x');
    EXPECT_EQ(ResultCode(TestJournal().RecordCreateFileLog(longPath.c_str())), RC_BAD_PATH);
    EXPECT_EQ(ResultCode(TestJournal().RecordMoveFileLog(U16(a).c_str(), longPath.c_str())), RC_BAD_PATH);
    EXPECT_TRUE(Entries(m_index).empty());
    EXPECT_TRUE(Stream().empty());
}

// A range beyond the file's end: the header stays in the stream without an
// entry, and the log goes on (the caller's file failed, not the log).
// Recovery deletes what a creation record names: a name that is taken (a
// file, or a link of any kind) is refused and nothing is journalled.
TEST_F(TrackLog, ACreationOfANameThatIsTakenIsRefused) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::string taken = m_dir / "taken.kzi";
    ASSERT_TRUE(WriteWholeFile(taken, "someone else's"));
    ASSERT_EQ(symlink((m_dir / "nowhere").c_str(), (m_dir / "dangling.kzi").c_str()), 0);
    for (const std::string& path : {taken, m_dir / "dangling.kzi"})
        EXPECT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(path).c_str())), RC_OPEN_FAILED) << path;
    EXPECT_TRUE(Entries(m_index).empty());
    EXPECT_EQ(ReadWholeFile(taken), "someone else's");
}

TEST_F(TrackLog, RangeBeyondTheEndLeavesAHeaderWithoutEntry) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::string a = m_dir / "a.kzi";
    ASSERT_TRUE(WriteWholeFile(a, Pattern(100)));
    ComPtr<CVoFileEx> f = OpenFile(a);
    EXPECT_EQ(ResultCode(TestJournal().RecordWriteFileLog(f.Get(), 90, 0, 20)), RC_READ_FAILED);
    EXPECT_TRUE(Entries(m_index).empty());
    EXPECT_EQ(Stream().size(), 556u);
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_dir / "b.kzi").c_str())), RC_OK);
    const std::vector<TrackLogIndexEntry> e = Entries(m_index);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].offset, 556u);
}

// Data synced before its entry is written, the entry synced before the call
// returns: the order the platform layer saw.
TEST_F(TrackLog, RecordIsDurableBeforeItsEntryAndTheEntryBeforeTheCallReturns) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::string journal = m_dir / "journal";
    ASSERT_TRUE(plat::fault::StartRecording(journal));
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_dir / "n.kzi").c_str())), RC_OK);
    plat::fault::StopRecording();
    struct stat index {
    }, piece{};
    ASSERT_EQ(stat(m_index.c_str(), &index), 0);
    ASSERT_EQ(stat((m_log + "/VO00000000.Track").c_str(), &piece), 0);
    std::vector<plat::journal::Record> records;
    ASSERT_TRUE(plat::journal::ReadJournal(journal, &records));
    std::string order;
    for (const auto& r : records) {
        const char who = r.ino == index.st_ino ? 'I' : r.ino == piece.st_ino ? 'D' : '?';
        if (r.op == plat::journal::RecordOp::Write) order += std::string("w") + who;
        if (r.op == plat::journal::RecordOp::FileSync) order += std::string("s") + who;
    }
    EXPECT_EQ(order, "wDsDwIsI");
}

// A batch: the data of all its records, one sync of the stream, all their
// entries in one write, one sync of the index, and nothing before the commit.
// An abandoned batch leaves no entry, and a record after it stands alone.
TEST_F(TrackLog, ABatchSharesOneSyncPairAndAnAbandonedOneLeavesNoEntry) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::string journal = m_dir / "journal";
    ASSERT_TRUE(plat::fault::StartRecording(journal));
    {
        CTrackLogBatch batch(TestJournal());
        ASSERT_EQ(ResultCode(batch.Begin()), RC_OK);
        for (const char* name : {"a.kzi", "b.kzi", "c.kzi"})
            ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_dir / name).c_str())), RC_OK);
        EXPECT_TRUE(Entries(m_index).empty()) << "no entry before the commit";
        ASSERT_EQ(ResultCode(batch.Commit()), RC_OK);
    }
    plat::fault::StopRecording();
    EXPECT_EQ(Entries(m_index).size(), 3u);
    struct stat index {
    }, piece{};
    ASSERT_EQ(stat(m_index.c_str(), &index), 0);
    ASSERT_EQ(stat((m_log + "/VO00000000.Track").c_str(), &piece), 0);
    std::vector<plat::journal::Record> records;
    ASSERT_TRUE(plat::journal::ReadJournal(journal, &records));
    std::string order;
    for (const auto& r : records) {
        const char who = r.ino == index.st_ino ? 'I' : r.ino == piece.st_ino ? 'D' : '?';
        if (r.op == plat::journal::RecordOp::Write) order += std::string("w") + who;
        if (r.op == plat::journal::RecordOp::FileSync) order += std::string("s") + who;
    }
    EXPECT_EQ(order, "wDwDwDsDwIsI");

    {
        CTrackLogBatch dropped(TestJournal());
        ASSERT_EQ(ResultCode(dropped.Begin()), RC_OK);
        ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_dir / "d.kzi").c_str())), RC_OK);
    }
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_dir / "e.kzi").c_str())), RC_OK);
    const std::vector<TrackLogIndexEntry> e = Entries(m_index);
    ASSERT_EQ(e.size(), 4u) << "the abandoned record has no entry; the one after it is committed at once";
    EXPECT_EQ(e[3].offset, 4 * uint64_t{kTrackCreateRecordBytes}) << "it follows the abandoned record's bytes";
}

// A failed flush is final: the failing record's change must not be made, and
// no later record is taken (it could not be trusted either).
TEST_F(TrackLog, AFailedFlushEndsTheLog) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    const std::u16string a = U16(m_dir / "a.kzi");
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(a.c_str())), RC_OK);
    plat::fault::Arm(2, plat::fault::Kind::Fail, EIO);  // write of the data, then its fsync
    EXPECT_NE(ResultCode(TestJournal().RecordCreateFileLog(a.c_str())), RC_OK);
    EXPECT_NE(ResultCode(TestJournal().RecordCreateFileLog(a.c_str())), RC_OK);
    EXPECT_EQ(Entries(m_index).size(), 1u);
    // A new log, once this one is gone, works again.
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(true)), RC_OK);
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    EXPECT_EQ(ResultCode(TestJournal().RecordCreateFileLog(a.c_str())), RC_OK);
}

// An interrupted run's log is never overwritten; an empty one is reused from
// its start, after the leftovers beside it are gone.
TEST_F(TrackLog, CreateRefusesALogWithEntriesAndReusesAnEmptyOne) {
    const std::string entry(16, '\x01');
    ASSERT_TRUE(WriteWholeFile(m_index, entry));
    ASSERT_TRUE(WriteWholeFile(m_log + "/VO.Track", std::string("\0\0\0\0", 4)));
    ASSERT_TRUE(WriteWholeFile(m_log + "/VO00000000.Track", "old"));
    EXPECT_EQ(ResultCode(Create()), RC_OPEN_FAILED);
    EXPECT_EQ(ReadWholeFile(m_index), entry);
    EXPECT_EQ(ReadWholeFile(m_log + "/VO00000000.Track"), "old");
    EXPECT_FALSE(PathExists(m_log + "/VO00000001.Track"));

    ASSERT_TRUE(WriteWholeFile(m_index, ""));
    ASSERT_TRUE(WriteWholeFile(m_log + "/VO00000001.Track", ""));  // made, never listed
    ASSERT_TRUE(WriteWholeFile(m_log + "/TrackLog.trs", "stale"));
    ASSERT_TRUE(WriteWholeFile(m_log + "/TrackLog.bak", "stale"));
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    EXPECT_FALSE(PathExists(m_log + "/TrackLog.trs"));
    EXPECT_FALSE(PathExists(m_log + "/TrackLog.bak"));
    EXPECT_FALSE(PathExists(m_log + "/VO00000001.Track"));
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(u"/x")), RC_OK);
    const std::vector<TrackLogIndexEntry> e = Entries(m_index);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].offset, 0u);
    EXPECT_EQ(Stream().size(), 544u);
}

// With small pieces a record straddles them and offsets run on.
TEST_F(TrackLog, RecordsStraddlePiecesAndOffsetsRunOn) {
    CMergeTrackLog::SetStreamPieceSize(1000);
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(u"/a", u"/b")), RC_OK);
    const std::vector<TrackLogIndexEntry> e = Entries(m_index);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2].offset, 2 * 1088u);
    EXPECT_EQ(ReadWholeFile(m_log + "/VO00000000.Track").size(), 1000u);
    EXPECT_EQ(ReadWholeFile(m_log + "/VO00000003.Track").size(), 3 * 1088u - 3000);
    EXPECT_EQ(ReadWholeFile(m_log + "/VO.Track").size(), 16u);
}

// Closing with delete removes every file, even when one deletion fails.
TEST_F(TrackLog, DeleteRemovesEveryFileEvenWhenOneDeletionFails) {
    CMergeTrackLog::SetStreamPieceSize(1000);
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(u"/a", u"/b")), RC_OK);
    // Cut, flush, then the deletions: index, pieces 2, 1, 0, stream index.
    plat::fault::Arm(4, plat::fault::Kind::Fail, EIO);
    EXPECT_NE(ResultCode(TestJournal().CloseLogFile(true)), RC_OK);
    plat::fault::Disarm();
    EXPECT_FALSE(PathExists(m_index));
    EXPECT_TRUE(PathExists(m_log + "/VO00000002.Track"));
    EXPECT_FALSE(PathExists(m_log + "/VO00000001.Track"));
    EXPECT_FALSE(PathExists(m_log + "/VO00000000.Track"));
    EXPECT_FALSE(PathExists(m_log + "/VO.Track"));
}

TEST_F(TrackLog, CloseKeepsTheLogAndDeleteRemovesIt) {
    ASSERT_EQ(ResultCode(Create()), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(u"/x")), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    EXPECT_EQ(ReadWholeFile(m_index).size(), 16u);
    EXPECT_NE(ResultCode(TestJournal().RecordCreateFileLog(u"/x")), RC_OK);  // closed
    EXPECT_EQ(ResultCode(Create()), RC_OPEN_FAILED);                         // kept for Recovery
}

}  // namespace
}  // namespace imgmerge
