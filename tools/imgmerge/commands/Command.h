// One command of the program: it adds its own options to the program's table
// and, once the command line is read, hands what it was given to its engine.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace imgmerge::host {

class CCommandContext;
class CCommonOptions;

class CCommand {
public:
    virtual ~CCommand() = default;

    // Adds the command and its options to `app`; every command but completion
    // also takes the options of `common`.
    virtual void Register(CLI::App& app, CCommonOptions& common) = 0;
    // Runs the parsed command; returns the program's exit status.
    virtual int Run(CCommandContext& context) = 0;
    // Whether the command works on sets (and so needs the password source, the
    // progress line, the interrupt flag and the sibling libraries).
    virtual bool UsesSets() const { return true; }

    bool Parsed() const;

protected:
    CLI::App* m_command = nullptr;
};

}  // namespace imgmerge::host
