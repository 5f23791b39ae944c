// CVoVolDataMaker: the volume data of a version being made.
//
// It encodes plain bytes with the image's chain of data converters
// (compressor, then encryption) and appends the stored form to the version's
// data stream through the writer set; it collects one volume data ext per
// volume, in volume order, and at the end writes them as the data entry blob
// ("HMGF") whose position and lengths go into the last file's tail.
//
// The volume data creators and the converter operators hold references to
// it; once the image maker has finished, it is uninitialised and refuses
// further work (0x005) instead of reaching a writer set that is gone.
#pragma once

#include <cstdint>

#include "frame/InterfaceImpl.h"
#include "imagelib/codec/CodecChain.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

class CVoMakerWriterSet;

class CVoVolDataMaker : public CPlainCountImpl<IVOCommon> {
public:
    CVoVolDataMaker() = default;

    // 0x009 for a null out pointer; otherwise the out pointer is cleared.
    Result QueryInterface(uint32_t interfaceId, void** out) override;

    // 0x001 when initialised or without a writer set.
    Result Init(CVoMakerWriterSet* writers);
    // Forgets the writer set, the chain and the volumes; 0x005 when not initialised.
    Result Uninit();
    bool IsInitialised() const { return m_initialised; }

    // Builds the codec chain the blocks are encoded with (see CCodecChain::Init);
    // refused (0x001) when it is built already.
    Result InitChain(const VoCompression* compression, const char16_t* password, uint32_t passwordBytes);
    // Forgets the chain; the key is wiped.
    void ClearChain();

    // The next volume index, from 0.
    Result AddVolume(uint32_t* index);
    uint32_t VolumeCount() const { return m_volumeCount; }

    // Encodes the bytes and appends the stored form: its length and stream
    // position.  The caller's bytes are never changed.
    Result ConvertAndAppend(const void* buffer, uint32_t length, uint32_t* storedLength, uint64_t* position);
    // The same for bytes in the caller's scratch memory, which the encoding
    // may overwrite: encryption then works on them in place, without a copy.
    Result ConvertScratchAndAppend(void* scratch, uint32_t length, uint32_t* storedLength, uint64_t* position);
    // Appends bytes that are already in stored form.
    Result AppendStored(const void* buffer, uint32_t length, uint64_t* position);
    // The volume data ext of a volume; exts are set in volume order (the
    // index must be below the volume count and equal to the exts set so far).
    Result SetVolExt(uint32_t volume, const void* blob, uint32_t length);

    // Builds the data entry blob from the volume data exts, encodes and
    // appends it, and closes the version's last file with its tail.
    Result Finish();

protected:
    ~CVoVolDataMaker() override;
    void CloseBeforeDelete() override;

private:
    // `overwritable`: the bytes are scratch memory a converter may change.
    Result Encode(const void* buffer, uint32_t length, bool overwritable, const uint8_t** stored,
                  uint32_t* storedLength);
    Result EncodeAndAppend(const void* buffer, uint32_t length, bool overwritable, uint32_t* storedLength,
                           uint64_t* position);
    Result Append(const void* buffer, uint32_t length, bool dataEntry, uint64_t* position);

    bool m_initialised = false;
    uint32_t m_volumeCount = 0;
    CVoItemSet m_volumes;  // identifier = volume index, payload = its volume data ext
    CVoMakerWriterSet* m_writers = nullptr;
    CCodecChain m_chain;
};

}  // namespace imgmerge
