/*
 * Binds every restore option straight to the request, so nothing is left to convert at run time.
 * Running enters the set, which may rewrite the SET text, and then passes the request to the
 * restore job.
 */
#include "tools/imgmerge/commands/RestoreCommand.h"

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"

namespace imgmerge::host {

void CRestoreCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("restore", "write a volume as of one version into a file or device");
    m_command->add_option("SET", m_request.set, kSetHelp)->required();
    m_command->add_option("--version", m_request.version, "the version to restore")->required();
    m_command->add_option("--volume", m_request.volume, "the volume's index (default 0)");
    m_command
        ->add_option("--output", m_request.output,
                     "the file (written sparsely), block device, or - for standard output (not a terminal)")
        ->required();
    m_command->add_flag("--force", m_request.force, "replace an existing file, write over an existing device");
    // Zero threads is refused; leaving the option out keeps the request's starting value.
    m_command->add_option("--threads", m_request.threads, "threads that decode (default: 4, or fewer cores)")
        ->check(CLI::Range(1u, kMaxThreads));
    common.AddTo(m_command);
}

int CRestoreCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("restore");
    // The job is not given the entry, yet the variable has to live until Run returns, because the
    // locks end with it.
    auto [status, entry] = context.Enter(report, SetCommand::Restore, m_request.set);
    if (status != CSetEntry::kProceed) return status;
    return CRestoreJob(report, context.Line(), context.Passwords()).Run(m_request);
}

}  // namespace imgmerge::host
