/*
 * Sets up what a command runs with and takes it into its set, resolving the SET text before the
 * entry is made.
 */
#include "tools/imgmerge/commands/CommandContext.h"

#include "tools/imgmerge/engine/SetPath.h"

namespace imgmerge::host {

// The options are kept by reference and partly read here, so they must be parsed before this and
// outlive the context.
CCommandContext::CCommandContext(const CCommonOptions& common)
    : m_common(common), m_passwords(common.PasswordFile()), m_line(common.Progress(), common.Json()) {}

std::pair<int, std::unique_ptr<CSetEntry>> CCommandContext::Enter(CHostReport& report, SetCommand command,
                                                                  std::string& set) {
    std::unique_ptr<CSetEntry> entry;
    // The entry is still null on this path, so callers test the status before using it.
    if (const int status = CSetPath::Resolve(report, &set); status != CSetPath::kResolved)
        return std::make_pair(status, std::move(entry));
    entry = std::make_unique<CSetEntry>(report, command, m_common.Wait());
    const int status = entry->Enter(set);
    return std::make_pair(status, std::move(entry));
}

}  // namespace imgmerge::host
