// imgmerge merge: merges versions BEGIN to END of a set into one version BEGIN.
#pragma once

#include <string>

#include "tools/imgmerge/engine/MergeJob.h"
#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CMergeCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    MergeRequest m_request;
    std::string m_kind;
    bool m_noCheck = false;
    bool m_dryRun = false;
};

}  // namespace imgmerge::host
