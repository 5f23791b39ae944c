// Journals from a folder others can write into: every path outside the set,
// and every symbolic link in the place of a file or folder, is refused before
// anything is changed.
#include "ImgMerge/PnImgMerge/journal/RecoveryScope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "platform/Platform.h"
#include "support/DurabilityModel.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::FolderState;
using test::ReadFolderState;
using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

// Writes the path as UTF-16 with the low byte first, so 'A' becomes 41 00. The field is cleared
// first, and that fill supplies the terminator. The loop has no bound of its own, so a path must
// stay shorter than kTrackPathBytes / 2 units.
void PutPath(uint8_t* field, const std::string& path) {
    std::memset(field, 0, kTrackPathBytes);
    const std::u16string p = U16(path);
    for (size_t i = 0; i < p.size(); ++i) {
        field[2 * i] = static_cast<uint8_t>(p[i]);
        field[2 * i + 1] = static_cast<uint8_t>(p[i] >> 8);
    }
}

class RecoveryScope : public ::testing::Test {
public:
    void SetUp() override {
        m_log = m_dir / "VORecovery";
        m_file = m_dir / "set_1.kzi";
        m_victim = m_outside / "victim";
        ASSERT_TRUE(WriteWholeFile(m_file, "set bytes"));
        ASSERT_TRUE(WriteWholeFile(m_victim, "precious bytes"));
        ASSERT_EQ(mkdir(m_log.c_str(), 0777), 0);
        ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(U16(m_log).c_str())), RC_OK);
    }
    void TearDown() override { TestJournal().CloseLogFile(false); }

    CMergeTrackLog* Log() { return &TestJournal(); }

    // Writes one record of the type naming `path` (a move names it as its new name).
    void Journal(uint32_t type, const std::string& path) {
        uint8_t record[kTrackMoveRecordBytes] = {};
        switch (type) {
        case TRACK_CREATE_FILE:
            PutPath(record, path);
            ASSERT_EQ(ResultCode(Log()->RecordLog(type, record, kTrackCreateRecordBytes)), RC_OK);
            break;
        case TRACK_FILE_SIZE:
        case TRACK_FILE_TIME:
            PutPath(record, path);
            ASSERT_EQ(ResultCode(Log()->RecordLog(type, record, kTrackSizeRecordBytes)), RC_OK);
            break;
        case TRACK_MOVE_FILE:
            PutPath(record, m_dir / "taken_back.kzi");
            PutPath(record + kTrackPathBytes, path);
            ASSERT_EQ(ResultCode(Log()->RecordLog(type, record, kTrackMoveRecordBytes)), RC_OK);
            break;
        case TRACK_WRITE_FILE: {
            // A before-image of the set's own file, relabelled with the hostile path.
            ComPtr<CVoFileEx> f(new CVoFileEx());
            ASSERT_EQ(ResultCode(f->Open(U16(m_file).c_str(), VO_OPEN_READ)), RC_OK);
            JournalRange(path, 0, "XXXX");
            break;
        }
        }
    }

    // A type 4 record of `bytes` at `offset` of the file at `path`, as it stands.
    void JournalRange(const std::string& path, uint64_t offset, const std::string& bytes) {
        std::vector<uint8_t> record(kTrackWriteHeaderBytes + bytes.size());
        PutPath(record.data(), path);
        StoreLe64(record.data() + kTrackPathBytes, offset);
        StoreLe32(record.data() + kTrackPathBytes + 8, static_cast<uint32_t>(bytes.size()));
        std::memcpy(record.data() + kTrackWriteHeaderBytes, bytes.data(), bytes.size());
        ASSERT_EQ(ResultCode(Log()->RecordLog(TRACK_WRITE_FILE, record.data(), static_cast<uint32_t>(record.size()))),
                  RC_OK);
    }

    // Goes through Init, NeedToRecovery and Recovery and returns the first failure, so a refusal
    // may come from any of the three. RC_OK also comes back when no recovery is needed, which is
    // why a test of success must look at the files as well.
    Result Recover(const std::string& folder) {
        CMergeRecoveryer r;
        Result nRet = r.Init(U16(folder).c_str());
        if (Failed(nRet)) return nRet;
        bool need = false;
        nRet = r.NeedToRecovery(&need);
        if (Failed(nRet) || !need) return nRet;
        return r.Recovery();
    }

    FolderState State(const TempFolder& folder) {
        FolderState s;
        EXPECT_TRUE(ReadFolderState(folder.Path(), &s));
        return s;
    }

    TempFolder m_dir, m_outside;
    std::string m_log, m_file, m_victim;
};

// Every record type, every way out of the set: the roll-back refuses the whole
// journal and neither the set nor the outside file changes.
TEST_F(RecoveryScope, RecordsNamingPathsOutsideTheSetAreRefused) {
    const std::string base = m_dir.Path();
    const std::string dirName = std::filesystem::path(base).filename().string();
    const std::string outsideName = std::filesystem::path(m_outside.Path()).filename().string();
    ASSERT_EQ(symlink(m_victim.c_str(), (m_dir / "link.kzi").c_str()), 0);
    ASSERT_EQ(symlink(m_outside.Path().c_str(), (m_dir / "sub").c_str()), 0);
    const std::string hostile[] = {
        m_victim,                                 // another folder
        base + "/../" + outsideName + "/victim",  // out through ..
        base + "/./set_1.kzi",                    // a . component
        "victim",                                 // relative
        dirName + "/set_1.kzi",                   // relative, even when it would land inside
        m_dir / "link.kzi",                       // a link in the set's folder
        m_dir / "sub/victim",                     // a folder below the set's, through a link
        m_log + "/../../" + outsideName + "/victim",
        base + "/",  // the folder itself
    };
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    for (const uint32_t type :
         {TRACK_CREATE_FILE, TRACK_FILE_SIZE, TRACK_FILE_TIME, TRACK_MOVE_FILE, TRACK_WRITE_FILE}) {
        for (const std::string& path : hostile) {
            std::error_code ec;
            std::filesystem::remove_all(m_log, ec);
            ASSERT_EQ(mkdir(m_log.c_str(), 0777), 0);
            ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(U16(m_log).c_str())), RC_OK);
            // A good record first: it must not be undone either.
            ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), 2, 0)), RC_OK);
            Journal(type, path);
            // Closed as planted: nothing of the run's own clean-up touches it.
            ASSERT_EQ(ResultCode(Log()->CloseFile()), RC_OK);
            const FolderState set = State(m_dir), outside = State(m_outside);
            EXPECT_EQ(ResultCode(Recover(base)), RC_BAD_DATA) << type << " " << path;
            EXPECT_EQ(State(m_dir), set) << type << " " << path;
            EXPECT_EQ(State(m_outside), outside) << type << " " << path;
        }
    }
}

// The set's own paths pass however the folder is spelt: with a trailing
// separator, doubled separators, or through a linked parent.
TEST_F(RecoveryScope, TheSetsOwnPathsPassHoweverTheFolderIsGiven) {
    ASSERT_EQ(symlink(m_dir.Path().c_str(), (m_outside / "alias").c_str()), 0);
    const std::string spellings[] = {m_dir.Path(), m_dir.Path() + "/", m_outside / "alias", m_outside / "alias/"};
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    for (const std::string& given : spellings) {
        ASSERT_TRUE(WriteWholeFile(m_file, "set bytes"));
        ASSERT_EQ(mkdir(m_log.c_str(), 0777) == 0 || errno == EEXIST, true);
        ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(U16(m_log).c_str())), RC_OK);
        ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_dir.Path() + "//set_1.kzi").c_str(), 3, 0)), RC_OK);
        ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_log + "/new.dim").c_str())), RC_OK);
        const plat::FileHandle made = plat::CreateFile(U16(m_log + "/new.dim").c_str(), plat::Access::ReadWrite,
                                                       plat::Creation::CreateNew, false);
        ASSERT_NE(made, plat::kInvalidHandle);
        plat::CloseHandle(made);
        ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
        EXPECT_EQ(ResultCode(Recover(given)), RC_OK) << given;
        EXPECT_EQ(ReadWholeFile(m_file), "set") << given;
        EXPECT_FALSE(test::PathExists(m_log)) << given;
    }
}

// A symbolic link where the recovery folder or one of the log's files should
// be, or a file there with a second name outside: refused, nothing changed,
// nothing reached through the link.
TEST_F(RecoveryScope, LinksInThePlaceOfTheLogsFilesAreRefused) {
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), 2, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    const std::string pristine = m_outside / "pristine";
    std::filesystem::copy(m_log, pristine);
    const std::string names[] = {"", "TrackLog.itm", "TrackLog.trs", "TrackLog.bak", "VO.Track", "VO00000000.Track"};
    for (const bool hard : {false, true}) {
        for (const std::string& name : names) {
            if (hard && name.empty()) continue;  // a folder has no second name
            std::error_code ec;
            std::filesystem::remove_all(m_log, ec);
            std::filesystem::remove_all(m_outside / "moved", ec);
            std::filesystem::copy(pristine, m_outside / "moved");
            if (name.empty()) {
                ASSERT_EQ(symlink((m_outside / "moved").c_str(), m_log.c_str()), 0);
            } else {
                std::filesystem::copy(pristine, m_log);
                const std::string target = m_outside / ("moved/" + name);
                if (!test::PathExists(target)) {
                    ASSERT_TRUE(WriteWholeFile(target, std::string(36, '\0')));
                }
                std::filesystem::remove(m_log + "/" + name, ec);
                const std::string at = m_log + "/" + name;
                ASSERT_EQ(hard ? link(target.c_str(), at.c_str()) : symlink(target.c_str(), at.c_str()), 0);
            }
            const FolderState set = State(m_dir), outside = State(m_outside);
            EXPECT_EQ(ResultCode(Recover(m_dir.Path())), RC_BAD_DATA) << name << (hard ? " (hard link)" : "");
            EXPECT_EQ(State(m_dir), set) << name;
            EXPECT_EQ(State(m_outside), outside) << name;
            std::filesystem::remove_all(m_log, ec);
        }
    }
}

// Journals no merge could have written: a before-image far beyond its file's
// size, and a set file that is a second name of a file outside the set.  Each
// is refused whole; every file in and outside the set stays as it was.
TEST_F(RecoveryScope, JournalsNoMergeCouldHaveWrittenAreRefused) {
    const uint64_t kFar = uint64_t{1} << 40;
    const std::string linked = m_dir / "set_2.kzi";
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a before-image at 2^40 of a set file", [&] { JournalRange(m_file, kFar, "XXXX"); }},
        {"a before-image one byte past the file's end",
         [&] { JournalRange(m_file, std::string("set bytes").size() - 3, "XXXX"); }},
        {"a size record of a set file that is a hard link to a file outside",
         [&] {
             ASSERT_EQ(link(m_victim.c_str(), linked.c_str()), 0);
             ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(linked).c_str(), 1, 0)), RC_OK);
         }},
        {"a before-image of a set file that is a hard link to a file outside",
         [&] {
             ASSERT_EQ(link(m_victim.c_str(), linked.c_str()), 0);
             Journal(TRACK_WRITE_FILE, linked);
         }},
        {"a move back onto a hard link's name",
         [&] {
             ASSERT_EQ(link(m_victim.c_str(), linked.c_str()), 0);
             Journal(TRACK_MOVE_FILE, linked);
         }},
    };
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(m_log, ec);
        std::filesystem::remove(linked, ec);
        ASSERT_EQ(mkdir(m_log.c_str(), 0700), 0);
        ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(U16(m_log).c_str())), RC_OK);
        // A good record first (not of the file's size: an older size record
        // would cut the range instead): it must not be undone either.
        const uint64_t time = 1;
        ASSERT_EQ(ResultCode(TestJournal().RecordFileTimeLog(U16(m_file).c_str(), &time)), RC_OK);
        ASSERT_NO_FATAL_FAILURE(c.plant());
        ASSERT_EQ(ResultCode(Log()->CloseFile()), RC_OK);
        const FolderState set = State(m_dir), outside = State(m_outside);
        EXPECT_EQ(ResultCode(Recover(m_dir.Path())), RC_BAD_DATA);
        EXPECT_EQ(State(m_dir), set);
        EXPECT_EQ(State(m_outside), outside);
        EXPECT_EQ(ReadWholeFile(m_victim), "precious bytes");
    }
}

// A before-image beyond the size an older size record cuts its file back to
// (growth the merge wrote into, lost with a power loss) is no refusal: what
// lies beyond the cut is not written back, and the file ends at its old size.
TEST_F(RecoveryScope, BytesAnOlderSizeRecordCutsAreNotWrittenBack) {
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), 6, 0)), RC_OK);
    JournalRange(m_file, 4, "BYTES000");
    ASSERT_EQ(ResultCode(Log()->CloseFile()), RC_OK);
    ASSERT_TRUE(WriteWholeFile(m_file, "set"));  // the growth was lost, and more
    EXPECT_EQ(ResultCode(Recover(m_dir.Path())), RC_OK);
    EXPECT_EQ(ReadWholeFile(m_file), std::string("set\0BY", 6));
    EXPECT_FALSE(test::PathExists(m_log));
}

// The set's folder moved after the journal was written: its entries, all of
// one folder, are read as the same names in the folder the journal lies in
// now.  A journal naming files of two folders stays refused, and tells both.
TEST_F(RecoveryScope, AJournalIsReadInTheFolderItWasMovedTo) {
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), 3, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordCreateFileLog(U16(m_log + "/new.dim").c_str())), RC_OK);
    ASSERT_TRUE(WriteWholeFile(m_log + "/new.dim", "index"));
    ASSERT_EQ(ResultCode(TestJournal().RecordMoveFileLog(U16(m_file).c_str(), U16(m_dir / "set_1.T").c_str())), RC_OK);
    ASSERT_TRUE(plat::MoveFile(U16(m_file).c_str(), U16(m_dir / "set_1.T").c_str()));
    ASSERT_EQ(ResultCode(TestJournal().CloseLogFile(false)), RC_OK);
    const std::string moved = m_outside / "moved";
    ASSERT_EQ(rename(m_dir.Path().c_str(), moved.c_str()), 0);

    CMergeRecoveryer r;
    ASSERT_EQ(ResultCode(r.Init(U16(moved).c_str())), RC_OK);
    std::vector<std::u16string> folders;
    ASSERT_EQ(ResultCode(r.WrittenFor(&folders)), RC_OK);
    EXPECT_EQ(folders, std::vector<std::u16string>{U16(m_dir.Path())});
    EXPECT_EQ(ResultCode(r.Recovery()), RC_OK);
    EXPECT_EQ(ReadWholeFile(moved + "/set_1.kzi"), "set");
    EXPECT_FALSE(test::PathExists(moved + "/set_1.T"));
    EXPECT_FALSE(test::PathExists(moved + "/VORecovery"));
    ASSERT_EQ(rename(moved.c_str(), m_dir.Path().c_str()), 0);

    // Two folders: the set's earlier path and another one.
    ASSERT_TRUE(WriteWholeFile(m_file, "set bytes"));
    ASSERT_EQ(mkdir(m_log.c_str(), 0700), 0);
    ASSERT_EQ(ResultCode(TestJournal().CreateLogFile(U16(m_log).c_str())), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_file).c_str(), 3, 0)), RC_OK);
    ASSERT_EQ(ResultCode(TestJournal().RecordFileSizeLog(U16(m_outside / "elsewhere/set_1.kzi").c_str(), 1, 0)), RC_OK);
    ASSERT_EQ(ResultCode(Log()->CloseFile()), RC_OK);
    ASSERT_EQ(rename(m_dir.Path().c_str(), moved.c_str()), 0);
    const std::string before = ReadWholeFile(moved + "/set_1.kzi");
    CMergeRecoveryer refused;
    ASSERT_EQ(ResultCode(refused.Init(U16(moved).c_str())), RC_OK);
    ASSERT_EQ(ResultCode(refused.WrittenFor(&folders)), RC_OK);
    EXPECT_EQ(folders.size(), 2u);
    EXPECT_EQ(ResultCode(refused.Recovery()), RC_BAD_DATA);
    EXPECT_EQ(ReadWholeFile(moved + "/set_1.kzi"), before);
    EXPECT_TRUE(test::PathExists(moved + "/VORecovery/TrackLog.itm"));
    ASSERT_EQ(rename(moved.c_str(), m_dir.Path().c_str()), 0);
}

// Works on path text for a folder that need not exist, so accepted paths pass without a file
// behind them.
TEST(RecoveryScopeUnit, ComparesTheFolderAfterCollapsingSeparators) {
    CRecoveryScope scope;
    ASSERT_EQ(ResultCode(scope.Init(u"/nonexistent/set", u"VORecovery")), RC_OK);
    struct Case {
        const char16_t* path;
        uint32_t code;
    };
    // "setx" shares the folder's prefix but is a different folder, and VORecovery/x/a lies one
    // level deeper than the recovery folder's own files.
    const Case cases[] = {
        {u"/nonexistent/set/a.kzi", RC_OK},
        {u"/nonexistent//set//a.kzi", RC_OK},
        {u"/nonexistent/set/VORecovery/VO00000000.Track", RC_OK},
        {u"/nonexistent/set/VORecovery/x/a", RC_BAD_DATA},
        {u"/nonexistent/set/..", RC_BAD_DATA},
        {u"/nonexistent/set/.", RC_BAD_DATA},
        {u"/nonexistent/set/../set/a.kzi", RC_BAD_DATA},
        {u"/nonexistent/setx/a.kzi", RC_BAD_DATA},
        {u"nonexistent/set/a.kzi", RC_BAD_DATA},
        {u"", RC_BAD_DATA},
    };
    for (const Case& c : cases) EXPECT_EQ(ResultCode(scope.CheckPath(c.path)), c.code) << plat::Utf16ToUtf8(c.path);
    // A relative folder is the caller's mistake and gets RC_INVALID_ARG, while a bad path under a
    // good folder gets RC_BAD_DATA.
    EXPECT_EQ(ResultCode(scope.Init(u"relative/set", u"VORecovery")), RC_INVALID_ARG);
}

}  // namespace
}  // namespace imgmerge
