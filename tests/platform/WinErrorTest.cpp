/*
 * Checks how errno values become Windows error codes, which can depend on the kind of call, and
 * that each thread has its own last error. The first test runs through the table below, while the
 * second sets different errors in two threads and compares what each reads back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/Platform.h"

namespace imgmerge::plat {
namespace {

// The expected codes differ between the three contexts only for EEXIST: 80 for a file, 183 for a
// folder or a move. The last rows, with 31, are errnos that get the general code.
struct ErrnoCase {
    int err;
    uint32_t file, folder, move;
};

// Each errno with what a file, a folder and a move call leave as last error.
const ErrnoCase kErrnoTable[] = {
    {0, 0, 0, 0},
    {ENOENT, 2, 2, 2},
    {ENOTDIR, 3, 3, 3},
    {EACCES, 5, 5, 5},
    {EPERM, 5, 5, 5},
    {EROFS, 5, 5, 5},
    {EBADF, 6, 6, 6},
    {ENOMEM, 8, 8, 8},
    {EEXIST, 80, 183, 183},
    {EBUSY, 32, 32, 32},
    {ETXTBSY, 32, 32, 32},
    {ENOSPC, 112, 112, 112},
    {EDQUOT, 112, 112, 112},
    {ESTALE, 64, 64, 64},
    {ENOTCONN, 64, 64, 64},
    {ECONNRESET, 64, 64, 64},
    {EHOSTDOWN, 64, 64, 64},
    {ENETDOWN, 64, 64, 64},
    {ENETUNREACH, 64, 64, 64},
    {ENAMETOOLONG, 206, 206, 206},
    {EINVAL, 87, 87, 87},
    {EIO, 1117, 1117, 1117},
    {EXDEV, 31, 31, 31},
    {ENOTEMPTY, 31, 31, 31},
    {ELOOP, 31, 31, 31},
};

TEST(WinError, ErrnoTableMapsEveryNamedErrnoAndTheRestToGeneralFailure) {
    for (const ErrnoCase& c : kErrnoTable) {
        SCOPED_TRACE("errno " + std::to_string(c.err));
        EXPECT_EQ(MapErrno(c.err, ErrnoContext::File), c.file);
        EXPECT_EQ(MapErrno(c.err, ErrnoContext::Folder), c.folder);
        EXPECT_EQ(MapErrno(c.err, ErrnoContext::Move), c.move);
    }
}

TEST(WinError, LastErrorIsPerThread) {
    SetLastErrorFromErrno(EIO, ErrnoContext::File);
    uint32_t other = 0xDEAD;
    // The join makes the other thread finish before `other` is read, and places its SetLastError
    // between the set and the read of this thread.
    std::thread([&] {
        SetLastError(ERROR_ACCESS_DENIED);
        other = GetLastError();
    }).join();
    EXPECT_EQ(other, ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
}

}  // namespace
}  // namespace imgmerge::plat
