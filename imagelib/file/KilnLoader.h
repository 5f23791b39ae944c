// CKilnLoader: the image maker's way to the Kiln component, which records
// new image files on optical discs.
//
// It makes one IKiln object on the first recorder selection and creates the
// disc files on it, one after another.  Recorders are the optical drives'
// numbers (/dev/srN is recorder N); Kiln addresses recorders 0 to 25.
#pragma once

#include <cstdint>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/IVoFile.h"
#include "imgmerge/sibling/IKiln.h"

namespace imgmerge {

constexpr uint32_t kKilnRecorderCount = 26;

// A new IKiln of the Kiln component, or null.  The component's library is
// looked for once per process; a failure to load it is traced by the loader.
IKiln* CreateKilnComponent();

class CKilnLoader {
public:
    using KilnSource = IKiln* (*)();

    // `source` makes the IKiln object (tests give their own).
    explicit CKilnLoader(KilnSource source = &CreateKilnComponent) : m_source(source) {}
    ~CKilnLoader() = default;
    CKilnLoader(const CKilnLoader&) = delete;
    CKilnLoader& operator=(const CKilnLoader&) = delete;

    // 0x005 when initialised.
    Result Init();
    // Lets go of the IKiln object.  0x005 when not initialised.
    Result Uninit();
    bool IsInitialised() const { return m_initialised; }

    // Later files go to recorder `recorder`.  The IKiln object is made on the
    // first call (0x008 when the component cannot be made); a recorder of 26
    // or more is refused (0x009) before Kiln is asked.  Asking again for the
    // recorder in use does nothing.  Any failure lets go of the IKiln object.
    Result SelectDrive(uint32_t recorder);
    // A new disc file for the host path `path`, open for writing; the caller
    // receives one reference.  0x005 when not initialised, 0x009 for nulls.
    Result CreateFile(const char16_t* path, IVoFile** file);

private:
    KilnSource m_source;
    bool m_initialised = false;
    ComPtr<IKiln> m_kiln;
    uint32_t m_recorder = 0;  // the recorder selected on m_kiln
};

}  // namespace imgmerge
