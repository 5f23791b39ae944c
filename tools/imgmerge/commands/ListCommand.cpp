/*
 * Binds SET, enters the set for listing and hands the text, as Enter left it, to the list job. A
 * refused entry ends the command with its own status before any job is made.
 */
#include "tools/imgmerge/commands/ListCommand.h"

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/ListJob.h"

namespace imgmerge::host {

void CListCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("list", "show the versions of a set");
    m_command->add_option("SET", m_set, kSetHelp)->required();
    common.AddTo(m_command);
}

int CListCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("list");
    auto [status, entry] = context.Enter(report, SetCommand::List, m_set);
    if (status != CSetEntry::kProceed) return status;
    return CListJob(report, context.Passwords()).Run(m_set);
}

}  // namespace imgmerge::host
