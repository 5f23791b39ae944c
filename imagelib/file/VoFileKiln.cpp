/*
 * Passes a sequential file through to Kiln and answers the rest of the file interface without
 * moving data. Open translates the host path to a path on the disc and starts the disc file, Write
 * hands over whole buffers, and Close ends it. m_open guards this order: most calls return
 * RC_NOT_READY outside it. A file can be opened again after a successful Close.
 */
#include "imagelib/file/VoFileKiln.h"

#include <cstring>
#include <new>
#include <string>

#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

CVoFileKiln::CVoFileKiln(IKiln* kiln) {
    // The reference added here is the one m_kiln holds; the caller keeps its own.
    if (kiln) kiln->AddRef();
    m_kiln.Reset(kiln);
}

CVoFileKiln::~CVoFileKiln() {
    // A destructor cannot return the result of Close, so a failure shows up in the trace alone.
    if (m_open) VO_TRACE_TEMP(Close());
}

Result CVoFileKiln::Open(const char16_t* path, uint32_t mode) {
    (void)mode;
    Result nRet = RC_OK;
    do {
        if (!m_kiln || m_open) VO_FAIL(nRet, RC_NOT_READY);
        if (!path || path[0] == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        // A path from the root, whose mount point can be found, stands where
        // a path of drive letter and colon stands on other systems.
        if (path[0] != u'/') VO_FAIL(nRet, RC_INVALID_ARG);
        std::u16string discPath;
        if (!plat::OpticalDiscPath(path, &discPath)) VO_FAIL(nRet, RC_INVALID_ARG);
        const size_t units = plat::U16Length(path) + 1;
        // The copy is made before Kiln is asked, so running out of memory cannot leave a started
        // disc file behind. m_path and m_open change after Kiln has agreed.
        std::unique_ptr<char16_t[]> copy(new (std::nothrow) char16_t[units]);
        if (!copy) VO_FAIL(nRet, RC_NO_MEMORY);
        std::memcpy(copy.get(), path, units * sizeof(char16_t));
        VO_CHECK(nRet, m_kiln->OpenDiscFile(discPath.c_str()));
        m_path = std::move(copy);
        m_open = true;
    } while (false);
    return nRet;
}

Result CVoFileKiln::Close() {
    Result nRet = RC_OK;
    do {
        if (!m_kiln || !m_open) VO_FAIL(nRet, RC_NOT_READY);
        // When Kiln fails here, m_open stays true: Close can be called again, and the destructor
        // tries once more.
        VO_CHECK(nRet, m_kiln->CloseDiscFile());
        m_path.reset();
        m_open = false;
    } while (false);
    return nRet;
}

Result CVoFileKiln::ReadAt(uint32_t, int32_t, void*, uint32_t, uint32_t* read) {
    if (!m_open) return VO_ERR(RC_NOT_READY);
    if (read) *read = 0;
    return RC_OK;
}

Result CVoFileKiln::Read(void*, uint32_t, uint32_t* read) {
    if (!m_open) return VO_ERR(RC_NOT_READY);
    if (read) *read = 0;
    return RC_OK;
}

Result CVoFileKiln::WriteAt(uint32_t, int32_t, const void*, uint32_t, uint32_t* written) {
    if (!m_open) return VO_ERR(RC_NOT_READY);
    if (written) *written = 0;
    return RC_OK;
}

Result CVoFileKiln::Write(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!m_kiln || !m_open) VO_FAIL(nRet, RC_NOT_READY);
        if (!buffer) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, m_kiln->WriteDiscFile(buffer, length));
        // On failure *written is not touched, unlike in CVoFile::Write, so callers should not read
        // it then.
        if (written) *written = length;
    } while (false);
    return nRet;
}

Result CVoFileKiln::Seek(uint32_t, int32_t, uint32_t, uint64_t*) {
    if (!m_open) return VO_ERR(RC_NOT_READY);
    return RC_OK;
}

Result CVoFileKiln::GetSize(uint64_t* size) {
    if (!m_open) return VO_ERR(RC_NOT_READY);
    if (size) *size = 0;
    return RC_OK;
}

Result CVoFileKiln::Flush() {
    if (!m_open) return VO_ERR(RC_NOT_READY);
    return RC_OK;
}

// *size is not written either, so a caller must set it beforehand to notice that no name came
// back.
Result CVoFileKiln::GetFileName(char16_t*, uint32_t*) { return RC_OK; }

Result CVoFileKiln::QueryInterface(uint32_t, void** out) {
    if (!out) return VO_ERR(RC_INVALID_ARG);
    *out = nullptr;
    // Success does not mean that an interface was found: callers have to test *out.
    return RC_OK;
}

}  // namespace imgmerge
