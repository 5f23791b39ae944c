// CVoVolDataUser: the volume data of the version an image user shows.
//
// It loads the version's data entry (tail item 0x200101 of the current file:
// a "HMGF" blob stored in the data stream, decoded with the image's chain),
// whose items are the volume data exts by volume index, and it reads stored
// bytes at stream positions for the volume data accessors, raw or decoded.
//
// Plain count: the image user holds one reference, every accessor another.
// After the user's Close the object is uninitialised and an accessor that
// outlived it gets 0x005 instead of touching files that are gone.
#pragma once

#include <cstdint>

#include "frame/InterfaceImpl.h"
#include "imagelib/codec/CodecChain.h"
#include "imagelib/codec/GrowBuffer.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

class CVoImgFileSet;

class CVoVolDataUser : public CPlainCountImpl<IVOCommon> {
public:
    // Slack behind a stored block for converters that read a little past it.
    static constexpr uint32_t kConvertSlack = 255;

    CVoVolDataUser() = default;

    // Loads the data entry of the file set's current file.  The chain
    // (InitChain) must be built.  0x001 when initialised already, for a
    // null set, or when the entry does not decode to a "HMGF" blob of version
    // 0x02000000; read failures are passed up.
    Result Init(CVoImgFileSet* files);
    // The same after the file set's current file changed.  On failure the
    // object is uninitialised but keeps its chain, so that a caller can go
    // back to the file it showed.
    Result Reload(CVoImgFileSet* files);
    // Forgets the volumes, the file set and the chain.  Always succeeds.
    Result Uninit();
    bool IsInitialised() const { return m_initialised; }

    // 0x001 when not initialised or for a null out.
    Result GetVolumeCount(uint32_t* count) const;
    // The serialized volume data ext of a volume; it lives until the next
    // Reload or Uninit.  0x001 for a volume that is not there.
    Result GetVolExt(uint32_t volume, const uint8_t** payload, uint32_t* length) const;

    // Raw stored bytes (see CVoImgFileSet::ReadStored); 0x005 when not initialised.
    Result ReadStored(uint64_t position, void* buffer, uint32_t length, uint32_t* read);
    // Reads `storedLength` bytes at `position`, decodes them to `plainLength`
    // bytes and leaves those in `buffer` (at least plainLength bytes; stored
    // bytes longer than that are read into a work buffer).  0x00C when the
    // decoded form is shorter than plainLength, or when the lengths cannot
    // belong to one another (checked before anything is allocated).
    Result ReadConverted(uint64_t position, void* buffer, uint32_t plainLength, uint32_t storedLength,
                         uint32_t* length);
    // Gives back the work buffer a large read (a data index) left behind: the
    // stored bytes of an index are not held beside the index.
    void ReleaseWork() { m_work.Release(); }
    // Whether `storedLength` bytes at `position` lie in one file and can
    // decode to `plainLength` bytes with this chain; lets a caller refuse a
    // damaged record before it allocates for it.  0x005 when not initialised.
    Result CheckStoredLengths(uint64_t position, uint32_t plainLength, uint32_t storedLength) const;
    // Whether [position, position + length) lies in one image file (see
    // CVoImgFileSet::IsInOneFile); false when not initialised.
    bool IsStoredSpanInOneFile(uint64_t position, uint64_t length) const;
    // The stream position where the file that holds `position` ends (see
    // CVoImgFileSet::FileEnd): a read of several blocks at once must stop
    // there.  0x005 when not initialised.
    Result FileEnd(uint64_t position, uint64_t* end) const;
    // The path of the image file that served the last read; 0x005 when not initialised.
    Result GetFileName(char16_t* buffer, uint32_t* size) const;

    // Builds the codec chain the stored bytes are decoded with (see
    // CCodecChain::Init); refused (0x001) when it is built already.
    Result InitChain(const VoCompression* compression, const char16_t* password, uint32_t passwordBytes);
    uint32_t ConverterCount() const { return m_chain.StepCount(); }

protected:
    ~CVoVolDataUser() override;
    void CloseBeforeDelete() override;

private:
    Result LoadDataEntry();
    Result Decode(uint64_t position, uint8_t* into, uint32_t plainLength, uint32_t storedLength, uint8_t* scratch);
    Result CheckLengths(uint64_t position, uint32_t plainLength, uint32_t storedLength) const;
    // Whether stored bytes go to the work buffer first (a compressor cannot
    // decode into the memory it reads).
    bool NeedsScratch(uint32_t plainLength, uint32_t storedLength) const;

    bool m_initialised = false;
    CGrowBuffer m_entry;  // the decoded data entry blob; the volume items point into it
    CGrowBuffer m_work;   // stored bytes that do not fit the caller's buffer
    CVoItemSet m_volumes;
    CVoImgFileSet* m_files = nullptr;
    CCodecChain m_chain;
};

}  // namespace imgmerge
