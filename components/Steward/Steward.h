// The image-service component: which image files make up a set, and the
// names of the new image files of a set being written.
//
// EnumImages and GetImagePath answer for the set that one image file (or
// DIR/NAME) belongs to; see CImageSetScan for how its files are found.
// InitImgHelp prepares the naming of new files: file number n of the set
// NAME in folder DIR is DIR/NAME_n.kzi; when the path given is one of the
// set's files, new files get the size limit that file was made with.  The event function handed out by
// GetImgHelpCallBack answers event 7 with that name (refusing a name whose
// file exists: a new image file is always a new file) and passes event 6
// (a write failed on a full disk) to the function given to
// SetDiskImgCallBack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoImgCallback.h"
#include "imgmerge/VoImgMerger.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

#pragma pack(push, 1)
// Image record of EnumImages (588 bytes).  Packed: records lie back to back
// in the caller's array; read the 64-bit fields by copy.
struct StewardImageRecord {
    uint32_t version;        // version number of the file (its data zone descriptor)
    uint32_t fileNumber;     // file number within the set
    uint64_t firstPosition;  // stream position of the file's first data byte
    uint64_t dataLength;     // data bytes in the file
    uint64_t fileSize;       // bytes on disk
    uint32_t lastOfVersion;  // 1 when the file is the last of its version
    uint32_t backupFlags;    // 0x4000 incremental, 0x8000 differential, 0 full
    uint32_t reserved;
    char16_t path[kPathUnits];
};
#pragma pack(pop)
static_assert(sizeof(StewardImageRecord) == kImageRecordSize);
static_assert(offsetof(StewardImageRecord, backupFlags) == 36);
static_assert(offsetof(StewardImageRecord, path) == 44);

class CSteward : public CInterfaceImpl<ISteward> {
public:
    CSteward() = default;

    Result Reserved4() override;
    Result SetDiskImgCallBack(ImgEventFn fn, uintptr_t context) override;
    // 0x005 before InitImgHelp.
    Result GetImgHelpCallBack(ImgEventFn* fn, uintptr_t* context) override;
    // The folder of imagePath and the set name held at byte 16 of the backup
    // information (176 bytes) name the new files.  A name that would reach
    // outside the folder (empty, ".", "..", with a '/' or a control
    // character) is refused with 0x009.
    Result InitImgHelp(const char16_t* imagePath, const void* backupInfo, uint32_t reserved) override;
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
    Result Reserved19() override;
    Result Reserved20() override;
    Result Reserved21() override;
    Result Reserved22() override;
    Result Reserved23() override;
    // records == nullptr: *count = number of files.  Otherwise *count records
    // are available; fewer than the files fail with 0x00E (and *count tells
    // the number), more are left zero and *count is set to the number filled.
    Result EnumImages(const char16_t* imageSetName, void* records, uint32_t* count, uint32_t reserved) override;
    // The last image file of the newest version of the set.
    Result GetImagePath(const char16_t* imageSetName, char16_t* buffer, uint32_t bufferUnits,
                        uint32_t reserved) override;

private:
    ~CSteward() override = default;

    static Result HelpEvent(uintptr_t context, uint32_t event, void* data);
    Result NameNextFile(VoFileRequest* request);
    Result PassDiskEvent(uint32_t event, void* data);
    // The size limit the file at imagePath was made with (0 for none).
    static uint64_t SizeLimitOf(const char16_t* imagePath);

    bool m_helpReady = false;
    std::u16string m_folder;
    std::u16string m_name;
    uint64_t m_sizeLimit = 0;  // of every new file
    ImgEventFn m_diskFn = nullptr;
    uintptr_t m_diskContext = 0;
};

}  // namespace imgmerge
