// RecordingJournal: a journal for tests that checks, call by call, that every
// change of the set's files was journalled before it was made.
//
// It hands every call on to a real track log (so that the run, and a Recovery
// after it, behave as with the log alone) and, at each call, compares the
// set's folder with what it held at the call before.  Every difference must be
// covered by a record that was durable before it (a batch's records only once
// it is committed):
//   - a file that appeared: its creation, or a move onto its name (its bytes
//     then compare with those of the file moved);
//   - a file that went: its creation (a file of the run) or a move away;
//   - bytes that changed: a before-image of their range, or the file's creation;
//   - a size change: a size record, and a cut's bytes journalled up to the
//     journalled size; a changed last-write time: a time record.
// The recovery folder (the log and the run's temporary files) is not looked at.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "support/DurabilityModel.h"

namespace imgmerge::test {

// What one recording journal saw; owned by the test, it outlives the journal.
struct JournalOrder {
    std::vector<std::string> violations;  // one line per change no record covered
    uint64_t checks = 0;                  // folder comparisons made
    uint64_t records = 0;                 // records handed on successfully
    // Of them: creations, size, time, move and write records.
    uint64_t creations = 0, sizes = 0, times = 0, moves = 0, writes = 0;
};

class RecordingJournal : public IJournal {
public:
    // real: the journal the calls go on to; order: where findings are written.
    RecordingJournal(std::unique_ptr<IJournal> real, JournalOrder& order);

    Result CreateLogFile(const char16_t* folder) override;
    Result CloseLogFile(bool del, bool* committed = nullptr) override;
    Result RecordCreateFileLog(const char16_t* path) override;
    Result RecordFileSizeLog(const char16_t* path, uint32_t sizeLow, uint32_t sizeHigh) override;
    Result RecordFileTimeLog(const char16_t* path, const uint64_t* lastWriteTime) override;
    Result RecordMoveFileLog(const char16_t* path, const char16_t* newPath) override;
    Result RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) override;
    Result BeginBatch() override;
    Result CommitBatch() override;
    void AbandonBatch() override;

private:
    // What the records say may change of one file (by its present name).
    struct Cover {
        bool created = false;
        bool time = false;
        bool size = false;
        uint64_t journalledSize = 0;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [begin, end) with before-images
    };
    struct Record {
        enum Kind { Create, Size, Time, Move, Write } kind;
        std::string path, newPath;
        uint64_t value = 0, length = 0;
    };

    // The set's folder without the recovery folder.
    bool Snapshot(FolderState* state, const char* call);
    // Compares the folder with the last snapshot and takes a new one.
    void Check(const char* call);
    void CheckFile(const std::string& name, const FileState* before, const FileState& after, const Cover& cover);
    // A record whose call succeeded: in force now, or at the batch's commit.
    Result Took(Result result, Record record);
    void Apply(const Record& record);
    std::string Name(const std::string& path) const;  // relative to the set's folder, "" outside it

    std::unique_ptr<IJournal> m_real;
    JournalOrder& m_order;
    std::string m_setFolder;     // with a trailing '/', empty while no log is open
    std::string m_recoveryName;  // the recovery folder's name in it
    FolderState m_last;
    std::map<std::string, Cover> m_cover;
    std::map<std::string, std::string> m_movedFrom;  // present name -> name in the last snapshot
    bool m_inBatch = false;
    std::vector<Record> m_pending;
};

}  // namespace imgmerge::test
