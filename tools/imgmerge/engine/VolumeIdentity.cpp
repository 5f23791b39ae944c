/*
 * Writes and reads the fixed-size record that identifies a volume and states its geometry. MakeNew
 * draws a fresh number and identifier, Renew carries them over from an earlier record, and both
 * leave the geometry to WriteGeometry. A reader calls IsOurs first, since Geometry and Number take
 * the bytes at their offsets as they come. AgreesWithZones then holds the recorded sizes against
 * the zones.
 */
#include "tools/imgmerge/engine/VolumeIdentity.h"

#include <algorithm>

#include <sys/random.h>

#include <cstring>

#include "frame/Trace.h"
#include "imagelib/format/VoImgFormat.h"
#include "platform/Platform.h"

namespace imgmerge::host {

namespace {

constexpr uint32_t kIdentityMagic = MakeMagic("IMRV");
// IsOurs accepts this layout alone, so records written with another number are no longer
// recognised.
constexpr uint16_t kIdentityLayout = 1;
constexpr uint8_t kKindRawImage = 1;

// The call names T, which fixes the width written whatever type the argument has. memcpy makes
// unaligned offsets fine; the offset itself is not checked against the item's size.
template <class T>
void Put(VolumeInfoItem* item, size_t offset, T value) {
    std::memcpy(item->data() + offset, &value, sizeof value);
}
template <class T>
T Get(const VolumeInfoItem& item, size_t offset) {
    T value{};
    std::memcpy(&value, item.data() + offset, sizeof value);
    return value;
}

bool FillRandom(void* buffer, size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = getrandom(bytes + done, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Leaves bytes 16 to 39 alone, where the callers put number, identifier and index. The sector size
// is a divisor here and must not be 0.
void CVolumeIdentity::WriteGeometry(const std::string& sourcePath, const VolumeGeometry& g, VolumeInfoItem* item) {
    Put<uint32_t>(item, 0, kVolumeIdentitySize);
    Put<uint32_t>(item, 4, kIdentityMagic);
    Put<uint16_t>(item, 8, kIdentityLayout);
    // The field has 16 bits, so the sector size must stay below 65536.
    Put<uint16_t>(item, 10, static_cast<uint16_t>(g.sectorSize));
    std::memset(item->data() + 40, 0, 128);
    const size_t slash = sourcePath.find_last_of('/');
    std::u16string name = plat::Utf8ToUtf16(slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1));
    // 63 characters fill 126 of the 128 bytes cleared above, which leaves a terminating zero.
    if (name.size() > 63) name.resize(63);
    std::memcpy(item->data() + 40, name.data(), name.size() * sizeof(char16_t));
    Put<uint64_t>(item, 288, 0);
    // Size in sectors and size in bytes are both kept, and AgreesWithZones compares them: 1048576
    // bytes of 512-byte sectors are 2048 here.
    Put<uint64_t>(item, 296, g.sizeBytes / g.sectorSize);
    Put<uint64_t>(item, 312, g.sizeBytes);
    Put<uint8_t>(item, 320, kKindRawImage);
    Put<uint16_t>(item, 326, 0);  // a basic volume
    Put<uint32_t>(item, 328, g.unitSize);
    Put<uint32_t>(item, 336, g.blockSize);
    Put<uint32_t>(item, 356, g.unitSize / g.sectorSize);
}

Result CVolumeIdentity::MakeNew(uint32_t volumeIndex, const std::string& sourcePath, const VolumeGeometry& geometry,
                                VolumeInfoItem* item) {
    Result nRet = RC_OK;
    do {
        item->fill(0);
        uint32_t number = 0;
        // Number 0 is never given out; it is drawn again.
        while (number == 0) {
            if (!FillRandom(&number, sizeof number)) VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        }
        // The failure inside the loop leaves just that loop, so the outer block has to be left
        // here.
        if (Failed(nRet)) break;
        Put<uint32_t>(item, 16, number);
        if (!FillRandom(item->data() + 20, 16)) VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        Put<uint32_t>(item, 36, volumeIndex);
        WriteGeometry(sourcePath, geometry, item);
    } while (false);
    return nRet;
}

// `item` must not be the same object as `previous`, because it is cleared before the bytes are
// copied.
void CVolumeIdentity::Renew(const VolumeInfoItem& previous, const std::string& sourcePath,
                            const VolumeGeometry& geometry, VolumeInfoItem* item) {
    item->fill(0);
    // 4 bytes of number, 16 of identifier and 4 of index, from offset 16 up to 40.
    std::memcpy(item->data() + 16, previous.data() + 16, 24);  // number, identifier, first index
    WriteGeometry(sourcePath, geometry, item);
}

bool CVolumeIdentity::IsOurs(const VolumeInfoItem& item) {
    return Get<uint32_t>(item, 0) == kVolumeIdentitySize && Get<uint32_t>(item, 4) == kIdentityMagic &&
           Get<uint16_t>(item, 8) == kIdentityLayout;
}

uint32_t CVolumeIdentity::Number(const VolumeInfoItem& item) { return Get<uint32_t>(item, 16); }

VolumeGeometry CVolumeIdentity::Geometry(const VolumeInfoItem& item) {
    VolumeGeometry g;
    g.sectorSize = Get<uint16_t>(item, 10);
    g.sizeBytes = Get<uint64_t>(item, 312);
    g.unitSize = Get<uint32_t>(item, 328);
    g.blockSize = Get<uint32_t>(item, 336);
    return g;
}

// *problem is written only when the answer is false.
bool CVolumeIdentity::AgreesWithZones(const VolumeInfoItem& item, const std::vector<VoBlockZoneInfo>& zones,
                                      std::string* problem) {
    const VolumeGeometry g = Geometry(item);
    const uint64_t sectors = Get<uint64_t>(item, 296);
    auto fail = [problem](const std::string& text) {
        *problem = text;
        return false;
    };
    // The test for a zero sector size must come first, as the divisions after it rely on it.
    if (g.sectorSize == 0 || g.sizeBytes == 0 || g.sizeBytes % g.sectorSize != 0 ||
        sectors != g.sizeBytes / g.sectorSize)
        return fail("its size of " + std::to_string(g.sizeBytes) + " bytes is not its " + std::to_string(sectors) +
                    " sectors of " + std::to_string(g.sectorSize) + " bytes");
    uint64_t end = 0;
    for (size_t z = 0; z < zones.size(); ++z) {
        const VoBlockZoneInfo& info = zones[z];
        const std::string zone = "zone " + std::to_string(z);
        if (info.sectorSize != g.sectorSize || info.unitSize != g.unitSize || info.blockSize != g.blockSize)
            return fail(zone + " cuts its sectors otherwise than the volume says (sector, unit, block size)");
        if (info.lastSector >= sectors) return fail(zone + " ends beyond the volume's last sector");
        // Rounded up, so a last block that is partly filled counts: 2049 sectors of 512 bytes in
        // 65536-byte blocks make 17 blocks, and the highest block number allowed is 16.
        const uint64_t blocks =
            ((info.lastSector - info.firstSector + 1) * info.sectorSize + info.blockSize - 1) / info.blockSize;
        // highestBlock has no meaning in a zone that stores nothing, so it is looked at only with
        // a nonzero count.
        if (info.blockCount > blocks || (info.blockCount != 0 && info.highestBlock >= blocks))
            return fail(zone + " stores blocks beyond its end");
        end = std::max(end, info.lastSector + 1);
    }
    // The furthest zone must end exactly at the volume's end. An empty zone list fails here too,
    // since `end` stays 0 and `sectors` is not 0 by now.
    if (end != sectors) return fail("its zones end at sector " + std::to_string(end) + ", not at its last sector");
    return true;
}

}  // namespace imgmerge::host
