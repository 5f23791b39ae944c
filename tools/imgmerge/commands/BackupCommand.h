// imgmerge backup: a new version of a set from raw volume images.
#pragma once

#include <string>

#include "tools/imgmerge/engine/BackupJob.h"
#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CBackupCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    BackupRequest m_request;
    std::string m_kind, m_compress, m_maxFileSize, m_blockSize;
};

}  // namespace imgmerge::host
