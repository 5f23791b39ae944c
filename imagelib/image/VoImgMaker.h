// CVoImgMaker: writes a complete new version of an image set.
//
// Sequence: SetCallback -> CreateImage (a new set) or CreateNextImage (the
// next version of a set) -> SetImgItem for the head items -> per volume
// AddVolume, GetVolCreator and blocks through the creator, whose Finish sets
// the volume's data ext (volumes in ascending order) -> Finish, which writes
// the data entry and the last file's tail.  The host names every new file
// through the callback (kind 7, a 692-byte file request block) and hears
// about failed writes (kinds 4 and 6); after the last file it gets a request
// block whose file number is 0xFFFFFFFF.  Release of the last reference
// finishes like Finish.
#pragma once

#include <cstdint>

#include "frame/InterfaceImpl.h"
#include "imagelib/codec/CodecChain.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/file/VoMakerWriterSet.h"
#include "imgmerge/VoCommon.h"

namespace imgmerge {

class CVoVolDataMaker;

// Kinds of GetVolCreator besides the volume kinds 1 to 3.
constexpr uint32_t kMakerKindConvertOperator = 16;

// Highest compression setting a creator may ask for.
constexpr uint32_t kMaxCompressionSetting = 9;
// Encryption types a password may be given with.
constexpr uint32_t kEncryptionTypeLimit = 4;

struct IMGMERGE_INTERFACE IVoImgMaker : IVOCommon {
    virtual Result AddImageFile(const char16_t* path) = 0;  // 4
    virtual Result CreateImage(uint32_t setting, const char16_t* password, uint32_t passwordBytes,
                               uint32_t encryptionType) = 0;  // 5
    virtual Result CreateNextImage(const char16_t* previousPath, const char16_t* password,
                                   uint32_t passwordBytes) = 0;  // 6
    virtual Result Finish() = 0;                                 // 7
    virtual Result SetImgItem(uint32_t identifier, const void* payload, uint32_t length,
                              uint32_t* written) = 0;                                      // 8
    virtual Result AddVolume(uint32_t* volume) = 0;                                        // 9
    virtual Result GetVolCreator(uint32_t volume, uint32_t kind, IVOCommon** object) = 0;  // 10
    virtual Result SetCallback(VoImgCallbackFn function, uintptr_t context) = 0;           // 11
    // 16-byte version identity record whose first 8 bytes (the time) are
    // used, or null for the local time.
    virtual Result SetImgTime(const void* identity) = 0;  // 12
};

class CVoImgMaker : public CInterfaceImpl<IVoImgMaker> {
public:
    CVoImgMaker();

    Result AddImageFile(const char16_t* path) override;
    // Refused (0x001) when initialised, for a setting above 9, or a password
    // with an encryption type of 4 or more.
    Result CreateImage(uint32_t setting, const char16_t* password, uint32_t passwordBytes,
                       uint32_t encryptionType) override;
    // 0x030 for a password that does not match the set's (or a password for a
    // set that has none, or none for one that has one).
    Result CreateNextImage(const char16_t* previousPath, const char16_t* password, uint32_t passwordBytes) override;
    Result Finish() override;
    Result SetImgItem(uint32_t identifier, const void* payload, uint32_t length, uint32_t* written) override;
    Result AddVolume(uint32_t* volume) override;
    // Kind 1, 2, 3: a plain, FAT or NTFS volume creator; 16: a converter
    // operator.  The caller owns one reference.  Other kinds: 0x001.
    Result GetVolCreator(uint32_t volume, uint32_t kind, IVOCommon** object) override;
    Result SetCallback(VoImgCallbackFn function, uintptr_t context) override;
    Result SetImgTime(const void* identity) override;

    bool IsInitialised() const { return m_initialised; }
    // The compression setting the blocks are encoded with (a new set's, or
    // the one the next version takes from the set); 0 when not compressed.
    uint32_t CompressionSetting() const { return m_setting; }
    // The files of the version are written through the page cache (see
    // CVoMakerWriterSet::SetBuffered); call before CreateImage or CreateNextImage.
    void SetBufferedFiles(bool buffered) { m_writers.SetBuffered(buffered); }
    // The files of the version are written with write-ahead (see
    // CVoMakerWriterSet::SetWriteAhead); call before CreateImage or CreateNextImage.
    void SetWriteAheadFiles(bool on) { m_writers.SetWriteAhead(on); }

protected:
    ~CVoImgMaker() override;

private:
    Result BeginCreate();
    Result SetUpConverters(uint32_t setting, const char16_t* password, uint32_t passwordBytes, uint32_t encryptionType);
    Result SetCompressionItem(const VoCompression& compression);
    Result SetPasswordCheckItem(const char16_t* password, uint32_t passwordBytes, uint32_t encryptionType);
    Result CheckPassword(CVoImgReader* previous, const char16_t* password, uint32_t passwordBytes);
    Result ReadSetting(CVoImgReader* previous, uint32_t* setting);
    void ResetConverters();
    void AbandonCreate();

    bool m_initialised = false;
    uint32_t m_setting = 0;
    CVoVolDataMaker* m_volumeData = nullptr;  // one reference; creators hold more
    CVoMakerWriterSet m_writers;
};

}  // namespace imgmerge
