// CKilnRecorder: the optical-disc component behind IKiln.
//
// This Kiln records every disc file into a folder that stands in for the
// discs, named by the environment variable IMGMERGE_KILN_DIR when the file
// is opened: recorder n writes to "$IMGMERGE_KILN_DIR/srN/<place on the
// disc>", its folders made as needed.  A disc is written once: a file that is
// there already is never replaced, and the place of a file must stay on its
// disc (a relative path without "." or ".." parts), whoever names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/InterfaceImpl.h"
#include "imgmerge/sibling/IKiln.h"
#include "platform/Platform.h"

namespace imgmerge {

// Environment variable naming the folder of the discs.
constexpr const char* kKilnFolderVariable = "IMGMERGE_KILN_DIR";
// Recorders Kiln addresses: 0 to 25.
constexpr uint32_t kKilnRecorders = 26;

// True for a place on a disc: relative, with non-empty parts none of which
// is "." or "..".
bool IsPlaceOnDisc(std::u16string_view place);

class CKilnRecorder : public CInterfaceImpl<IKiln> {
public:
    CKilnRecorder() = default;

    // 0x009 for a recorder of 26 or more, 0x007 while a file is open.
    Result SelectRecorder(uint32_t recorder) override;
    Result Reserved5() override;
    Result Reserved6() override;
    Result Reserved7() override;
    Result Reserved8() override;
    Result Reserved9() override;
    Result Reserved10() override;
    Result Reserved11() override;
    Result Reserved12() override;
    Result Reserved13() override;
    Result Reserved14() override;
    Result Reserved15() override;
    Result Reserved16() override;
    Result Reserved17() override;
    Result Reserved18() override;
    // Starts a new file at `place` on the selected recorder's disc.  0x005
    // without a recorder or a disc folder, 0x007 while a file is open, 0x009
    // for a place that is not on the disc, 0x105 when the file exists.
    Result OpenDiscFile(const char16_t* place) override;
    // Appends every byte in order.  0x005 when no file is open.
    Result WriteDiscFile(const void* buffer, uint32_t length) override;
    // Makes the file durable and closes it (closed also when that fails).
    Result CloseDiscFile() override;

protected:
    ~CKilnRecorder() override;

private:
    bool m_selected = false;
    uint32_t m_recorder = 0;
    plat::FileHandle m_file = plat::kInvalidHandle;
};

}  // namespace imgmerge
