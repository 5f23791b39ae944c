#include "tools/imgmerge/engine/RecoverJob.h"

#include <filesystem>
#include <system_error>

#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/LeftoverCleanup.h"
#include "tools/imgmerge/engine/MergerLibrary.h"
#include "tools/imgmerge/engine/RollBack.h"
#include "tools/imgmerge/engine/SetEntry.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTrackLogIndex = "TrackLog.itm";
constexpr uint64_t kTrackLogEntrySize = 16;

// ", its journal written for the folder A" when the set's folder was moved since.
std::string MovedSince(const std::string& folder, const std::vector<std::string>& writtenFor) {
    std::error_code ec;
    const fs::path here = fs::weakly_canonical(folder, ec);
    if (writtenFor.size() != 1 || fs::path(writtenFor.front()) == here) return {};
    return ", its journal written for the folder " + writtenFor.front();
}

}  // namespace

std::string CRecoverJob::LibraryPath() { return CMergerLibrary::LibraryPath(); }

int CRecoverJob::Run(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return m_report.Misuse(folder + " is not a folder");
    CSetEntry entry(m_report, SetCommand::Recover, m_wait);
    if (const int status = entry.Enter(folder); status != CSetEntry::kProceed) return status;
    const bool pending = CRollBack::Pending(folder);
    uint64_t entries = 0;
    if (pending) {
        const uint64_t size = fs::file_size(fs::path(CRollBack::RecoveryFolder(folder)) / kTrackLogIndex, ec);
        if (!ec) entries = size / kTrackLogEntrySize;
    }
    RollBackOutcome outcome;
    std::string problem;
    Result r = RC_OK;
    if (CRollBack::HasLeftovers(folder)) {
        CMergerLibrary library;
        r = library.Load(&problem);
        if (Failed(r)) return m_report.Fail(r, problem);
        r = CRollBack::Run(folder, library.Merger(), &outcome, &problem);
    }
    const bool stopped = CInterruptFlag::Requested();
    // A journal naming anything but the set's own files, or with a link in
    // the place of one, is refused whole and kept for inspection.
    if (Failed(r) && ResultCode(r) == RC_BAD_DATA)
        return m_report.Damage(r, "the journal in " + CRollBack::RecoveryFolder(folder) +
                                      " was refused as untrustworthy and nothing "
                                      "was changed" +
                                      CRollBack::WrittenForText(outcome.writtenFor) + "; it is kept for inspection");
    if (Failed(r))
        return m_report.Fail(r, problem + "; its journal is kept: run imgmerge recover again once the cause is gone");
    // With the merge rolled back, the files of backups that were cut short go.
    CLeftoverCleanup leftovers(m_report);
    r = leftovers.Run(folder);
    if (Failed(r)) return m_report.Fail(r, leftovers.Problem());
    const std::string summary = outcome.Summary();
    // A recovery folder alone is what a merge stopped before its first change left.
    const bool rolledBack = pending || (outcome.recoveryFolderRemoved && outcome.superseded.empty());
    std::string done;
    // What cut-short backups left was named above as it went: "nothing to do" would deny it.
    if (outcome.Nothing() && !leftovers.Records().empty())
        done = "no interrupted merge in " + folder + "; what backups cut short left is dealt with as said above";
    else if (outcome.Nothing()) done = "nothing to do: no interrupted merge in " + folder;
    else if (rolledBack)
        done = "rolled back the interrupted merge in " + folder + " (" + std::to_string(entries) + " journal entries" +
               (summary.empty() ? std::string() : "; " + summary) + ")" + MovedSince(folder, outcome.writtenFor);
    else
        done = "removed what a finished merge left in " + folder +
               (summary.empty() ? std::string(" (its recovery folder)") : " (" + summary + ")");
    m_report.Line(done);
    m_report.Result({{"folder", folder},
                     {"action", outcome.Nothing() ? "nothing"
                                : rolledBack      ? "rolled-back"
                                                  : "cleaned-up"},
                     {"journal_entries", entries},
                     {"moved_back", outcome.movedBack},
                     {"restored", outcome.restored},
                     {"deleted", outcome.deleted},
                     {"superseded_removed", outcome.superseded},
                     {"leftover_files", leftovers.Records()}});
    if (stopped)
        return m_report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_STOPPED),
                             "the roll-back had finished when the stop came");
    return kExitSuccess;
}

}  // namespace imgmerge::host
