// Makes and removes the folder that holds a merge's journal, in a way that can be repeated after
// an interrupted run: a folder already there, or already gone, counts as success. Both calls build
// the path from the same base, refuse one that is too long, and keep no state between them.
// Recovery calls Remove after it has deleted the log's files.
#define VO_MODULE ::imgmerge::MODULE_TEMPDIR
#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"

#include <string>

#include "ImgMerge/PnImgMerge/journal/RecoveryScope.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

bool IsGoneError(uint32_t error) {
    return error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND ||
           error == plat::ERROR_BAD_NETPATH;
}

}  // namespace

Result CImgMergeTempDir::Create(const char16_t* base) {
    Result nRet = RC_OK;
    do {
        if (!base) VO_FAIL(nRet, RC_INVALID_ARG);
        // 260 units of base, 10 of folder name, one separator and the terminator make exactly 272.
        if (plat::U16Length(base) > kMaxBaseUnits) VO_FAIL(nRet, RC_INVALID_ARG);
        const std::u16string folder = std::u16string(base) + kFolderName + u"/";
        if (plat::CreateDirectory(folder.c_str())) break;
        const uint32_t error = plat::GetLastError();
        // Left by an earlier run: reused, if it is a folder of its own (the
        // journal is never written through a link to somewhere else).
        if (error == plat::ERROR_ALREADY_EXISTS) {
            VO_CHECK(nRet, CRecoveryScope::CheckOwnFolder(folder.c_str()));
            break;
        }
        nRet = VO_MAKE(RC_CREATE_DIR_FAILED);
        VO_TRACE_FILE(folder.c_str(), error, nRet);
    } while (false);
    return nRet;
}

Result CImgMergeTempDir::Remove(const char16_t* base, plat::FolderSync sync) {
    Result nRet = RC_OK;
    do {
        if (!base) VO_FAIL(nRet, RC_INVALID_ARG);
        if (plat::U16Length(base) > kMaxBaseUnits) VO_FAIL(nRet, RC_INVALID_ARG);
        const std::u16string folder = std::u16string(base) + kFolderName;
        if (plat::RemoveDirectory(folder.c_str(), sync)) break;
        uint32_t error = plat::GetLastError();
        if (IsGoneError(error)) break;
        // One retry after the attributes are reset. The error is read again after whichever call
        // failed last, so the trace names the retry or the attribute change and not the first
        // refusal.
        if (error == plat::ERROR_ACCESS_DENIED &&
            plat::SetFileAttributes(folder.c_str(), plat::FILE_ATTRIBUTE_NORMAL)) {
            if (plat::RemoveDirectory(folder.c_str(), sync)) break;
            error = plat::GetLastError();
        } else if (error == plat::ERROR_ACCESS_DENIED) {
            error = plat::GetLastError();
        }
        nRet = VO_MAKE(RC_REMOVE_DIR_FAILED);
        VO_TRACE_FILE(folder.c_str(), error, nRet);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
