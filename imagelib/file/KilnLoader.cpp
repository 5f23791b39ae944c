/*
 * Drives one recording object through a fixed order of calls: Init, then SelectDrive, then
 * CreateFile as often as needed, then Uninit. SelectDrive makes and keeps the IKiln object, and
 * CreateFile hands it to a new CVoFileKiln, which adds its own reference. Without a successful
 * SelectDrive that object is null, and the file's Open refuses with RC_NOT_READY.
 */
#include "imagelib/file/KilnLoader.h"

#include <new>

#include "frame/ComponentLoader.h"
#include "frame/Trace.h"
#include "imagelib/file/VoFileKiln.h"

namespace imgmerge {

IKiln* CreateKilnComponent() { return CreateComponent<IKiln>("Kiln", kTypeIdKiln); }

Result CKilnLoader::Init() {
    if (m_initialised) return VO_ERR(RC_NOT_READY);
    m_initialised = true;
    return RC_OK;
}

Result CKilnLoader::Uninit() {
    if (!m_initialised) return VO_ERR(RC_NOT_READY);
    m_kiln.Reset();
    m_initialised = false;
    return RC_OK;
}

Result CKilnLoader::SelectDrive(uint32_t recorder) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (recorder >= kKilnRecorderCount) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_kiln && recorder == m_recorder) break;
        if (!m_kiln) {
            m_kiln.Reset(m_source ? m_source() : nullptr);
            if (!m_kiln) VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // Selected again when the files of a version move to another
        // recorder, so that no file lands on the disc of the one before.
        VO_CHECK(nRet, m_kiln->SelectRecorder(recorder));
        // Noted after Kiln has accepted it, so the shortcut above never matches a recorder that
        // was refused.
        m_recorder = recorder;
    } while (false);
    if (Failed(nRet)) m_kiln.Reset();
    return nRet;
}

Result CKilnLoader::CreateFile(const char16_t* path, IVoFile** file) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!path || !file) VO_FAIL(nRet, RC_INVALID_ARG);
        ComPtr<IVoFile> created(new (std::nothrow) CVoFileKiln(m_kiln.Get()));
        if (!created) VO_FAIL(nRet, RC_NO_MEMORY);
        // If Open fails, `created` releases the new object and *file stays as the caller left it.
        VO_CHECK(nRet, created->Open(path, VO_OPEN_READWRITE_NEW));
        *file = created.Detach();
    } while (false);
    return nRet;
}

}  // namespace imgmerge
