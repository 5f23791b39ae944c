// imgmerge list: the versions of a set.
#pragma once

#include <string>

#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CListCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    std::string m_set;
};

}  // namespace imgmerge::host
