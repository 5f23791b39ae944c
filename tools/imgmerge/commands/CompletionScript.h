// The bash completion of the program, made from its own table of commands and
// options, so that it cannot drift from what the program accepts.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace imgmerge::host {

class CCompletionScript {
public:
    // The script for bash: completes commands, each command's options, the values of
    // options that take one of a fixed set, and file paths for everything else.
    static std::string ForBash(const CLI::App& app);
};

}  // namespace imgmerge::host
