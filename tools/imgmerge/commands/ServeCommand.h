// imgmerge serve: exports a volume as of one version read-only over NBD.
#pragma once

#include <string>

#include "tools/imgmerge/engine/ServeJob.h"
#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CServeCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    ServeRequest m_request;
    std::string m_cache;
};

}  // namespace imgmerge::host
