// The shared objects beside this program: libImgMerge.so and the sibling
// components live in ../lib of the program's folder.  The components are
// loaded by name from there before the library code asks for them, so that
// its search by name finds them loaded (by their soname) in every build,
// also where the dynamic loader cannot see this program's run path (a
// sanitizer's dlopen interceptor calls from its own library).
#pragma once

#include <string>

namespace imgmerge::host {

class CSiblingPreload {
public:
    CSiblingPreload() = delete;
    // Loads libScribe.so and libSteward.so from LibraryFolder(), when there.
    static void Load();
    // The same from a given folder (a plugin's, which is not a program's).
    static void LoadFrom(const std::string& folder);
    // "<program folder>/../lib" when it holds libImgMerge.so, else the
    // installed library folder beside the program's, else the program's
    // folder when that does, else "" (the dynamic loader's search).
    static std::string LibraryFolder();
};

}  // namespace imgmerge::host
