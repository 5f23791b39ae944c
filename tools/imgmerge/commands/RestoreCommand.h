// imgmerge restore: writes a volume as of one version into a file or device.
#pragma once

#include "tools/imgmerge/engine/RestoreJob.h"
#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CRestoreCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    RestoreRequest m_request;
};

}  // namespace imgmerge::host
