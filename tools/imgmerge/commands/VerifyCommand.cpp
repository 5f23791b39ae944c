/*
 * Binds the verify options to members when the command line is parsed, then turns them into one
 * verify job. The option texts are parsed before the set is entered, so a malformed share or
 * duration is answered as misuse without touching the set. A CStagedVerify carries the share and
 * the time limit into the job, whose result becomes the exit status.
 */
#include "tools/imgmerge/commands/VerifyCommand.h"

#include <chrono>

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/StagedVerify.h"
#include "tools/imgmerge/engine/VerifyJob.h"

namespace imgmerge::host {

void CVerifyCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("verify", "check a set (every version, or one) and report damage");
    m_command->add_option("SET", m_set, kSetHelp)->required();
    m_command->add_option("--version", m_version, "check only version N");
    // The range starts at 1, so a 0 that reaches SetThreads means the option was not given.
    m_command
        ->add_option("--threads", m_threads,
                     "readers that check versions and decode stored blocks at once (default: 4, or fewer cores)")
        ->check(CLI::Range(1u, kMaxThreads));
    m_command->add_option("--read-data-subset", m_subset,
                          "decode only P% of the stored blocks, from where the last such run stopped");
    m_command->add_option("--max-duration", m_duration,
                          "stop decoding after T (90s, 30m, 2h, 1d); the next run goes on from there");
    common.AddTo(m_command);
}

int CVerifyCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("verify");
    CStagedVerify staging;
    double percent = 100.0;
    std::chrono::seconds duration{};
    if (!m_subset.empty() && !CStagedVerify::ParsePercent(m_subset, &percent))
        return report.Misuse(
            "--read-data-subset takes a share of the stored blocks above 0 and up to 100%, "
            "as 34%, not " +
            m_subset);
    if (!m_duration.empty() && !CStagedVerify::ParseDuration(m_duration, &duration))
        return report.Misuse("--max-duration takes a time as 90s, 30m, 2h, 1d or 1h30m, not " + m_duration);
    // Set only for an option that was given, so the 100% and zero seconds above are never handed
    // over.
    if (!m_subset.empty()) staging.SetPercent(percent);
    if (!m_duration.empty()) staging.SetDuration(duration);
    if (staging.Staged() && m_version)
        return report.Misuse(
            "--read-data-subset and --max-duration stage a check of the whole set, "
            "not of one --version");
    // Comes after all option checks; a status other than kProceed is returned as the exit status
    // and no job is made.
    auto [status, entry] = context.Enter(report, SetCommand::Verify, m_set);
    if (status != CSetEntry::kProceed) return status;
    CVerifyJob job(report, context.Line(), context.Passwords());
    job.SetThreads(m_threads);
    job.SetStaging(staging);
    return job.Run(m_set, m_version);
}

}  // namespace imgmerge::host
