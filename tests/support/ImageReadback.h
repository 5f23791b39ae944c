// Reads an image set back byte by byte without the volume data accessors:
// heads and tails of the files, stored bytes at stream positions, the decoded
// data entry, volume data exts, block zone records, data indexes and blocks.
// Tests of the write side check what they wrote with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/image/DataOperatorManager.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/format/VoVolDataFormat.h"

namespace imgmerge::test {

class CImageReadback {
public:
    CImageReadback() = default;
    CImageReadback(const CImageReadback&) = delete;
    CImageReadback& operator=(const CImageReadback&) = delete;

    // Opens every file (UTF-8 paths, any order); the last one given is the
    // version's last file, whose head sets up decoding with the password.
    Result Open(const std::vector<std::string>& files, const std::u16string& password = {});

    size_t FileCount() const { return m_files.size(); }
    CVoImgReader* Reader(size_t i) const { return m_files[i].reader.Get(); }
    CVoImgReader* LastReader() const { return m_files.back().reader.Get(); }
    const VoDataZone& Zone(size_t i) const { return m_files[i].zone; }

    // An item of a file's head or tail; false when absent.
    static bool Item(CVoImgReader* reader, uint32_t identifier, bool fromHead, std::vector<uint8_t>* bytes);

    // Stored bytes [position, position + length) of the data stream; they
    // must lie in one file.
    Result ReadStored(uint64_t position, uint32_t length, std::vector<uint8_t>* bytes) const;
    // Stored bytes decoded to `plainLength` bytes.
    Result ReadDecoded(uint64_t position, uint32_t storedLength, uint32_t plainLength, std::vector<uint8_t>* plain);

    // The decoded "HMGF" blob of the last file's data entry.
    Result DataEntryBlob(std::vector<uint8_t>* blob);
    // The volume data ext of a volume (a "GMGF" blob).
    Result VolumeExt(uint32_t volume, std::vector<uint8_t>* ext);
    // An item of a volume data ext; false when absent.
    static bool ExtItem(const std::vector<uint8_t>& ext, uint32_t identifier, std::vector<uint8_t>* bytes);
    Result ZoneRecords(uint32_t volume, std::vector<VoBlockZoneRecord>* records);
    // The zone's data index, checked against its record (sizes and CRC).
    Result DataIndex(const VoBlockZoneRecord& zone, std::vector<VoDataIndexRecord>* records);
    // A stored block decoded and split; the CRC of the unit data is checked.
    Result Block(const VoBlockZoneRecord& zone, const VoDataIndexRecord& record, std::vector<uint8_t>* header,
                 std::vector<uint8_t>* data);

private:
    struct File {
        ComPtr<CVoImgReader> reader;
        VoDataZone zone;
    };
    std::vector<File> m_files;
    CDataOperatorManager m_decoder;
};

}  // namespace imgmerge::test
