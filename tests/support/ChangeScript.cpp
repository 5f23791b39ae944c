/*
 * Applies a seeded sequence of file changes to a folder, writing the undo records to the shared
 * test journal ahead of the change they cover. Run moves some files away, does a few fixed writes
 * and then random steps, each of which picks an entry of m_files and hands it to one change
 * method. An entry follows its file through moves and knows whether the file existed before the
 * run, which decides what is journalled. InitialFolderState and Run walk the same file table, so
 * both need the same options. One generator feeds the choices and the bytes, so the same seed on
 * the same starting folder repeats the same changes.
 */
#include "support/ChangeScript.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "support/TestJournal.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "frame/InterfaceImpl.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge::test {

namespace {

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kFourMiB = 4 * kMiB;
constexpr int64_t kBaseTimeNs = 1600000000LL * 1000000000LL;  // 2020-09-13

struct InitialFile {
    const char* name;
    uint32_t size;
    bool big;
};

// "keep.txt" is never touched by the script: collateral damage shows on it.
constexpr InitialFile kInitialFiles[] = {
    {"set_0.kzi", kFourMiB + 200 * 1024 + 7, true},
    {"set_1.kzi", 200 * 1024 + 77, false},
    {"set_2.kzi", 3000, false},
    {"set_3.kzi", 0, false},
    {"set_4.kzi", 511, false},
    {"keep.txt", 1024, false},
};

// Takes one draw for every 8 bytes and one more for a shorter tail: 11 bytes use two draws, the
// second giving its first 3 bytes. No draw is made for n = 0, so the sizes asked for decide where
// the generator stands afterwards.
void FillRandom(std::mt19937_64& rng, uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(p + i, &v, 8);
    }
    if (i < n) {
        const uint64_t v = rng();
        std::memcpy(p + i, &v, n - i);
    }
}

// A file the script may change. For one made by the run, undoing means removing it, so its old
// bytes, sizes and time need no records; only its creation and its moves are journalled.
struct ScriptFile {
    std::u16string path;
    bool existedBefore = false;
    bool timeJournalled = false;
};

class ChangeScript {
public:
    // The seed is altered so that the script does not draw the very stream with which
    // InitialFolderState filled the files.
    ChangeScript(const std::string& folder, const ChangeScriptOptions& options, ChangeScriptStats* stats)
        : m_folder(plat::Utf8ToUtf16(folder)), m_options(options), m_rng(options.seed ^ 0x5EED5C21u), m_stats(stats) {}

    Result Run();

private:
    using FilePtr = ComPtr<CVoFileEx>;

    std::u16string InFolder(const std::u16string& name) const { return m_folder + u"/" + name; }
    // Gives 0 to n - 1. For n = 0 it returns 0 without a draw, which also avoids a division by
    // zero.
    uint64_t Pick(uint64_t n) { return n == 0 ? 0 : m_rng() % n; }
    Result OpenFile(const ScriptFile& f, FilePtr* file);
    Result FileSize(const ScriptFile& f, uint64_t* size);
    Result JournalFirstChange(ScriptFile& f);
    std::u16string FreeName(const char16_t* stem, const char16_t* extension);

    Result Overwrite(ScriptFile& f, uint64_t offset, uint32_t length);
    Result OverwriteSomewhere(ScriptFile& f);
    Result Cut(ScriptFile& f);
    Result Extend(ScriptFile& f);
    Result SetTime(ScriptFile& f);
    Result Move(ScriptFile& f, const std::u16string& newPath);
    Result Create();
    Result FlushFile(ScriptFile& f);
    Result RandomStep();

    std::u16string m_folder;
    ChangeScriptOptions m_options;
    std::mt19937_64 m_rng;
    ChangeScriptStats* m_stats;
    ChangeScriptStats m_ownStats;
    std::vector<ScriptFile> m_files;
    // Shared by all stems and never reset, so a name tried once is not tried again: new_0.kzi may
    // be followed by moved_1.T.
    uint32_t m_nameCounter = 0;
};

// Opens a new handle under the file's present path on every call, so a change made after a move
// reaches the file under its new name.
Result ChangeScript::OpenFile(const ScriptFile& f, FilePtr* file) {
    Result nRet = RC_OK;
    do {
        file->Reset(new CVoFileEx());
        VO_CHECK(nRet, (*file)->Open(f.path.c_str(), VO_OPEN_READWRITE));
    } while (false);
    return nRet;
}

Result ChangeScript::FileSize(const ScriptFile& f, uint64_t* size) {
    Result nRet = RC_OK;
    do {
        FilePtr file;
        VO_CHECK(nRet, OpenFile(f, &file));
        VO_CHECK(nRet, file->GetSize(size));
    } while (false);
    return nRet;
}

// Before the first change of a file that existed before the run, its
// last-write time is journalled, so that it is restored after every undo.
Result ChangeScript::JournalFirstChange(ScriptFile& f) {
    Result nRet = RC_OK;
    do {
        // The flag allows one time record per file. A second one would hold a time the script
        // itself had already changed.
        if (!f.existedBefore || f.timeJournalled) break;
        FilePtr file;
        VO_CHECK(nRet, OpenFile(f, &file));
        uint64_t time = 0;
        VO_CHECK(nRet, file->GetTime(&time));
        VO_CHECK(nRet, TestJournal().RecordFileTimeLog(f.path.c_str(), &time));
        // Set only once the record is written, so a failure on the way does not mark the time as
        // saved.
        f.timeJournalled = true;
    } while (false);
    return nRet;
}

std::u16string ChangeScript::FreeName(const char16_t* stem, const char16_t* extension) {
    for (;;) {
        const std::u16string name =
            InFolder(std::u16string(stem) + plat::Utf8ToUtf16(std::to_string(m_nameCounter++)) + extension);
        // Attributes that cannot be read are taken to mean that the name is free; otherwise the
        // loop goes on with the next number.
        if (plat::GetFileAttributes(name.c_str()) == plat::INVALID_FILE_ATTRIBUTES) return name;
    }
}

// The range must lie within the file's present size, since no size record is written here. The
// journal calls come before the write, while the range still holds its old bytes.
Result ChangeScript::Overwrite(ScriptFile& f, uint64_t offset, uint32_t length) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, JournalFirstChange(f));
        FilePtr file;
        VO_CHECK(nRet, OpenFile(f, &file));
        if (f.existedBefore)
            VO_CHECK(nRet, TestJournal().RecordWriteFileLog(file.Get(), LowPart(offset),
                                                            static_cast<uint32_t>(offset >> 32), length));
        std::vector<uint8_t> data(length);
        FillRandom(m_rng, data.data(), data.size());
        VO_CHECK(nRet, file->Seek(LowPart(offset), HighPart(offset), VO_SEEK_BEGIN, nullptr));
        uint32_t written = 0;
        VO_CHECK(nRet, file->Write(data.data(), length, &written));
        // About one write in three is flushed, so a run mixes synced and unsynced changes for the
        // crash tests to meet.
        if (Pick(3) == 0) VO_CHECK(nRet, file->Flush());
        ++m_ownStats.writes;
        if (length == 1) ++m_ownStats.oneByteWrites;
        if (length == kFourMiB) ++m_ownStats.fourMiBWrites;
        if (length == kFourMiB + 1) ++m_ownStats.fourMiBPlusOneWrites;
    } while (false);
    return nRet;
}

Result ChangeScript::OverwriteSomewhere(ScriptFile& f) {
    Result nRet = RC_OK;
    do {
        uint64_t size = 0;
        VO_CHECK(nRet, FileSize(f, &size));
        // An empty file has no byte to overwrite, so it grows instead and the step counts as an
        // extend.
        if (size == 0) {
            VO_CHECK(nRet, Extend(f));
            break;
        }
        uint32_t length = 1;
        uint64_t offset = 0;
        switch (Pick(4)) {
        case 0:  // one byte
            length = 1;
            offset = Pick(size);
            break;
        case 1: {  // a range across a 512-byte sector boundary
            length = static_cast<uint32_t>(std::min<uint64_t>(size, 2 + Pick(1500)));
            // With size 3000 the boundary is one of 512 to 3072. A length of 1000 around boundary
            // 1024 gives offset 524, so the range is 524 to 1523; around 3072 the offset 2572 is
            // pulled back to 2000, so that the range ends with the file.
            const uint64_t boundary = 512 * (1 + Pick(size / 512 + 1));
            offset = boundary > length / 2 ? boundary - length / 2 : 0;
            offset = std::min<uint64_t>(offset, size - length);
            break;
        }
        default:  // anything up to 300 KiB
            length = static_cast<uint32_t>(1 + Pick(std::min<uint64_t>(size, 300 * 1024)));
            // The + 1 lets the range end exactly at the end of the file: with size 10 and length 4
            // the offset is 0 to 6.
            offset = Pick(size - length + 1);
            break;
        }
        VO_CHECK(nRet, Overwrite(f, offset, length));
    } while (false);
    return nRet;
}

// Cutting journals the old size and the bytes about to be cut off.
Result ChangeScript::Cut(ScriptFile& f) {
    Result nRet = RC_OK;
    do {
        uint64_t size = 0;
        VO_CHECK(nRet, FileSize(f, &size));
        if (size == 0) break;
        VO_CHECK(nRet, JournalFirstChange(f));
        // Cuts at least 1 byte and at most 70 KiB, without going below zero. For 511 bytes the
        // pick is 0 to 510, so the new size is 510 down to 0.
        const uint64_t cutTo = size - 1 - Pick(std::min<uint64_t>(size, 70 * 1024));
        FilePtr file;
        VO_CHECK(nRet, OpenFile(f, &file));
        // Both records must be written before SetSize: the size alone would bring back the length
        // but not the bytes of the tail, which are gone once the file is cut.
        if (f.existedBefore) {
            VO_CHECK(nRet,
                     TestJournal().RecordFileSizeLog(f.path.c_str(), LowPart(size), static_cast<uint32_t>(size >> 32)));
            VO_CHECK(nRet,
                     TestJournal().RecordWriteFileLog(file.Get(), LowPart(cutTo), static_cast<uint32_t>(cutTo >> 32),
                                                      static_cast<uint32_t>(size - cutTo)));
        }
        VO_CHECK(nRet, file->SetSize(cutTo));
        ++m_ownStats.cuts;
    } while (false);
    return nRet;
}

// Growth journals only the old size: the new bytes did not exist before.
Result ChangeScript::Extend(ScriptFile& f) {
    Result nRet = RC_OK;
    do {
        uint64_t size = 0;
        VO_CHECK(nRet, FileSize(f, &size));
        VO_CHECK(nRet, JournalFirstChange(f));
        if (f.existedBefore)
            VO_CHECK(nRet,
                     TestJournal().RecordFileSizeLog(f.path.c_str(), LowPart(size), static_cast<uint32_t>(size >> 32)));
        FilePtr file;
        VO_CHECK(nRet, OpenFile(f, &file));
        const uint32_t grow = static_cast<uint32_t>(1 + Pick(90 * 1024));
        // Half of the extends only move the end of the file, the others write random bytes from
        // the old end on, so growth is tried through both calls.
        if (Pick(2) == 0) {
            VO_CHECK(nRet, file->SetSize(size + grow));
        } else {
            std::vector<uint8_t> data(grow);
            FillRandom(m_rng, data.data(), data.size());
            VO_CHECK(nRet, file->Seek(LowPart(size), HighPart(size), VO_SEEK_BEGIN, nullptr));
            uint32_t written = 0;
            VO_CHECK(nRet, file->Write(data.data(), grow, &written));
        }
        ++m_ownStats.extends;
    } while (false);
    return nRet;
}

// Picks a whole second from 1700000000 up to 999999 later. That is far beyond the times of the
// initial files, so a time that was not restored shows in a comparison.
Result ChangeScript::SetTime(ScriptFile& f) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, JournalFirstChange(f));
        FilePtr file;
        VO_CHECK(nRet, OpenFile(f, &file));
        // Journalled already when the file existed before (its first change).
        const uint64_t time = plat::FileTimeFromTimespec(timespec{1700000000 + static_cast<time_t>(Pick(1000000)), 0});
        VO_CHECK(nRet, file->SetTime(time));
        ++m_ownStats.times;
    } while (false);
    return nRet;
}

Result ChangeScript::Move(ScriptFile& f, const std::u16string& newPath) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, JournalFirstChange(f));
        // Every move is journalled, also of files made by this run: the undo
        // of their creation looks for them under the name they were made with.
        VO_CHECK(nRet, TestJournal().RecordMoveFileLog(f.path.c_str(), newPath.c_str()));
        if (!plat::MoveFile(f.path.c_str(), newPath.c_str())) VO_FAIL(nRet, RC_OPEN_FAILED);
        // Changed only after the move succeeded, so that after a refused move the entry still
        // names the file where it is.
        f.path = newPath;
        ++m_ownStats.moves;
    } while (false);
    return nRet;
}

Result ChangeScript::Create() {
    Result nRet = RC_OK;
    do {
        ScriptFile f;
        f.path = FreeName(u"new_", u".kzi");
        // Journalled before the file exists: a stop between the two steps leaves a record without
        // a file, rather than a file that no record tells of.
        VO_CHECK(nRet, TestJournal().RecordCreateFileLog(f.path.c_str()));
        FilePtr file(new CVoFileEx());
        VO_CHECK(nRet, file->Open(f.path.c_str(), VO_OPEN_READWRITE_ALWAYS));
        // Listed as soon as it is open, with existedBefore still false. A failure while filling it
        // therefore does not drop it from the list.
        m_files.push_back(f);
        // One new file in four stays empty, the others get 1 byte to 150 KiB.
        const uint32_t size = static_cast<uint32_t>(Pick(4) == 0 ? 0 : 1 + Pick(150 * 1024));
        if (size != 0) {
            std::vector<uint8_t> data(size);
            FillRandom(m_rng, data.data(), data.size());
            uint32_t written = 0;
            VO_CHECK(nRet, file->Write(data.data(), size, &written));
        }
        if (Pick(2) == 0) VO_CHECK(nRet, file->Flush());
        ++m_ownStats.creates;
    } while (false);
    return nRet;
}

Result ChangeScript::FlushFile(ScriptFile& f) {
    Result nRet = RC_OK;
    do {
        FilePtr file;
        VO_CHECK(nRet, OpenFile(f, &file));
        VO_CHECK(nRet, file->Flush());
    } while (false);
    return nRet;
}

// Out of ten picks, three overwrite, two create, and one each cuts, extends, sets the time, moves
// or flushes. Flushes and cuts of an empty file are not counted, so the counters need not add up
// to the number of steps.
Result ChangeScript::RandomStep() {
    Result nRet = RC_OK;
    do {
        // Create appends to m_files and may move its elements, so this reference must not be used
        // after that call.
        ScriptFile& f = m_files[Pick(m_files.size())];
        switch (Pick(10)) {
        case 0:
        case 1:
        case 2: VO_CHECK(nRet, OverwriteSomewhere(f)); break;
        case 3: VO_CHECK(nRet, Cut(f)); break;
        case 4: VO_CHECK(nRet, Extend(f)); break;
        case 5: VO_CHECK(nRet, SetTime(f)); break;
        case 6: VO_CHECK(nRet, Move(f, FreeName(u"moved_", u".T"))); break;
        case 7:
        case 8: VO_CHECK(nRet, Create()); break;
        default: VO_CHECK(nRet, FlushFile(f)); break;
        }
    } while (false);
    return nRet;
}

Result ChangeScript::Run() {
    Result nRet = RC_OK;
    // Tells the end of Run whether there is a log to close; a failure before it was created must
    // skip that part.
    bool logOpen = false;
    do {
        const std::u16string base = m_folder + u"/";
        // Comes first because the log file is created inside this folder.
        VO_CHECK(nRet, CImgMergeTempDir::Create(base.c_str()));
        VO_CHECK(nRet, TestJournal().CreateLogFile((base + CImgMergeTempDir::kFolderName).c_str()));
        logOpen = true;
        for (const InitialFile& initial : kInitialFiles) {
            // Left out of m_files, so no step can pick it.
            if (std::string(initial.name) == "keep.txt") continue;
            if (initial.big && !m_options.bigRanges) continue;
            ScriptFile f;
            f.path = InFolder(plat::Utf8ToUtf16(initial.name));
            f.existedBefore = true;
            m_files.push_back(f);
        }
        // As the merge prepares: files moved out of the way to ".T" names first.
        for (size_t i = 0; i < m_files.size(); i += 2) {
            std::u16string moved = m_files[i].path;
            // Replaces the last four characters, so the names must end in an extension of that
            // length: set_0.kzi becomes set_0.T.
            moved.replace(moved.size() - 4, 4, u".T");
            VO_CHECK(nRet, Move(m_files[i], moved));
        }
        // A failed check inside the loop leaves only that loop, so the result is tested again
        // before going on. The same holds after the random steps.
        if (Failed(nRet)) break;
        // The ranges that must be covered, then random changes.
        ScriptFile& small = m_files.back();
        // The last entry is set_4.kzi with its 511 bytes, so this one-byte range exists with or
        // without the big file.
        VO_CHECK(nRet, Overwrite(small, 0, 1));
        if (m_options.bigRanges) {
            ScriptFile& big = m_files.front();
            // Both ranges fit the 4399111 bytes of set_0.kzi: this one ends before 4296707, the
            // next before 4194322. They overlap, so the second write also replaces bytes that the
            // first has just changed.
            VO_CHECK(nRet, Overwrite(big, 100 * 1024 + 3, kFourMiB));
            VO_CHECK(nRet, Overwrite(big, 17, kFourMiB + 1));
        }
        for (uint32_t step = 0; step < m_options.steps; ++step) VO_CHECK(nRet, RandomStep());
        if (Failed(nRet)) break;
    } while (false);
    // Deleting the log commits the run: everything it wrote must be durable
    // first, or a power loss after the commit loses it with nothing to undo.
    if (m_options.commit && Succeeded(nRet))
        for (ScriptFile& f : m_files) {
            nRet = FlushFile(f);
            if (Failed(nRet)) break;
        }
    if (logOpen) {
        const bool commit = m_options.commit && Succeeded(nRet);
        Result closeRet = TestJournal().CloseLogFile(commit);
        // The recovery folder goes only after the log was closed as committed. If closing fails,
        // the folder stays.
        if (commit && Succeeded(closeRet)) closeRet = CImgMergeTempDir::Remove((m_folder + u"/").c_str());
        // An earlier failure is kept; the result of closing counts only when all before it
        // succeeded.
        if (Failed(closeRet) && Succeeded(nRet)) nRet = closeRet;
    }
    // Copied on failure too, with the changes completed until then.
    if (m_stats) *m_stats = m_ownStats;
    return nRet;
}

}  // namespace

FolderState InitialFolderState(const ChangeScriptOptions& options) {
    FolderState state;
    // One stream runs through all files. Leaving out the big file shifts it, so the other files
    // then get different bytes under the same seed.
    std::mt19937_64 rng(options.seed);
    int64_t hour = 0;
    for (const InitialFile& initial : kInitialFiles) {
        if (initial.big && !options.bigRanges) continue;
        FileState f;
        f.bytes.resize(initial.size);
        FillRandom(rng, f.bytes.data(), f.bytes.size());
        // Whole 100 ns units: a last-write time goes through the journal as a FILETIME.
        f.mtimeNs = kBaseTimeNs + (++hour) * 3600LL * 1000000000LL + static_cast<int64_t>(rng() % 10000000) * 100;
        state.files[initial.name] = std::move(f);
    }
    return state;
}

Result RunChangeScript(const std::string& folder, const ChangeScriptOptions& options, ChangeScriptStats* stats) {
    ChangeScript script(folder, options, stats);
    return script.Run();
}

Result RunRecovery(const std::string& folder) {
    Result nRet = RC_OK;
    do {
        CMergeRecoveryer recoveryer;
        const std::u16string path = plat::Utf8ToUtf16(folder);
        VO_CHECK(nRet, recoveryer.Init(path.c_str()));
        // A folder without anything to recover is no error: Recovery is skipped and the result
        // stays RC_OK.
        bool need = false;
        VO_CHECK(nRet, recoveryer.NeedToRecovery(&need));
        if (need) VO_CHECK(nRet, recoveryer.Recovery());
    } while (false);
    return nRet;
}

}  // namespace imgmerge::test
