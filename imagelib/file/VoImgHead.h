// The head of an image file: an "IMGF" item set blob at offset 0.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/file/IVoFile.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

class CVoImgHead {
public:
    CVoImgHead() = default;
    CVoImgHead(const CVoImgHead&) = delete;
    CVoImgHead& operator=(const CVoImgHead&) = delete;

    // The head blob of a head item set ("IMGF", format 0x00020000), as the
    // writer puts it at offset 0; refused (0x001) for an empty set.
    static Result Build(const CVoItemSet& items, std::vector<uint8_t>& blob);

    // Reads and checks the head of a file of `fileSize` bytes and parses its
    // items.  A file that does not start with a head of this format is refused
    // with 0x001 (callers then try the older format).  On failure the object
    // stays empty.
    Result Read(IVoFile* file, uint64_t fileSize);
    void Reset();

    bool IsLoaded() const { return m_items.IsInitialised(); }
    const CVoItemSet& Items() const { return m_items; }
    CVoItemSet& Items() { return m_items; }
    uint32_t Version() const { return m_header.version; }
    uint32_t Size() const { return m_header.size; }

private:
    Result ReadPrefix(IVoFile* file, uint64_t fileSize);
    Result ReadBlob(IVoFile* file);

    VoBlobHeader m_header{};
    std::vector<uint8_t> m_blob;  // the items point into it
    CVoItemSet m_items;
};

}  // namespace imgmerge
