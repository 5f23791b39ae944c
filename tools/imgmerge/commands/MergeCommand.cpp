/*
 * Reads a version range and its options, then previews or runs the merge. Both ways use the same
 * request and the same route into the set; the dry-run flag chooses the entry mode first and the
 * engine call afterwards. The kind and --no-check are held apart and folded into the request once
 * the set is entered.
 */
#include "tools/imgmerge/commands/MergeCommand.h"

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/MergePreview.h"

namespace imgmerge::host {

void CMergeCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("merge", "merge versions BEGIN to END of a set into one version BEGIN");
    m_command->add_option("SET", m_request.set, kSetHelp)->required();
    m_command->add_option("--begin", m_request.begin, "the oldest version of the range")->required();
    m_command->add_option("--end", m_request.end, "the newest version of the range")->required();
    m_command->add_option("--kind", m_kind, "full, incremental or differential (default: the strongest in the range)")
        ->check(CLI::IsMember({"full", "incremental", "differential"}));
    m_command->add_flag("--no-check", m_noCheck, "do not read and check the blocks to copy first");
    m_command->add_flag("--in-place", m_request.inPlace, kInPlaceHelp);
    // The range includes both ends, so 0 and 100 are accepted.
    m_command
        ->add_option("--compact-at", m_request.compactPercent,
                     "with --in-place: copy instead when the range's files would hold more than PERCENT % dead "
                     "bytes (default 25)")
        ->check(CLI::Range(0u, 100u));
    m_command->add_flag("--verify", m_request.verify, "verify the merged and every later version afterwards");
    m_command->add_flag("--dry-run", m_dryRun, "print the merge plan and change nothing");
    common.AddTo(m_command);
}

int CMergeCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("merge");
    // A dry run reads as verify does: it leaves a pending roll-back alone.
    auto [status, entry] = context.Enter(report, m_dryRun ? SetCommand::Verify : SetCommand::Merge, m_request.set);
    if (status != CSetEntry::kProceed) return status;
    // KindOf would turn an empty text into Full, so it is called only when --kind was given;
    // otherwise the request's own starting value stands.
    if (!m_kind.empty()) m_request.kind = KindOf(m_kind);
    // The flag is negative and the field positive: without --no-check the field is true. It is set
    // ahead of the dry-run branch so that the preview sees the same request as a real merge.
    m_request.check = !m_noCheck;
    if (m_dryRun) return CMergePreview::DryRun(report, context.Line(), context.Passwords(), m_request);
    return CMergeJob(report, context.Line(), context.Passwords()).Run(m_request);
}

}  // namespace imgmerge::host
