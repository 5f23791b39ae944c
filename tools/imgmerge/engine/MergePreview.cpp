/*
 * Turns the plan that a CMergeJob leaves after PlanOnly into a MergeForecast, and that forecast
 * into text lines or a JSON record. DryRun shows the whole path: PlanOnly, then Of, then Lines and
 * Json, which both format the one forecast and so cannot disagree on a figure. Of reads the job's
 * plan and view, so it has to come after a PlanOnly that succeeded.
 */
#include "tools/imgmerge/engine/MergePreview.h"

#include "platform/Platform.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/SizeText.h"

namespace imgmerge::host {

namespace {

std::string Num(uint64_t n) { return std::to_string(n); }
std::string Size(uint64_t bytes) { return CSizeText::Format(bytes); }

// A range of one version collapses to the singular, so callers can pass equal bounds and still get
// "version 3".
std::string Versions(uint32_t first, uint32_t last) {
    return first == last ? "version " + Num(first) : "versions " + Num(first) + " to " + Num(last);
}

}  // namespace

MergeForecast CMergePreview::Of(const CMergeJob& job, uint32_t begin, uint32_t end) {
    const MergePlan& plan = job.Plan();
    const CImageSetView& view = job.View();
    MergeForecast f;
    f.begin = begin;
    f.end = end;
    f.kind = plan.kind;
    // Versions are numbered from 0, so this count is also one past the last version number; Lines
    // and Json both rely on that to find the later versions.
    f.versionsBefore = static_cast<uint32_t>(view.Versions().size());
    f.inPlace = plan.inPlace;
    f.compacts = plan.compacts;
    f.compactPercent = job.Request().compactPercent;
    f.files = plan.rangeFiles;
    f.copyBytes = plan.inPlace ? 0 : plan.copyBytes;
    // The new version's blocks and indexes; every later index is rewritten
    // once and kept once more in the journal until the merge commits.
    const uint64_t merged = plan.copyBytes + plan.indexBytes;
    // Kept in place, the merge writes heads and tails alone, and the range's files stay whole.
    f.writeBytes = plan.inPlace ? 0 : merged + 2 * plan.laterIndexBytes;
    f.needBytes = plan.needBytes;
    f.freeBytes = plan.freeBytes;
    // Sums the whole size of each file whose version lies in the range, both ends included,
    // because the merged version takes the place of them all.
    uint64_t replaced = 0;
    for (const ImageSetFile& file : view.Scan().Files())
        if (file.zone.versionNumber >= begin && file.zone.versionNumber <= end) replaced += file.fileSize;
    // The sizes are unsigned, so the comparison comes before the subtraction: 900 replaced and 600
    // merged frees 300, while 500 replaced and 600 merged gives 0 instead of wrapping round.
    f.freedBytes = !plan.inPlace && replaced > merged ? replaced - merged : 0;
    return f;
}

std::vector<std::string> CMergePreview::Lines(const MergeForecast& f) {
    std::vector<std::string> lines;
    lines.push_back(Versions(f.begin, f.end) + " become version " + Num(f.begin) + " (" + BackupKindName(f.kind) + ")");
    // The later versions move down by end - begin. With 6 versions and the range 1 to 3,
    // VersionsAfter() is 4, so versions 4 to 5 become versions 2 to 3. The test on end + 2 asks
    // whether there are at least two of them and picks the plural verbs.
    if (f.end + 1 < f.versionsBefore) {
        lines.push_back(Versions(f.end + 1, f.versionsBefore - 1) + (f.end + 2 < f.versionsBefore ? " are" : " is") +
                        " rebased and become" + (f.end + 2 < f.versionsBefore ? " " : "s ") +
                        Versions(f.begin + 1, f.VersionsAfter() - 1));
    } else {
        lines.push_back("no later version to rebase");
    }
    lines.push_back("copies about " + Size(f.copyBytes) + " and writes about " + Size(f.writeBytes) + "; needs " +
                    Size(f.needBytes) + " free (" + Size(f.freeBytes) + " free now)");
    uint64_t data = 0, dead = 0;
    for (const MergeFileShare& file : f.files) data += file.dataBytes, dead += file.DeadBytes();
    // Both lines below use this phrase, and a plan with neither flag shows no dead share. The
    // percentage rounds down (259 dead of 1000 gives 25), and a range without data gives 0 rather
    // than a division by zero.
    const std::string share = Num(f.files.size()) + " file(s) hold " + Size(data) + ", " + Size(dead) + " (" +
                              Num(data ? dead * 100 / data : 0) + " %) of it dead after the merge";
    if (f.inPlace) lines.push_back("keeps the range's stored blocks in place: its " + share);
    if (f.compacts)
        lines.push_back("copies to compact: the range's " + share + ", more than " + Num(f.compactPercent) + " %");
    lines.push_back("the set will be about " + Size(f.freedBytes) + " smaller, " + Num(f.VersionsAfter()) +
                    " version(s) left");
    return lines;
}

nlohmann::json CMergePreview::Json(const MergeForecast& f) {
    // Made as an explicit array because a default json value is null; with no later version the
    // record then holds [] and not null.
    nlohmann::json renumbered = nlohmann::json::array();
    for (uint32_t v = f.end + 1; v < f.versionsBefore; ++v)
        renumbered.push_back({{"from", v}, {"to", v - (f.end - f.begin)}});
    nlohmann::json files = nlohmann::json::array();
    for (const MergeFileShare& file : f.files)
        files.push_back({{"file", file.name},
                         {"bytes_data", file.dataBytes},
                         {"bytes_live", file.liveBytes},
                         {"bytes_dead", file.DeadBytes()}});
    // A braced list becomes a JSON object when each element is a pair that starts with a string.
    // The range holds two numbers, so it becomes an array instead.
    return {{"range", {f.begin, f.end}},
            {"in_place", f.inPlace},
            {"compacts", f.compacts},
            {"files", files},
            {"kind", BackupKindName(f.kind)},
            {"version", f.begin},
            {"versions_before", f.versionsBefore},
            {"versions_after", f.VersionsAfter()},
            {"rebased", renumbered},
            {"bytes_copied", f.copyBytes},
            {"bytes_written", f.writeBytes},
            {"bytes_needed", f.needBytes},
            {"bytes_free", f.freeBytes},
            {"bytes_freed", f.freedBytes}};
}

int CMergePreview::DryRun(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords,
                          const MergeRequest& request) {
    CMergeJob job(report, progress, passwords);
    // A refused or failed plan returns its own status here, before a forecast is made from it or a
    // result record is sent.
    if (const int status = job.PlanOnly(request); status != kExitSuccess) return status;
    const MergeForecast f = Of(job, request.begin, request.end);
    report.Line("merge plan for " + plat::Utf16ToUtf8(job.View().Scan().Name()) + " (a dry run: nothing is changed):");
    for (const std::string& line : Lines(f)) report.Line("  " + line);
    nlohmann::json record = Json(f);
    // Json knows only the forecast, so the set's name and the dry run mark are added by the
    // caller.
    record["set"] = plat::Utf16ToUtf8(job.View().Scan().Name());
    record["dry_run"] = true;
    report.Result(record);
    return kExitSuccess;
}

}  // namespace imgmerge::host
