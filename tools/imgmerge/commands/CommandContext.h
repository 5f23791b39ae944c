// What a parsed command runs with: the common options' password source and
// progress line, and the way every command but recover enters its set.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/SetEntry.h"

namespace imgmerge::host {

class CCommandContext {
public:
    explicit CCommandContext(const CCommonOptions& common);
    CCommandContext(const CCommandContext&) = delete;
    CCommandContext& operator=(const CCommandContext&) = delete;

    const CCommonOptions& Common() const { return m_common; }
    CPasswordSource& Passwords() { return m_passwords; }
    CProgressLine& Line() { return m_line; }
    // The report of the command called `name`, in the form --json asks for.
    CHostReport Report(const char* name) const { return CHostReport(name, m_common.Json()); }

    // Reads SET (rewriting it to DIR/NAME) and enters the set for `command`.
    // Returns CSetEntry::kProceed with the entry, whose locks hold until it
    // ends, or the exit status of the refusal.
    std::pair<int, std::unique_ptr<CSetEntry>> Enter(CHostReport& report, SetCommand command, std::string& set);

private:
    const CCommonOptions& m_common;
    CPasswordSource m_passwords;
    CProgressLine m_line;
};

}  // namespace imgmerge::host
