/*
 * Takes a folder or any form of SET, has the text resolved to a folder in place, and runs the
 * recover job on it. Since no entry is made to wait for other commands, the --wait choice is
 * handed to the job directly.
 */
#include "tools/imgmerge/commands/RecoverCommand.h"

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/RecoverJob.h"
#include "tools/imgmerge/engine/SetPath.h"

namespace imgmerge::host {

void CRecoverCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand(
        "recover", "roll an interrupted merge in a set's folder back, and remove what an interrupted backup left");
    m_command->add_option("DIR", m_folder, "the folder of the image set, or SET in any of its forms")->required();
    common.AddTo(m_command);
}

// Recover locks the folder itself: it does not enter a set.
int CRecoverCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("recover");
    CSetPath::ResolveFolder(&m_folder);
    return CRecoverJob(report, context.Common().Wait()).Run(m_folder);
}

}  // namespace imgmerge::host
