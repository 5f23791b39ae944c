// imgmerge prune: keeps the versions retention rules name and merges the others away.
#pragma once

#include <string>

#include "tools/imgmerge/engine/PruneJob.h"
#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CPruneCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    PruneRequest m_request;
    std::string m_keepWithin;
    bool m_noCheck = false;
};

}  // namespace imgmerge::host
