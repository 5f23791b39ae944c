// Makes small image sets for tests, version by version, through the real
// image maker and plain volume creators.
//
//   TempFolder dir;
//   CImageSetBuilder set(dir.Path(), u"disk");
//   ImageVersionPlan v0;
//   v0.volumes.push_back(ImageVolume::Single(ImageZone::Plain(64 * 1024, 4096, 4096)));
//   v0.volumes[0].zones[0].SetUnit(3, 0xA5);
//   ASSERT_EQ(set.AddVersion(v0), RC_OK);   // dir/disk_0.kzi ...
//
// The host callback of the builder names file n "DIR/NAME_n.kzi", gives it
// host value n + kHostValueBase, the size limit fileSizeLimit (none by default), no media, and answers
// write failures by giving up.  Version 0 starts a set (CreateImage); every
// later one continues it from the last file of the version before
// (CreateNextImage), with the same password.  Times are fixed per version so
// that equal specs make equal files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {
class CVoImgMaker;
}  // namespace imgmerge

namespace imgmerge::test {

// One block zone and the units written into it in this version.
struct ImageZone {
    VoBlockZoneInfo info{};  // geometry; counts are filled in by the creator
    // Unit number within the zone (counting from the zone's first sector) ->
    // exactly unitSize bytes.
    std::map<uint64_t, std::vector<uint8_t>> units;

    // A zone of `sectors` sectors from sector 0 (sector size 512 unless given).
    static ImageZone Plain(uint32_t blockSize, uint32_t unitSize, uint64_t sectors, uint32_t sectorSize = 512,
                           uint64_t firstSector = 0);
    uint32_t UnitsPerBlock() const { return info.blockSize / info.unitSize; }
    // Bytes of the per-block unit bitmap: one bit per unit of a block.
    uint32_t HeaderSize() const { return (UnitsPerBlock() + 7) / 8; }
    // Unit `unit` filled with a pattern made from `seed`.
    void SetUnit(uint64_t unit, uint8_t seed);
    void SetUnitBytes(uint64_t unit, std::vector<uint8_t> bytes) { units[unit] = std::move(bytes); }
    // The pattern SetUnit writes.
    static std::vector<uint8_t> UnitPattern(uint32_t unitSize, uint8_t seed);
};

struct ImageVolume {
    std::vector<ImageZone> zones;
    // Item 0x400000 (372 bytes); empty: 372 bytes made from the volume index.
    std::vector<uint8_t> volumeInfo;

    static ImageVolume Single(ImageZone zone);
};

struct ImageVersionPlan {
    std::vector<ImageVolume> volumes;
    uint32_t compression = 0;  // setting of CreateImage: 0 none, 1 FastLZ, 3 LZ4, others zlib
    std::u16string password;   // empty: no encryption
    uint64_t maxFileSize = 0;  // item 0x200003 when non-zero
    uint32_t backupType = 0;   // item 0x600015 when non-zero (0x4000, 0x8000)
    // Further head items, set in this order.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> headItems;
};

class CImageSetBuilder {
public:
    static constexpr uint32_t kHostValueBase = 1000;

    // Size limit the host gives every new file (0 = none); below the 10 MiB
    // floor of item 0x200003, so that small sets span several files.
    uint64_t fileSizeLimit = 0;

    CImageSetBuilder(std::string folder, std::u16string name = u"set");

    // Makes the next version of the set.
    Result AddVersion(const ImageVersionPlan& plan);

    uint32_t VersionCount() const { return static_cast<uint32_t>(m_versionFiles.size()); }
    // Paths (UTF-8) of every file made so far, by file number.
    const std::vector<std::string>& Files() const { return m_files; }
    const std::vector<std::string>& FilesOfVersion(uint32_t version) const { return m_versionFiles.at(version); }
    const std::string& LastFileOfVersion(uint32_t version) const { return m_versionFiles.at(version).back(); }
    // The path (UTF-8) the builder gives file number n.
    std::string PathOfFile(uint32_t fileNumber) const;
    // The 176-byte image set record the set was started with.
    const std::vector<uint8_t>& ImageSetRecord() const { return m_imageSetRecord; }
    // The request blocks the host answered, in order (the final notification excluded).
    const std::vector<VoFileRequest>& Requests() const { return m_requests; }

    // The host callback (kind 7 names the file; 4 and 6 give up).
    static Result HostCallback(uintptr_t context, uint32_t kind, void* data);

private:
    Result WriteVolumes(CVoImgMaker* maker, const ImageVersionPlan& plan);

    std::string m_folder;
    std::u16string m_name;
    std::vector<std::string> m_files;
    std::vector<std::vector<std::string>> m_versionFiles;
    std::vector<VoFileRequest> m_requests;
    std::vector<uint8_t> m_imageSetRecord;
    std::u16string m_password;
};

// The stored unit data and header of one block of a zone, as the builder
// writes them: header bit i set when unit i of the block is in `units`.
void BuildBlock(const ImageZone& zone, uint32_t blockNumber, std::vector<uint8_t>* header, std::vector<uint8_t>* data);

}  // namespace imgmerge::test
