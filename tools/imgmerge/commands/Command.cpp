/*
 * Reports whether parsing selected a command; one never registered counts as not parsed.
 */
#include "tools/imgmerge/commands/Command.h"

#include <CLI/CLI.hpp>

namespace imgmerge::host {

bool CCommand::Parsed() const { return m_command != nullptr && m_command->parsed(); }

}  // namespace imgmerge::host
