// Makes image sets whose later versions refer to the blocks of earlier ones,
// as a backup product makes incremental and differential versions: version 0
// is full and fixes the volumes and zones; an incremental version inherits
// every volume's zones with their data indexes from the version before, a
// differential one from the last full version, and then rewrites only the
// blocks its changes touch (the unchanged units of such a block are carried
// over, so a rewritten block is whole).  A later full version writes its
// units afresh.
//
//   TempFolder dir;
//   CImageChainBuilder chain(dir.Path(), {.compression = 3, .fileSizeLimit = 64 * 1024});
//   ASSERT_EQ(chain.AddVersion(0, layout), RC_OK);               // version 0: full
//   ASSERT_EQ(chain.AddVersion(kBackupIncremental, changes), RC_OK);
//   chain.Content(1)[0].zones[0].units   // what version 1 shows of volume 0
//   chain.BlockOrigin(1, 0, 0, 5)        // the version that wrote block 5
//
// The host names file n "DIR/NAME_n.kzi", gives it host value n + 1000, the
// chain's size limit and the media identifier n / filesPerMedia + 7 (with a
// description made from it); the requests it answered are kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imgmerge/ResultCodes.h"
#include "support/ImageSetBuilder.h"

namespace imgmerge {
class CVoImgMaker;
class CVoImgUser;
}  // namespace imgmerge

namespace imgmerge::test {

constexpr uint32_t kBackupFull = 0;
constexpr uint32_t kBackupIncremental = 0x4000;
constexpr uint32_t kBackupDifferential = 0x8000;

struct ImageChainOptions {
    std::u16string name = u"chain";
    uint32_t compression = 0;    // setting of CreateImage
    std::u16string password;     // empty: not encrypted
    uint64_t fileSizeLimit = 0;  // the host's limit for every file; 0 none
    uint32_t filesPerMedia = 2;
    // Further items of volume data exts, set in every version: (volume, identifier, payload).
    std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint8_t>>> volumeItems;
};

class CImageChainBuilder {
public:
    static constexpr uint32_t kHostValueBase = 1000;
    static constexpr uint32_t kMediaBase = 7;

    CImageChainBuilder(std::string folder, ImageChainOptions options);

    // Makes the next version.  `changes` holds per volume and zone the units
    // this version writes (for version 0 also the geometry: zone infos and
    // volume information; later versions may give fewer volumes or zones).
    Result AddVersion(uint32_t backupType, const std::vector<ImageVolume>& changes);

    uint32_t VersionCount() const { return static_cast<uint32_t>(m_versions.size()); }
    const ImageChainOptions& Options() const { return m_options; }
    // What a version shows: per volume and zone every unit, inherited or written.
    const std::vector<ImageVolume>& Content(uint32_t version) const { return m_versions.at(version).content; }
    // The version that wrote a stored block as the version shows it; -1 when not stored.
    int BlockOrigin(uint32_t version, uint32_t volume, uint32_t zone, uint32_t block) const;
    uint32_t BackupType(uint32_t version) const { return m_versions.at(version).backupType; }
    // The version a version was made on (-1 for a full one).
    int BaseOf(uint32_t version) const { return m_versions.at(version).base; }

    // Paths (UTF-8) of every file by file number, and per version.
    const std::vector<std::string>& Files() const { return m_files; }
    const std::vector<std::string>& FilesOfVersion(uint32_t version) const { return m_versions.at(version).files; }
    uint32_t FirstFileOfVersion(uint32_t version) const { return m_versions.at(version).firstFile; }
    uint32_t LastFileOfVersion(uint32_t version) const {
        return m_versions.at(version).firstFile + static_cast<uint32_t>(m_versions.at(version).files.size()) - 1;
    }
    std::string PathOfFile(uint32_t fileNumber) const;
    // The request blocks the host answered, in order (final notifications excluded).
    const std::vector<VoFileRequest>& Requests() const { return m_requests; }
    // The version identity record given to the maker for a version.
    VoVersionIdentity IdentityOf(uint32_t version) const;
    const std::vector<uint8_t>& ImageSetRecord() const { return m_imageSetRecord; }
    // The volume information item of a volume (as version 0 gave it).
    std::vector<uint8_t> VolumeInfo(uint32_t volume) const;

    // The sectors a version shows of a volume: stored units, zeros elsewhere.
    std::vector<uint8_t> ExpectedSectors(uint32_t version, uint32_t volume, uint64_t firstSector, uint32_t count) const;
    // The lowest and highest sector any zone of the volume covers.
    void SectorRange(uint32_t volume, uint64_t* first, uint64_t* last) const;

    static Result HostCallback(uintptr_t context, uint32_t kind, void* data);

private:
    struct Version {
        uint32_t backupType = 0;
        int base = -1;
        uint32_t firstFile = 0;
        std::vector<std::string> files;
        std::vector<ImageVolume> content;
        // (volume, zone, block) -> version that wrote it
        std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> origins;
    };

    Result WriteVolume(CVoImgMaker* maker, CVoImgUser* baseUser, uint32_t volume, const ImageVolume* changes,
                       Version& made);

    std::string m_folder;
    ImageChainOptions m_options;
    std::vector<ImageVolume> m_layout;  // geometry and volume information of version 0
    std::vector<Version> m_versions;
    std::vector<std::string> m_files;
    std::vector<VoFileRequest> m_requests;
    std::vector<uint8_t> m_imageSetRecord;
};

// A sample chain for read tests: version 0 full, 1 incremental, 2 differential
// (on 0), 3 incremental (on 2), three volumes:
//   volume 0: zone 0 sectors 0..1023 (16 KiB blocks, 4 KiB units) and zone 1
//             sectors 2048..2559 (8 KiB blocks, 1 KiB units), a gap between;
//   volume 1: 4096-byte sectors 0..127 (16 KiB blocks, 4 KiB units);
//   volume 2: zone 0 sectors 0..63 that no version writes to, zone 1 sectors
//             64..127 (4 KiB blocks of one-sector units).
// Every version writes into volume 0; version 3 changes a block of version 0
// that versions 1 and 2 left alone.
Result BuildSampleChain(CImageChainBuilder& chain);
// A zone with `units` set, each filled with UnitPattern(seed + its number).
ImageZone ZoneWithUnits(ImageZone zone, std::initializer_list<uint64_t> units, uint8_t seed);

}  // namespace imgmerge::test
