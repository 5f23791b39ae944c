// What an interrupted merge leaves in a set's folder, and its removal.
//
//   pending roll-back: the recovery folder DIR/VORecovery holds a journal
//     (TrackLog.itm with entries, or the bookkeeping of a roll-back that was
//     itself cut short): the folder's sets are not whole until the library's
//     Recovery has undone it;
//   superseded temporaries: a merge that committed (its journal deleted) but
//     died before its clean-up leaves the ".T" files of the versions it
//     replaced, and maybe its empty recovery folder; nothing refers to them.
//
// Both are dealt with by the caller holding the folder's locks (CSetEntry).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imgmerge/ImgMerge.h"

namespace imgmerge::host {

struct RollBackOutcome {
    bool hadJournal = false;
    std::vector<std::string> movedBack;   // files back under their own names
    std::vector<std::string> restored;    // files whose bytes, size or time were put back
    std::vector<std::string> deleted;     // files the merge had made
    std::vector<std::string> superseded;  // ".T" files of a committed merge, removed
    bool recoveryFolderRemoved = false;
    // The folders the journal's entries name files of, as it was written:
    // one other than this folder when the set's folder was moved since.
    std::vector<std::string> writtenFor;
    bool Nothing() const;
    // "3 file(s) moved back, 1 restored, 2 deleted", or "" when nothing.
    std::string Summary() const;
};

class CRollBack {
public:
    CRollBack() = delete;

    static std::string RecoveryFolder(const std::string& folder);
    // A journal waits in the recovery folder.
    static bool Pending(const std::string& folder);
    // The folders a pending journal's entries name files of (empty when
    // there is none or it cannot be read).
    static std::vector<std::string> WrittenFor(const std::string& folder);
    // "; it was written for the folder A" or "; its entries name files of the
    // folders A and B", for the message of a refused journal.
    static std::string WrittenForText(const std::vector<std::string>& folders);
    // Something to clear that is no journal: a recovery folder, ".T" files.
    static bool HasLeftovers(const std::string& folder);
    // Undoes a pending merge through `merger` (libImgMerge.so's Recovery),
    // clears an empty recovery folder, then removes superseded ".T" files.
    // On failure the journal is kept; *problem says what failed.
    static Result Run(const std::string& folder, IVoImgMerger* merger, RollBackOutcome* outcome, std::string* problem);

private:
    struct Entry {
        uint64_t size = 0;
        int64_t mtimeNs = 0;
    };
    using Snapshot = std::map<std::string, Entry>;
    static Snapshot Take(const std::string& folder);
    static void Compare(const Snapshot& before, const Snapshot& after, RollBackOutcome* outcome);
    static std::vector<std::string> SupersededFiles(const std::string& folder);
};

}  // namespace imgmerge::host
