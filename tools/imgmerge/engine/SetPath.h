// What a command line's SET names, the same for every command: DIR/NAME (the
// set called NAME in folder DIR), the path of any image file of the set, or
// the set's folder when it holds exactly one set; each with or without a
// trailing slash.  `recover` works on a folder and takes a folder or any of
// these forms.
#pragma once

#include <string>
#include <vector>

#include "tools/imgmerge/engine/HostReport.h"

namespace imgmerge::host {

class CSetPath {
public:
    static constexpr int kResolved = -1;

    CSetPath() = delete;
    // Turns `*set` into the path the commands open (DIR/NAME, or the image
    // file itself).  Returns kResolved, or the exit status of the refusal it
    // reported: a folder with no set (1) or with several, which are listed (2).
    static int Resolve(CHostReport& report, std::string* set);
    // Turns `*folder` into the folder a SET of any form lies in; a path that
    // names neither a folder nor a set is left for the command to refuse.
    static void ResolveFolder(std::string* folder);
    // The names of the sets whose image files lie in `folder`, sorted.
    static std::vector<std::string> SetsIn(const std::string& folder);
    // The path without its trailing slashes ("/" stays "/").
    static std::string WithoutTrailingSlash(const std::string& path);
};

}  // namespace imgmerge::host
