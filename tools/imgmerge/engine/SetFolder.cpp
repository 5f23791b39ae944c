#include "tools/imgmerge/engine/SetFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/Trace.h"

namespace imgmerge::host {

std::string CSetFolder::Refusal(const std::string& folder, int error) {
    return "cannot write into the folder " + folder + ": " + std::strerror(error);
}

Result CSetFolder::RefusalCode(int error, uint32_t line) {
    // A folder the system will not let us write is an I/O refusal (status 4),
    // whether read-only or closed to this user.
    return MakeResult(line, MODULE_MERGE,
                      error == EROFS || error == EACCES || error == EPERM ? RC_WRITE_FAILED : RC_CANNOT_MAKE);
}

Result CSetFolder::EnsureWritable(const std::string& folder, bool create, std::string* what) {
    Result nRet = RC_OK;
    do {
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0) {
            const int error = errno;
            if (error != ENOENT || !create) {
                *what = error == ENOENT ? "the folder " + folder + " does not exist"
                                        : "cannot reach the folder " + folder + ": " + std::strerror(error);
                nRet = MakeResult(__LINE__, MODULE_MERGE, error == ENOENT ? RC_FILE_NOT_FOUND : RC_OPEN_FAILED);
                VO_TRACE_RET(nRet);
                break;
            }
            // Only the set's own folder is made, for its owner alone: a
            // mistyped parent is not made into a tree.
            if (mkdir(folder.c_str(), 0700) != 0) {
                const int made = errno;
                *what = made == ENOENT ? "the folder " + folder + " does not exist, nor does its parent"
                                       : "cannot make the folder " + folder + ": " + std::strerror(made);
                nRet = made == ENOENT ? MakeResult(__LINE__, MODULE_MERGE, RC_FILE_NOT_FOUND)
                                      : RefusalCode(made, __LINE__);
                VO_TRACE_RET(nRet);
                break;
            }
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            *what = folder + " is not a folder";
            VO_FAIL(nRet, RC_FILE_NOT_FOUND);
        }
        // access() answers for the caller as the kernel will, root and
        // read-only mounts included.
        if (access(folder.c_str(), W_OK | X_OK) != 0) {
            const int error = errno;
            *what = Refusal(folder, error);
            nRet = RefusalCode(error, __LINE__);
            VO_TRACE_RET(nRet);
            break;
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
