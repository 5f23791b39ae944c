#include "tools/imgmerge/commands/VerifyCommand.h"

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/VerifyJob.h"

namespace imgmerge::host {

void CVerifyCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("verify", "check a set (every version, or one) and report damage");
    m_command->add_option("SET", m_set, kSetHelp)->required();
    m_command->add_option("--version", m_version, "check only version N");
    m_command
        ->add_option("--threads", m_threads,
                     "versions checked at once, each with a reader of its own (default: 4, or fewer cores)")
        ->check(CLI::Range(1u, kMaxThreads));
    common.AddTo(m_command);
}

int CVerifyCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("verify");
    auto [status, entry] = context.Enter(report, SetCommand::Verify, m_set);
    if (status != CSetEntry::kProceed) return status;
    CVerifyJob job(report, context.Line(), context.Passwords());
    job.SetThreads(m_threads);
    return job.Run(m_set, m_version);
}

}  // namespace imgmerge::host
