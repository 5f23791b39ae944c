// imgmerge recover: rolls an interrupted merge back and removes what an interrupted backup left.
#pragma once

#include <string>

#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CRecoverCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    std::string m_folder;
};

}  // namespace imgmerge::host
