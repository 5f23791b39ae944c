#include "tools/imgmerge/commands/CompletionCommand.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/imgmerge/commands/CompletionScript.h"
#include "tools/imgmerge/engine/ExitStatus.h"

namespace imgmerge::host {

// The script is made from `app` as it stands when the command runs: with every
// command registered, whatever the order of registration.
void CCompletionCommand::Register(CLI::App& app, CCommonOptions&) {
    m_app = &app;
    m_command = app.add_subcommand("completion", "print the shell completion script of imgmerge");
    m_command->add_option("SHELL", m_shell, "bash")->required()->check(CLI::IsMember({"bash"}));
}

int CCompletionCommand::Run(CCommandContext&) {
    std::fputs(CCompletionScript::ForBash(*m_app).c_str(), stdout);
    return kExitSuccess;
}

}  // namespace imgmerge::host
