// What a recovery may touch: the files directly in the set's folder and in
// its recovery folder, and nothing else.
//
// A journal is read from a folder that others may write into, so every path
// it names is checked before anything is changed: an absolute path whose
// folder is, after "//" is read as "/", exactly the resolved set folder or its
// recovery folder; a plain file name (no "..", no "."); and, where something
// has that name, a regular file (a symbolic link is never followed, and a
// link where a file should be is a refusal).  Paths the merge wrote always
// pass: the merge writes the resolved folder + name.
#pragma once

#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CRecoveryScope {
public:
    // folder: the set's folder, already resolved (absolute, no link, no
    // trailing separator); recoveryName: the recovery folder's name in it.
    Result Init(const std::u16string& folder, const char16_t* recoveryName);

    // 0x00C when the path lies outside the scope or names something other than
    // a regular file; a failed look at the path passes its own failure up.
    Result CheckPath(const char16_t* path) const;
    // 0x00C when the path names anything but a regular file (missing is fine).
    static Result CheckOwnFile(const char16_t* path);
    // 0x00C when the path names anything but a folder (missing is fine).
    static Result CheckOwnFolder(const char16_t* path);

private:
    bool InScope(const std::u16string& path) const;

    std::u16string m_folder;
    std::u16string m_recoveryFolder;
};

}  // namespace imgmerge
