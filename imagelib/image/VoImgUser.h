// CVoImgUser: read access to a whole image, the image files of one or more
// versions of a set opened together.
//
// Sequence: AddImageFile for the files at hand (before or after Open; files
// of another image set are refused one by one), optionally SetFileCallback
// so that missing files are asked for by number, Open with the set's
// password, then queries, volume accessors (released before Close) and
// CheckImage; SelectLastFile switches the version shown at any time.
//
// What the user shows is the current file's version: its head items, its
// data entry (the volumes and their volume data exts) and its file-length
// table.  Decoding runs the chain [AES, compressor] that the head items
// 0x200002 and 0x200001 call for.
#pragma once

#include <cstdint>

#include "frame/InterfaceImpl.h"
#include "imagelib/codec/GrowBuffer.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/image/VoBlockCheckMemo.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/file/VoImgFileSet.h"
#include "imgmerge/VoCommon.h"

namespace imgmerge {

class CVoVolDataUser;
class CVoVolNorAccessor;

// Progress of CheckImage: (blocks checked, blocks in all) -> a failure stops the check.
using VoCheckProgressFn = Result (*)(uint64_t done, uint64_t total);

struct IMGMERGE_INTERFACE IVoImgUser : IVOCommon {
    virtual Result AddImageFile(const char16_t* path) = 0;                                           // 4
    virtual Result GetVersionRecords(void* buffer, uint32_t capacity, uint32_t* count) = 0;          // 5
    virtual Result SelectLastFile(uint32_t fileNumber) = 0;                                          // 6
    virtual Result Open(const char16_t* password, uint32_t passwordBytes) = 0;                       // 7
    virtual Result Close() = 0;                                                                      // 8
    virtual Result GetItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length) = 0;  // 9
    virtual Result CheckImage(VoCheckProgressFn progress) = 0;                                       // 10
    virtual Result GetVolumeCount(uint32_t* count) = 0;                                              // 11
    virtual Result GetVolumeItem(uint32_t volume, uint32_t identifier, void* buffer, uint32_t size,
                                 uint32_t* length) = 0;                                               // 12
    virtual Result GetVolAccessor(uint32_t volume, uint32_t kind, IVoVolNorAccessor** accessor) = 0;  // 13
    virtual Result SetFileCallback(VoImgCallbackFn function, uintptr_t context) = 0;                  // 14
};

class CVoImgUser : public CInterfaceImpl<IVoImgUser> {
public:
    CVoImgUser() = default;

    // Opens the file read-only and keeps its reader under its file number.
    Result AddImageFile(const char16_t* path) override;
    // Tail item 0x200100 of the current file as capacity x 32 bytes; *count
    // is the number of records.  A size query (null buffer) fails but reports it.
    Result GetVersionRecords(void* buffer, uint32_t capacity, uint32_t* count) override;
    // Shows the version whose last file this is; while open the volumes are
    // reloaded (on failure the version shown before stays).
    Result SelectLastFile(uint32_t fileNumber) override;
    // 0x001 when open.  0x030 for a password that does not match head item
    // 0x200002 (or a password for a set without one).  On failure the user
    // stays closed, with its files.
    Result Open(const char16_t* password, uint32_t passwordBytes) override;
    // 0x001 when not open.  Closes every file and forgets them.
    Result Close() override;
    // A head item of the current file, with the image reader's size rules.
    Result GetItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length) override;
    // Reads and checks every stored block of every volume (unit bitmap
    // against the data length, CRC-32 of the unit data), then the FAT and
    // NTFS maps of such volumes.  0x001 when not open or while a check runs.
    Result CheckImage(VoCheckProgressFn progress) override;
    Result GetVolumeCount(uint32_t* count) override;
    // An item of a volume's data ext, through a plain accessor; 0x005 when not open.
    Result GetVolumeItem(uint32_t volume, uint32_t identifier, void* buffer, uint32_t size, uint32_t* length) override;
    // Kind 1 plain, 2 FAT, 3 NTFS; the caller owns one reference.
    Result GetVolAccessor(uint32_t volume, uint32_t kind, IVoVolNorAccessor** accessor) override;
    // Every accessor made afterwards gets (context, function).  0x001 for null.
    Result SetFileCallback(VoImgCallbackFn function, uintptr_t context) override;

    bool IsOpen() const { return m_open; }
    // Image files held, by file number (an added file replaces one of its number).
    size_t FileCount() const { return m_files.FileCount(); }
    // The data zone of a held image file, by its file number, as its tail
    // gave it when the file was added; 0x005 for a file not held.
    Result GetFileDataZone(uint32_t fileNumber, VoDataZone* zone) const {
        return m_files.GetDataZone(fileNumber, zone);
    }
    // A tail item of the current file (the Ex queries read those).
    Result GetTailItem(uint32_t identifier, void* buffer, uint32_t size, uint32_t* length);
    // The volume data of the version shown; null when not open.
    CVoVolDataUser* VolDataUser() const { return m_volData; }
    // Blocks CheckImage has checked and counted.
    uint64_t CheckedBlocks() const { return m_checkDone; }
    uint64_t BlocksToCheck() const { return m_checkTotal; }
    // Of those, the blocks the memo left to another run (not decoded).
    uint64_t SkippedBlocks() const { return m_checkSkipped; }
    // Stored blocks this user has decoded to check them, since it was made.
    uint64_t DecodedBlocks() const { return m_decoded; }
    // With a memo, CheckImage asks it before it decodes a block and tells it
    // what it found; null (the default) decodes every block.  The memo must
    // outlive the checks.
    void SetCheckMemo(IVoBlockCheckMemo* memo) { m_memo = memo; }
    // Decodes one stored block of the version shown and checks it: plain
    // size, unit bitmap against the unit data, CRC-32 of the unit data.
    Result CheckStoredBlock(const VoStoredBlock& block);

protected:
    ~CVoImgUser() override;

private:
    // The password against the set's check item (0x030 when it does not match).
    Result CheckPassword(const char16_t* password, uint32_t passwordBytes);
    // The volume data's codec chain from the password and the compression item.
    Result SetUpChain(const char16_t* password, uint32_t passwordBytes);
    Result CountBlocks(uint32_t volumes, uint64_t* total);
    Result CheckVolumeBlocks(uint32_t volume);
    Result CheckZoneBlocks(CVoVolNorAccessor* accessor, uint32_t zone, const VoBlockZoneInfo& info);
    Result CheckBlock(CVoVolNorAccessor* accessor, uint32_t zone, uint32_t block, const VoBlockZoneInfo& info);
    Result CheckFileSystemMaps(uint32_t volume);
    void ReleaseVolData();

    bool m_open = false;
    bool m_checking = false;
    uint64_t m_checkDone = 0;
    uint64_t m_checkTotal = 0;
    uint64_t m_checkSkipped = 0;
    uint64_t m_decoded = 0;
    IVoBlockCheckMemo* m_memo = nullptr;
    VoCheckProgressFn m_progress = nullptr;
    uintptr_t m_callbackContext = 0;
    VoImgCallbackFn m_callback = nullptr;
    CVoImgFileSet m_files;
    CVoVolDataUser* m_volData = nullptr;  // one reference while open
    CGrowBuffer m_checkBuffer;
};

}  // namespace imgmerge
