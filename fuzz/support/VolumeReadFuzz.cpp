/*
 * Reads one volume in three ways: block by block, the same blocks as stored, and in runs of
 * sectors. A damaged set may fail any of these reads without consequence; for an intact set
 * Require turns a failed read or a wrong sector into an abort. The limits keep sizes and counts
 * found in a damaged file from deciding how much memory or time one input takes.
 */
#include "support/VolumeReadFuzz.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "frame/InterfaceImpl.h"
#include "imagelib/volume/VoVolNorAccessor.h"

namespace imgmerge::fuzz {

namespace {

constexpr uint32_t kMaxSectorsRead = 2048;
constexpr uint32_t kSectorRun = 61;
constexpr uint32_t kMaxSectorSize = 64 * 1024;
constexpr uint32_t kMaxBlockBytes = 1 << 20;
constexpr uint32_t kMaxWalk = 512;

}  // namespace

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // A short write counts as a failure, and close stands first so that the descriptor is closed
    // even then.
    return ::close(fd) == 0 && ok;
}

void ReadVolume(CVoImgUser* user, const test::CImageChainBuilder* chain, uint32_t version, uint32_t volume,
                bool intact) {
    IVoVolNorAccessor* made = nullptr;
    const Result got = user->GetVolAccessor(volume, kVolKindNor, &made);
    Require(!intact || Succeeded(got), "an accessor of an intact set");
    if (Failed(got)) return;
    ComPtr<IVoVolNorAccessor> accessor(made);
    auto* plain = static_cast<CVoVolNorAccessor*>(accessor.Get());
    uint32_t zoneCount = 0;
    accessor->GetBlockZones(nullptr, 0, &zoneCount);
    // Capped at 64 before zoneCount is judged, so a huge count cannot size the vector; the test
    // after it turns down 0 and more than 64.
    std::vector<VoBlockZoneInfo> zones(std::min<uint32_t>(zoneCount, 64));
    if (zoneCount == 0 || zoneCount > 64 || Failed(accessor->GetBlockZones(zones.data(), zoneCount, &zoneCount))) {
        Require(!intact, "the zones of an intact set");
        return;
    }
    // Reused from input to input: a fresh megabyte each time costs more than the reads.
    static std::vector<uint8_t> data, header, stored(kMaxBlockBytes);
    for (uint32_t z = 0; z < zones.size(); ++z) {
        const VoBlockZoneInfo& zone = zones[z];
        uint32_t block = 0, steps = 0;
        // Odd zones are walked by descending position and even ones by block, so a volume with two
        // zones uses both orders.
        Result walk = accessor->GetFirstBlock(z, (z & 1) ? kWalkByPositionDesc : kWalkByBlock, &block);
        // Without the step limit, a block order that runs in a circle would never end.
        while (Succeeded(walk) && steps++ < kMaxWalk) {
            uint32_t crc = 0, length = 0, plainSize = 0, storedSize = 0;
            const Result stat = accessor->GetBlockInfo(z, block, &crc, &length);
            if (Succeeded(stat) && zone.blockSize <= kMaxBlockBytes && zone.headerSize <= kMaxBlockBytes) {
                data.resize(zone.blockSize);
                header.resize(zone.headerSize);
                uint32_t dataLength = 0, headerLength = 0;
                const Result read = accessor->ReadBlock(z, block, data.data(), zone.blockSize, header.data(),
                                                        zone.headerSize, &dataLength, &headerLength);
                Require(!intact || Succeeded(read), "a block of an intact set");
            }
            // Runs even when GetBlockInfo failed, so the stored form is also tried for blocks that
            // call rejects.
            const Result raw =
                plain->ReadStoredBlock(z, block, stored.data(), kMaxBlockBytes, &crc, &plainSize, &storedSize);
            Require(!intact || Succeeded(raw), "a stored block of an intact set");
            walk = accessor->GetNextBlock(z, block, &block);
        }
        if (zone.sectorSize > kMaxSectorSize) continue;
        const uint64_t last = std::min<uint64_t>(zone.lastSector, zone.firstSector + kMaxSectorsRead);
        std::vector<uint8_t> sectors(uint64_t{kSectorRun} * zone.sectorSize);
        // From sector 0 in a large zone the last run starts at 2013, since the next start, 2074,
        // is past 2048; a run may extend beyond `last`.
        for (uint64_t sector = zone.firstSector; sector <= last; sector += kSectorRun) {
            uint32_t found = 0;
            const Result read = accessor->ReadSectors(sector, sectors.data(), kSectorRun, &found);
            if (!intact) continue;
            Require(Succeeded(read), "the sectors of an intact set");
            // With a null chain there is nothing to compare with, and an intact set only has to
            // read successfully.
            Require(!chain || sectors == chain->ExpectedSectors(version, volume, sector, kSectorRun),
                    "the sectors read differ from the set's");
        }
    }
}

}  // namespace imgmerge::fuzz
