// imgmerge completion: prints the program's shell completion script.
#pragma once

#include <string>

#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CCompletionCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;
    bool UsesSets() const override { return false; }

private:
    const CLI::App* m_app = nullptr;
    std::string m_shell;
};

}  // namespace imgmerge::host
