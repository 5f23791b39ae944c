// imgmerge verify: checks a set (every version, or one) and reports damage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/imgmerge/commands/Command.h"

namespace imgmerge::host {

class CVerifyCommand final : public CCommand {
public:
    void Register(CLI::App& app, CCommonOptions& common) override;
    int Run(CCommandContext& context) override;

private:
    std::string m_set;
    std::optional<uint32_t> m_version;
    uint32_t m_threads = 0;
    std::string m_subset, m_duration;
};

}  // namespace imgmerge::host
