/*
 * Turns retention options into rules and runs a prune with them. The counts are bound as
 * optionals, so a rule that was not given stays absent instead of being zero; the duration is kept
 * as text, checked while parsing and converted at run time. A request with rules goes through the
 * set entry before the job, one without goes straight to the job.
 */
#include "tools/imgmerge/commands/PruneCommand.h"

#include <optional>

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"

namespace imgmerge::host {

void CPruneCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("prune", "keep the versions retention rules name; merge the others away");
    m_command->add_option("SET", m_request.set, kSetHelp)->required();
    // Binds one counted rule. CLI11 writes through the reference during parsing, so the request
    // must not move before then; a count of 0 is refused, 1 to 1000000 is accepted.
    const auto keep = [this](const char* name, std::optional<uint32_t>* count, const char* what) {
        m_command->add_option(name, *count, what)->check(CLI::Range(1u, 1000000u));
    };
    RetentionRules& rules = m_request.rules;
    keep("--keep-last", &rules.last, "keep the N newest versions");
    m_command
        ->add_option("--keep-within", m_keepWithin,
                     "keep every version younger than DURATION before the newest (h, d, w, m, y: 36h, 1w3d, 6m)")
        ->check([](const std::string& text) {
            RetentionSpan span;
            return RetentionSpan::Parse(text, &span) ? std::string() : "not a duration (e.g. 36h, 1w3d, 6m): " + text;
        });
    keep("--keep-hourly", &rules.hourly, "keep the newest version of each of the last N hours that have one");
    keep("--keep-daily", &rules.daily, "... of each of the last N days that have one");
    keep("--keep-weekly", &rules.weekly, "... of each of the last N weeks (Monday to Sunday) that have one");
    keep("--keep-monthly", &rules.monthly, "... of each of the last N months that have one");
    keep("--keep-yearly", &rules.yearly, "... of each of the last N years that have one");
    m_command->add_flag("--dry-run", m_request.dryRun, "print the plan and change nothing");
    m_command->add_option("--tz", m_request.zone,
                          "the time zone whose hours, days, weeks, months and years the rules count (a zone "
                          "database name such as Europe/Berlin; default: the machine's)");
    m_command->add_flag("--in-place", m_request.inPlace, kInPlaceHelp);
    m_command
        ->add_option("--compact-at", m_request.compactPercent,
                     "with --in-place: copy instead when the range's files would hold more than PERCENT % dead "
                     "bytes (default 25)")
        ->check(CLI::Range(0u, 100u));
    m_command->add_flag("--no-check", m_noCheck, "do not read and check the blocks each merge copies first");
    common.AddTo(m_command);
}

int CPruneCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("prune");
    // Creates the span inside the optional and parses into it. The result is not tested because
    // the same parser accepted the text at the command line. This comes before Any() so that a
    // prune given only --keep-within is judged with its rule in place.
    if (!m_keepWithin.empty()) RetentionSpan::Parse(m_keepWithin, &m_request.rules.within.emplace());
    // Misuse is told before any lock is taken.
    if (!m_request.rules.Any()) return CPruneJob(report, context.Line(), context.Passwords()).Run(m_request);
    // A dry run enters in the mode merge's dry run uses; a real one enters as prune.
    auto [status, entry] =
        context.Enter(report, m_request.dryRun ? SetCommand::Verify : SetCommand::Prune, m_request.set);
    if (status != CSetEntry::kProceed) return status;
    m_request.check = !m_noCheck;
    return CPruneJob(report, context.Line(), context.Passwords()).Run(m_request);
}

}  // namespace imgmerge::host
