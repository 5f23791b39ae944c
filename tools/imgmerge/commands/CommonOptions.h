// What the commands share on the command line: the options every command
// takes, the help texts and checks several of them use.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/ProgressLine.h"

namespace imgmerge::host {

extern const char* const kExitStatusText;
extern const char* const kSetHelp;
// The help of merge's and prune's --in-place.
extern const char* const kInPlaceHelp;
// More threads than this gain nothing over the disk and only hold memory.
constexpr uint32_t kMaxThreads = 256;
// A size such as 4096, 64K, 10MiB, 1GB.
extern const CLI::Validator kSize;

BackupKind KindOf(const std::string& name);

class CCommonOptions {
public:
    // Adds the options every command takes to `command`, shown in its help.
    void AddTo(CLI::App* command);

    ProgressMode Progress() const;
    bool Json() const { return m_json; }
    const std::string& PasswordFile() const { return m_passwordFile; }
    bool Wait() const { return m_wait; }
    bool Verbose() const { return m_verbose; }

private:
    std::string m_progress = "auto";
    bool m_json = false;
    std::string m_passwordFile;
    bool m_wait = false;
    bool m_verbose = false;
};

}  // namespace imgmerge::host
