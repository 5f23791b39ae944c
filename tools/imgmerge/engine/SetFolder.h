// The folder of an image set, as the commands that write into it need it:
// there (a backup makes it, mode 0700, when only it is missing) and
// writable, or one message that names the folder and the system's reason.
#pragma once

#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CSetFolder {
public:
    CSetFolder() = delete;
    // Makes `folder` when it is missing and `create` is set (its parent must
    // exist).  Fails with 0x104 when it is missing, 0x107 when the system
    // refuses to write there (a read-only file system, permission denied: an
    // I/O error for the exit status), 0x01E otherwise; *what says so.
    static Result EnsureWritable(const std::string& folder, bool create, std::string* what);
    // "cannot write into the folder DIR: Read-only file system" for an errno.
    static std::string Refusal(const std::string& folder, int error);
    // Result code for a refused write into a folder.
    static Result RefusalCode(int error, uint32_t line);
};

}  // namespace imgmerge::host
