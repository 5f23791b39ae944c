/*
 * Plans and runs a chain of merges that thins an image set by retention rules. Run chooses the
 * time zone, reads the set into stamps, fates and merges, forecasts each merge and prints the
 * plan; a dry run or an empty plan ends there, else the merges are carried out in order and
 * measured. Forecasts and finished merges are stored in the order of m_merges, so one index serves
 * for them. Version numbers come in two kinds: first and kept are those of the set as read, begin
 * and end those it has when the merge's turn comes.
 */
#include "tools/imgmerge/engine/PruneJob.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "frame/Trace.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/SizeText.h"
#include "tools/imgmerge/engine/TimeZone.h"

namespace imgmerge::host {

namespace {

std::string Num(uint64_t n) { return std::to_string(n); }

// One cell of the plan's table: the rules that keep a version, joined by commas, or the word for
// one that is merged away.
std::string RulesText(const VersionFate& fate) {
    if (!fate.kept) return "remove";
    std::string text;
    for (const std::string& rule : fate.rules) text += (text.empty() ? "" : ", ") + rule;
    return text;
}

// Rows of cells as lines whose columns line up: each column as wide as its
// widest cell, two spaces between columns, the last one not padded.
std::vector<std::string> AlignedLines(const std::vector<std::vector<std::string>>& rows) {
    // The widths grow as longer rows come, so rows may differ in length. They count bytes, not
    // characters: the arrow column of ShowSurvivors lines up because its cells are the same in
    // each row.
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // A cell of 1 byte in a column 7 wide is followed by 6 + 2 = 8 blanks.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Has the password source ask now, before the planning, and keep the answer; the copy received
// here is not used. KeepAnswer has to come before Get, as it holds for a password had after it.
int CPruneJob::AskPasswordOnce(const std::string& setName) {
    // Every merge of the prune takes the password asked for here.
    m_passwords.KeepAnswer();
    std::u16string password;
    const Result nRet = m_passwords.Get("Password of the image set " + setName, false, &password);
    // Wiped before the result is looked at, so that the failing paths leave no copy here either.
    CPasswordSource::Wipe(&password);
    if (Failed(nRet)) {
        // RC_INVALID_ARG is reported as a misuse of the command, other codes as a failure;
        // Problem() gives the text for both.
        if (ResultCode(nRet) == RC_INVALID_ARG) return m_report.Misuse(m_passwords.Problem());
        return m_report.Fail(nRet, m_passwords.Problem());
    }
    return kExitSuccess;
}

// Opens the set anew, since a merge has changed it. A set that cannot be opened gives size 0 and 0
// versions, and CarryOut holds that count against the planned one.
uint64_t CPruneJob::SetSize(uint32_t* versions) const {
    CImageSetView view;
    uint64_t size = 0;
    *versions = 0;
    if (Succeeded(view.Open(m_request.set))) {
        for (const ImageSetFile& f : view.Scan().Files()) size += f.fileSize;
        *versions = static_cast<uint32_t>(view.Versions().size());
    }
    return size;
}

// Fills what the later steps rest on: the set's name and path, the stamps, the size before, the
// fates and the merges. The order matters: a damaged chain is refused before a password is asked
// for, and the stamps must be complete before the rules decide.
int CPruneJob::ReadSet() {
    CImageSetView view;
    const Result nRet = view.Open(m_request.set);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        return m_report.Fail(nRet, ResultCode(nRet) == RC_FILE_NOT_FOUND
                                       ? "no image set " + m_request.set + " was found"
                                       : "cannot read the image set " + m_request.set);
    }
    if (view.ChainDamaged()) {
        for (const std::string& text : view.ChainDamageTexts()) m_report.Note(text);
        return m_report.Refuse("damage", kExitDamage, CImageSetView::kChainMergeRefusal);
    }
    m_name = plat::Utf16ToUtf8(view.Scan().Name());
    // The image file the command line named may go with the first merge.
    m_request.set = plat::Utf16ToUtf8(view.Scan().Folder() + u"/" + view.Scan().Name());
    // Pushed in version order, so that the index into m_stamps is the version number; m_fates is
    // read with the same index.
    for (uint32_t v = 0; v < view.Versions().size(); ++v) {
        m_stamps.push_back({view.VersionKind(v), CVersionTime::OfVersion(view, v)});
    }
    for (const ImageSetFile& f : view.Scan().Files()) m_sizeBefore += f.fileSize;
    // Each merge asks for the password: a terminal is asked only once.
    if (view.IsProtected() && !m_passwords.Given())
        if (const int status = AskPasswordOnce(m_name); status != kExitSuccess) return status;
    m_fates = CRetentionPolicy(m_request.rules).Decide(m_stamps);
    // With versions 0 to 5 of which 2 and 5 are kept, there are two merges: 0 to 2 and 3 to 5.
    m_merges = CRetentionPolicy::Merges(m_stamps, m_fates);
    return kExitSuccess;
}

// Plans each merge without running it and stores its figures in the order of m_merges. The first
// plan that fails ends the prune with that job's status, before a merge has run.
int CPruneJob::Forecast() {
    // Each merge is planned on the set as it is now, over the versions it
    // will merge: they restore then as they do now, so their blocks are the
    // same.  The blocks are checked when each merge runs.
    CHostReport inner("prune", false, stderr, stderr);
    for (const PlannedMerge& m : m_merges) {
        MergeRequest plan;
        plan.set = m_request.set;
        // Numbers of the set as it is now: if 2 and 5 of the versions 0 to 5 are kept, the second
        // merge is planned as 3 to 5.
        plan.begin = m.first;
        plan.end = m.kept;
        plan.kind = m.kind;
        plan.check = false;
        plan.inPlace = m_request.inPlace;
        plan.compactPercent = m_request.compactPercent;
        CMergeJob job(inner, m_progress, m_passwords);
        if (const int status = job.PlanOnly(plan); status != kExitSuccess)
            return m_report.Refuse(status == kExitInterrupted ? "interrupted" : "failure", status,
                                   "cannot plan the merge of versions " + Num(m.first) + " to " + Num(m.kept) +
                                       " (see above); nothing was changed");
        MergeForecast f = CMergePreview::Of(job, m.first, m.kept);
        // The forecast then gets the numbers of the merge's turn: once 0 to 2 have become version
        // 0, the second merge of that example is 1 to 3 in a set of 4 versions.
        f.begin = m.begin;
        f.end = m.end;
        f.versionsBefore = m.versionsBefore;
        m_forecasts.push_back(f);
    }
    return kExitSuccess;
}

// Prints the totals, the table of versions and each merge's figures. The new numbers are added
// here just for a dry run; a real prune shows them after the work, when they hold.
void CPruneJob::ShowPlan() {
    uint64_t freed = 0;
    size_t kept = 0;
    for (const MergeForecast& f : m_forecasts) freed += f.freedBytes;
    // Adds a bool, so this counts the versions kept: of 6 fates with 2 kept, 4 are merged away.
    for (const VersionFate& fate : m_fates) kept += fate.kept;
    m_report.Line("prune plan for " + m_name + " (" + m_request.rules.Text() +
                  (m_request.zone.empty() ? "" : "; periods of the zone " + m_request.zone) +
                  (m_request.dryRun ? "; a dry run, nothing is changed" : "") + "): " + Num(m_fates.size()) +
                  " version(s), " + Num(kept) + " kept, " + Num(m_fates.size() - kept) + " merged away in " +
                  Num(m_merges.size()) + " merge(s), about " + CSizeText::Format(freed) + " freed");
    std::vector<std::vector<std::string>> rows = {{"version", "time", "kind", "rule"}};
    for (uint32_t v = 0; v < m_fates.size(); ++v)
        rows.push_back({Num(v), m_stamps[v].time.Text(), BackupKindName(m_stamps[v].kind), RulesText(m_fates[v])});
    for (const std::string& line : AlignedLines(rows)) m_report.Line(line);
    for (size_t i = 0; i < m_forecasts.size(); ++i) {
        const PlannedMerge& m = m_merges[i];
        m_report.Line("merge " + Num(i + 1) + " of " + Num(m_merges.size()) + " (versions " + Num(m.first) + " to " +
                      Num(m.kept) + " as the set has them now):");
        for (const std::string& line : CMergePreview::Lines(m_forecasts[i])) m_report.Line("  " + line);
    }
    if (m_merges.empty()) m_report.Line("every version is kept: nothing to merge");
    else if (m_request.dryRun) ShowSurvivors();
}

// Serves the dry run and the finished prune alike, with another heading for each; versions merged
// away are left out.
void CPruneJob::ShowSurvivors() {
    m_report.Line(m_request.dryRun ? "the versions kept would be numbered (old number → new number):"
                                   : "the versions kept are numbered now (old number → new number):");
    std::vector<std::vector<std::string>> rows;
    for (uint32_t v = 0; v < m_fates.size(); ++v)
        if (m_fates[v].kept) rows.push_back({"  " + Num(v), "→", Num(m_fates[v].finalNumber)});
    for (const std::string& line : AlignedLines(rows)) m_report.Line(line);
}

// The plan as data for the result record, built from the same fates and forecasts that ShowPlan
// prints, so both must be filled before.
nlohmann::json CPruneJob::PlanJson() const {
    nlohmann::json versions = nlohmann::json::array(), merges = nlohmann::json::array();
    for (uint32_t v = 0; v < m_fates.size(); ++v) {
        const VersionFate& fate = m_fates[v];
        nlohmann::json record = {{"version", v},
                                 {"kind", BackupKindName(m_stamps[v].kind)},
                                 {"time", m_stamps[v].time.Iso()},
                                 {"offset", m_stamps[v].time.OffsetJson()},
                                 {"kept", fate.kept},
                                 {"into", fate.into},
                                 {"new_version", fate.finalNumber}};
        if (fate.kept) record["rules"] = fate.rules;
        versions.push_back(record);
    }
    for (size_t i = 0; i < m_forecasts.size(); ++i) {
        nlohmann::json record = CMergePreview::Json(m_forecasts[i]);
        // The old numbers, next to a forecast whose begin and end are those of the merge's turn.
        record["merged"] = {m_merges[i].first, m_merges[i].kept};
        merges.push_back(record);
    }
    uint64_t freed = 0;
    for (const MergeForecast& f : m_forecasts) freed += f.freedBytes;
    // The zone is null when the machine's own is used.
    return {{"rules", m_request.rules.Text()},
            {"zone", m_request.zone.empty() ? nlohmann::json() : nlohmann::json(m_request.zone)},
            {"versions", versions},
            {"merges", merges},
            {"bytes_freed", freed}};
}

// A dry run, a finished prune and a stopped one share this record, the last with `complete` false.
// m_done may be shorter than m_merges; since merges run in order, entry i of one belongs to entry
// i of the other.
void CPruneJob::ReportResult(bool complete) {
    nlohmann::json done = nlohmann::json::array();
    for (size_t i = 0; i < m_done.size(); ++i)
        done.push_back({{"range", {m_merges[i].begin, m_merges[i].end}},
                        {"seconds", m_done[i].seconds},
                        {"size_after", m_done[i].sizeAfter}});
    // Without a finished merge the size read at the start is taken.
    const uint64_t sizeAfter = m_done.empty() ? m_sizeBefore : m_done.back().sizeAfter;
    nlohmann::json result = {{"set", m_name},        {"dry_run", m_request.dryRun}, {"plan", PlanJson()},
                             {"complete", complete}, {"merges_done", done},         {"size_before", m_sizeBefore}};
    // A dry run leaves the key out, as it has no size after the work.
    if (!m_request.dryRun) result["size_after"] = sizeAfter;
    m_report.Result(result);
}

// `merge` counts from 0, so it is also the number of merges done before this one: index 1 of 3
// reads as merge 2 of 3 with 1 done before it. The result record is written first, then the
// refusal.
int CPruneJob::Stopped(size_t merge, int status) {
    ReportResult(false);
    const PlannedMerge& m = m_merges[merge];
    const std::string how = status == kExitInterrupted ? "interrupted" : "stopped";
    std::string text = how + " at merge " + Num(merge + 1) + " of " + Num(m_merges.size()) + " (versions " +
                       Num(m.begin) + " to " + Num(m.end) + "), which " +
                       (status == kExitNotRolledBack ? "could not be rolled back (see above)" : "was not done") + "; " +
                       Num(merge) + " merge(s) done before it, and the set has " + Num(m.versionsBefore) +
                       " version(s)";
    // After a rollback that failed, running the prune again is not offered as the way on.
    if (status != kExitNotRolledBack) text += "; the same prune again finishes the job";
    return m_report.Refuse(status == kExitInterrupted ? "interrupted" : "failure", status, text);
}

// Runs the merges in order; the first one that does not succeed ends the prune, because the
// numbers of those after it count on its being done.
int CPruneJob::CarryOut() {
    // With JSON the merges' own lines go to standard error, which keeps them out of the JSON on
    // standard output.
    CHostReport inner("prune", false, m_report.Json() ? stderr : stdout, stderr);
    for (size_t i = 0; i < m_merges.size(); ++i) {
        // Looked at before a merge starts, so that a request coming between two merges does not
        // begin another.
        if (CInterruptFlag::Requested()) return Stopped(i, kExitInterrupted);
        const PlannedMerge& m = m_merges[i];
        MergeRequest request;
        request.set = m_request.set;
        // The numbers the set has by now, not those of the plan's table: the merges before have
        // shifted them.
        request.begin = m.begin;
        request.end = m.end;
        request.kind = m.kind;
        request.check = m_request.check;
        request.inPlace = m_request.inPlace;
        request.compactPercent = m_request.compactPercent;
        const auto start = std::chrono::steady_clock::now();
        const int status = CMergeJob(inner, m_progress, m_passwords).Run(request);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A merge that did not succeed gets no entry in m_done, so ReportResult lists just the
        // finished ones.
        if (status != kExitSuccess) return Stopped(i, status);
        uint32_t versions = 0;
        m_done.push_back({seconds, SetSize(&versions)});
        // The next merge's numbers hold only if this one left what was planned.
        if (versions != m.VersionsAfter())
            return m_report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA),
                                 "merge " + Num(i + 1) + " left " + Num(versions) + " version(s) where the plan has " +
                                     Num(m.VersionsAfter()) + "; the rest of the prune is not done");
    }
    return kExitSuccess;
}

// To be called once for an object: the steps append to m_stamps, m_forecasts and m_done and do not
// clear them.
int CPruneJob::Run(const PruneRequest& request) {
    m_request = request;
    if (!m_request.rules.Any())
        return m_report.Misuse(
            "give at least one retention rule (--keep-last, --keep-within, --keep-hourly, "
            "--keep-daily, --keep-weekly, --keep-monthly or --keep-yearly)");
    // The zone has to be chosen before ReadSet, which makes the stamps and lets the rules sort
    // them into periods.
    if (!CTimeZone::Use(m_request.zone))
        return m_report.Misuse("--tz " + m_request.zone +
                               " names no time zone of this machine's zone database "
                               "(a name such as Europe/Berlin, America/New_York or UTC)");
    if (const int status = ReadSet(); status != kExitSuccess) return status;
    if (const int status = Forecast(); status != kExitSuccess) return status;
    ShowPlan();
    if (m_request.dryRun || m_merges.empty()) {
        ReportResult(true);
        return kExitSuccess;
    }
    if (const int status = CarryOut(); status != kExitSuccess) return status;
    // m_merges was not empty and each merge left an entry, so m_done has a last element here.
    const uint64_t sizeAfter = m_done.back().sizeAfter;
    double seconds = 0;
    // The time of the merges alone, without the reading and planning before them.
    for (const MergeDone& d : m_done) seconds += d.seconds;
    char took[32];
    std::snprintf(took, sizeof took, "%.1f s", seconds);
    m_report.Line("pruned " + m_name + ": " + Num(m_fates.size()) + " version(s) became " +
                  Num(m_merges.back().VersionsAfter()) + " in " + Num(m_done.size()) + " merge(s), " +
                  CSizeText::Format(m_sizeBefore) + " before, " + CSizeText::Format(sizeAfter) + " after, in " + took);
    ShowSurvivors();
    ReportResult(true);
    return kExitSuccess;
}

}  // namespace imgmerge::host
