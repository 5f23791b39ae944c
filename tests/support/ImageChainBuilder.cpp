/*
 * Builds a chain of backup image versions on disk through CVoImgMaker and keeps an in-memory model
 * of what each one must contain. AddVersion starts from a copy of the base version's content and
 * block origins, lets WriteVolume merge the changes into that copy and write the touched blocks,
 * and learns the resulting file names from the requests HostCallback recorded. A version joins
 * m_versions and m_files only once everything succeeded. The first version must be a full backup,
 * because it fixes the volume and zone layout for all later ones. ExpectedSectors and BlockOrigin
 * answer from the model alone, so image readers can be checked against them.
 */
#include "support/ImageChainBuilder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "frame/InterfaceImpl.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "platform/Platform.h"

namespace imgmerge::test {

namespace {

Result Fail(uint32_t code) { return MakeResult(__LINE__, MODULE_MERGE, code); }

}  // namespace

CImageChainBuilder::CImageChainBuilder(std::string folder, ImageChainOptions options)
    : m_folder(std::move(folder)), m_options(std::move(options)) {
    // HostCallback divides by this value, so zero must not get through.
    if (m_options.filesPerMedia == 0) m_options.filesPerMedia = 1;
    // Item 0x200000: a 16-byte identifier, then the set's name in 80 units.
    m_imageSetRecord.assign(176, 0);
    for (uint32_t i = 0; i < 16; ++i) m_imageSetRecord[i] = static_cast<uint8_t>(0xD0 + i);
    // A longer name is cut at 79 units. That fills at most 16 + 79 * 2 = 174 of the 176 zeroed
    // bytes, so a terminating zero unit remains.
    const size_t units = std::min<size_t>(m_options.name.size(), 79);
    std::memcpy(m_imageSetRecord.data() + 16, m_options.name.data(), units * sizeof(char16_t));
}

std::string CImageChainBuilder::PathOfFile(uint32_t fileNumber) const {
    return m_folder + "/" + plat::Utf16ToUtf8(m_options.name) + "_" + std::to_string(fileNumber) + ".kzi";
}

// Derived from the version number instead of the clock, so runs are repeatable. Taking the day
// modulo 28 keeps it valid in February: version 30 gives day 3, minute 30. Day and minute together
// first repeat at version 420. A version still being added is not in m_versions yet and gets
// backup type 0.
VoVersionIdentity CImageChainBuilder::IdentityOf(uint32_t version) const {
    VoVersionIdentity identity{};
    identity.year = 2026;
    identity.month = 2;
    identity.day = static_cast<uint8_t>(1 + version % 28);
    identity.hour = 9;
    identity.minute = static_cast<uint8_t>(version % 60);
    identity.second = 30;
    identity.backupType = version < m_versions.size() ? m_versions[version].backupType : 0;
    return identity;
}

// A volume whose layout brings no info gets a filler that differs by volume, such as 0x42 in each
// byte for volume 2. Throws for a volume outside the layout.
std::vector<uint8_t> CImageChainBuilder::VolumeInfo(uint32_t volume) const {
    std::vector<uint8_t> info = m_layout.at(volume).volumeInfo;
    if (info.empty()) info.assign(kVolumeInfoSize, static_cast<uint8_t>(0x40 + volume));
    return info;
}

// Names the next image file for the maker; `context` is the builder that AddVersion registered.
// Each answered request is also stored, because AddVersion derives the version's file list from
// them.
Result CImageChainBuilder::HostCallback(uintptr_t context, uint32_t kind, void* data) {
    auto* self = reinterpret_cast<CImageChainBuilder*>(context);
    if (kind != kImgCallbackNextFile) return Fail(RC_WRITE_FAILED);  // a failed write: give up
    auto* request = static_cast<VoFileRequest*>(data);
    // Returns before the request is recorded, otherwise a file that does not exist would enter the
    // version's list.
    if (request->fileNumber == kNoMoreFiles) return RC_OK;
    const std::u16string path = plat::Utf8ToUtf16(self->PathOfFile(request->fileNumber));
    // The length must stay below the array size, since the copy includes the terminator.
    if (path.size() >= sizeof(request->path) / sizeof(char16_t)) return Fail(RC_BAD_PATH);
    std::memcpy(request->path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    request->hostValue = request->fileNumber + kHostValueBase;
    request->sizeLimit = self->m_options.fileSizeLimit;
    // With filesPerMedia = 2, files 0 and 1 get kMediaBase, files 2 and 3 the number after it.
    request->mediaId = request->fileNumber / self->m_options.filesPerMedia + kMediaBase;
    for (uint32_t i = 0; i < sizeof(request->mediaDescription); ++i)
        request->mediaDescription[i] = static_cast<uint8_t>(request->mediaId * 16 + i);
    self->m_requests.push_back(*request);
    return RC_OK;
}

// Writes one volume of the version being made. `made.content` must already hold the base version's
// content, or the empty layout for a full backup. Without `changes` the volume still gets its
// info, items and zones, but no blocks.
Result CImageChainBuilder::WriteVolume(CVoImgMaker* maker, CVoImgUser* baseUser, uint32_t volume,
                                       const ImageVolume* changes, Version& made) {
    Result r = RC_OK;
    uint32_t index = 0;
    if (Failed(r = maker->AddVolume(&index))) return r;
    IVOCommon* object = nullptr;
    if (Failed(r = maker->GetVolCreator(index, kVolKindNor, &object))) return r;
    ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
    const std::vector<uint8_t> info = VolumeInfo(volume);
    uint32_t written = 0;
    if (Failed(r = creator->SetInfo(kItemVolumeInfo, info.data(), static_cast<uint32_t>(info.size()), &written)))
        return r;
    for (const auto& [itemVolume, identifier, payload] : m_options.volumeItems) {
        if (itemVolume != volume) continue;
        r = creator->SetInfo(identifier, payload.data(), static_cast<uint32_t>(payload.size()), &written);
        if (Failed(r)) return r;
    }
    const ImageVolume& layout = m_layout[volume];
    // A dependent version takes its zones over from the base image; a full backup declares them
    // afresh from the layout.
    if (baseUser) {
        IVoVolNorAccessor* source = nullptr;
        if (Failed(r = baseUser->GetVolAccessor(volume, kVolKindNor, &source))) return r;
        ComPtr<IVoVolNorAccessor> held(source);
        if (Failed(r = creator->InheritBlockZones(source))) return r;
    } else {
        for (const ImageZone& zone : layout.zones) {
            uint32_t zoneIndex = 0;
            if (Failed(r = creator->AddBlockZone(&zone.info, &zoneIndex))) return r;
        }
    }
    const uint32_t version = static_cast<uint32_t>(m_versions.size());
    for (uint32_t z = 0; changes && z < changes->zones.size() && z < layout.zones.size(); ++z) {
        ImageZone& effective = made.content[volume].zones[z];
        // Blocks are written whole, so all changed units are merged first and each touched block
        // is built once afterwards, with its unchanged units coming from the base content. At four
        // units per block, units 1, 3 and 12 lead to blocks 0 and 3.
        std::set<uint32_t> blocks;
        for (const auto& unit : changes->zones[z].units) {
            effective.units[unit.first] = unit.second;
            blocks.insert(static_cast<uint32_t>(unit.first / effective.UnitsPerBlock()));
        }
        for (const uint32_t block : blocks) {
            std::vector<uint8_t> header, data;
            BuildBlock(effective, block, &header, &data);
            const uint32_t crc = VoCrc32(data.data(), data.size());
            r = creator->WriteBlock(z, block, crc, data.data(), static_cast<uint32_t>(data.size()), header.data(),
                                    static_cast<uint32_t>(header.size()));
            if (Failed(r)) return r;
            // Replaces the origin copied from the base; untouched blocks keep theirs.
            made.origins[{volume, z, block}] = version;
        }
    }
    return creator->Finish();
}

// On failure m_versions and m_files stay as they were, though requests already answered remain in
// m_requests.
Result CImageChainBuilder::AddVersion(uint32_t backupType, const std::vector<ImageVolume>& changes) {
    const uint32_t version = VersionCount();
    if (version == 0) {
        if (backupType != kBackupFull) return Fail(RC_NO_FULL_BACKUP);
        // The layout keeps the zones without their units, so a later full backup also starts empty
        // and holds just the units passed to it.
        m_layout = changes;
        for (ImageVolume& volume : m_layout)
            for (ImageZone& zone : volume.zones) zone.units.clear();
    }
    Version made;
    made.backupType = backupType;
    if (backupType == kBackupIncremental) {
        made.base = static_cast<int>(version) - 1;
    } else if (backupType == kBackupDifferential) {
        // Searches backwards for the latest full backup. One is always found, as version 0 has to
        // be full.
        for (uint32_t v = version; v-- > 0;)
            if (m_versions[v].backupType == kBackupFull) {
                made.base = static_cast<int>(v);
                break;
            }
    }
    made.firstFile = static_cast<uint32_t>(m_files.size());
    made.content = made.base >= 0 ? m_versions[made.base].content : m_layout;
    if (made.base >= 0) made.origins = m_versions[made.base].origins;

    ComPtr<CVoImgMaker> maker(new (std::nothrow) CVoImgMaker());
    if (!maker) return Fail(RC_NO_MEMORY);
    // Marks where this version's requests begin, which also skips those left by an earlier failed
    // attempt.
    const size_t firstRequest = m_requests.size();
    const std::u16string& pw = m_options.password;
    const char16_t* password = pw.empty() ? nullptr : pw.c_str();
    const uint32_t passwordBytes = static_cast<uint32_t>(pw.size() * sizeof(char16_t));
    Result r = maker->SetCallback(&CImageChainBuilder::HostCallback, reinterpret_cast<uintptr_t>(this));
    if (Succeeded(r)) {
        if (version == 0) {
            r = maker->CreateImage(m_options.compression, password, passwordBytes, pw.empty() ? 0 : 1);
        } else {
            // The new image continues the newest file even when its base is older, as with a
            // differential after an incremental. The base is recorded separately in
            // kItemBaseVersion.
            const std::u16string previous = plat::Utf8ToUtf16(m_files.back());
            r = maker->CreateNextImage(previous.c_str(), password, passwordBytes);
        }
    }
    VoVersionIdentity identity = IdentityOf(version);
    if (Succeeded(r)) r = maker->SetImgTime(&identity);
    uint32_t written = 0;
    if (Succeeded(r) && version == 0)
        r = maker->SetImgItem(kItemImageSet, m_imageSetRecord.data(), static_cast<uint32_t>(m_imageSetRecord.size()),
                              &written);
    if (Succeeded(r) && backupType != kBackupFull)
        r = maker->SetImgItem(kItemBackupType, &backupType, sizeof(backupType), &written);
    // The version this one depends on, named by its last image file.
    const uint32_t base = made.base >= 0 ? static_cast<uint32_t>(made.base) : 0;
    const uint32_t baseLastFile = made.base >= 0 ? LastFileOfVersion(base) : 0;
    if (Succeeded(r) && made.base >= 0)
        r = maker->SetImgItem(kItemBaseVersion, &baseLastFile, sizeof(baseLastFile), &written);

    // The base version is read back through the image user, as a backup
    // product reads the version it continues.
    ComPtr<CVoImgUser> baseUser;
    if (Succeeded(r) && made.base >= 0) {
        baseUser.Reset(new (std::nothrow) CVoImgUser());
        if (!baseUser) r = Fail(RC_NO_MEMORY);
        // All files of the chain are added, then the selection steps back to the base's last file,
        // so a differential reads the full backup and not the newest version.
        for (size_t i = 0; i < m_files.size() && Succeeded(r); ++i)
            r = baseUser->AddImageFile(plat::Utf8ToUtf16(m_files[i]).c_str());
        if (Succeeded(r)) r = baseUser->SelectLastFile(LastFileOfVersion(base));
        if (Succeeded(r)) r = baseUser->Open(password, passwordBytes);
    }
    for (uint32_t v = 0; v < m_layout.size() && Succeeded(r); ++v)
        r = WriteVolume(maker.Get(), baseUser.Get(), v, v < changes.size() ? &changes[v] : nullptr, made);
    baseUser.Reset();
    // Runs after a failure too, but its result counts only if nothing failed before, so the first
    // error is the one returned.
    const Result finished = maker->Finish();
    if (Succeeded(r)) r = finished;
    if (Failed(r)) return r;
    for (size_t i = firstRequest; i < m_requests.size(); ++i) {
        made.files.push_back(PathOfFile(m_requests[i].fileNumber));
        m_files.push_back(made.files.back());
    }
    m_versions.push_back(std::move(made));
    return RC_OK;
}

// Gives the version whose write supplies the block, or -1 if neither this version nor its bases
// wrote it. If versions 0 and 1 wrote a block and version 2 is a differential on 0 that leaves it
// alone, version 2 reports 0.
int CImageChainBuilder::BlockOrigin(uint32_t version, uint32_t volume, uint32_t zone, uint32_t block) const {
    const auto& origins = m_versions.at(version).origins;
    const auto it = origins.find({volume, zone, block});
    return it == origins.end() ? -1 : static_cast<int>(it->second);
}

// Both ends are inclusive. A volume without zones yields first > last.
void CImageChainBuilder::SectorRange(uint32_t volume, uint64_t* first, uint64_t* last) const {
    *first = ~uint64_t{0};
    *last = 0;
    for (const ImageZone& zone : m_layout.at(volume).zones) {
        *first = std::min(*first, zone.info.firstSector);
        *last = std::max(*last, zone.info.lastSector);
    }
}

// Sectors outside every zone, or in units never written, read as zeros.
std::vector<uint8_t> CImageChainBuilder::ExpectedSectors(uint32_t version, uint32_t volume, uint64_t firstSector,
                                                         uint32_t count) const {
    const std::vector<ImageZone>& zones = Content(version).at(volume).zones;
    const uint32_t sectorSize = zones.empty() ? 512 : zones[0].info.sectorSize;
    std::vector<uint8_t> out(uint64_t{count} * sectorSize, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t sector = firstSector + i;
        for (const ImageZone& zone : zones) {
            if (sector < zone.info.firstSector || sector > zone.info.lastSector) continue;
            // With 4096-byte units and 512-byte sectors there are 8 sectors per unit, so relative
            // sector 21 lies in unit 2 at byte 5 * 512 = 2560.
            const uint64_t perUnit = zone.info.unitSize / zone.info.sectorSize;
            const uint64_t relative = sector - zone.info.firstSector;
            const auto unit = zone.units.find(relative / perUnit);
            if (unit == zone.units.end()) continue;
            std::memcpy(out.data() + uint64_t{i} * sectorSize, unit->second.data() + (relative % perUnit) * sectorSize,
                        sectorSize);
        }
    }
    return out;
}

// The value wraps at 256: seed 10 and unit 255 give 9.
ImageZone ZoneWithUnits(ImageZone zone, std::initializer_list<uint64_t> units, uint8_t seed) {
    for (const uint64_t unit : units) zone.SetUnit(unit, static_cast<uint8_t>(seed + unit));
    return zone;
}

// Versions 1 and 2 both build on version 0, and version 3 on version 2. Changes made only in
// version 1, such as unit 12 of the first zone, are therefore absent from versions 2 and 3.
Result BuildSampleChain(CImageChainBuilder& chain) {
    const ImageZone a = ImageZone::Plain(16 * 1024, 4096, 1024);
    const ImageZone b = ImageZone::Plain(8 * 1024, 1024, 512, 512, 2048);
    const ImageZone c = ImageZone::Plain(16 * 1024, 4096, 128, 4096);
    const ImageZone untouched = ImageZone::Plain(4096, 4096, 64);
    const ImageZone d = ImageZone::Plain(4096, 512, 64, 512, 64);

    std::vector<ImageVolume> v0(3);
    v0[0].zones = {ZoneWithUnits(a, {0, 1, 2, 3, 5, 8, 9, 10, 11, 20, 33, 64, 65, 100, 127}, 0),
                   ZoneWithUnits(b, {0, 3, 7, 8, 100, 255}, 10)};
    v0[1].zones = {ZoneWithUnits(c, {0, 1, 2, 3, 9, 40, 127}, 20)};
    v0[2].zones = {untouched, ZoneWithUnits(d, {0, 5, 63}, 30)};
    Result r = chain.AddVersion(kBackupFull, v0);

    std::vector<ImageVolume> v1(2);
    v1[0].zones = {ZoneWithUnits(a, {1, 12, 101}, 60)};
    v1[1].zones = {ZoneWithUnits(c, {9}, 70)};
    if (Succeeded(r)) r = chain.AddVersion(kBackupIncremental, v1);

    std::vector<ImageVolume> v2(2);
    v2[0].zones = {ZoneWithUnits(a, {2, 64}, 90), ZoneWithUnits(b, {4}, 100)};
    v2[1].zones = {ZoneWithUnits(c, {100}, 110)};
    if (Succeeded(r)) r = chain.AddVersion(kBackupDifferential, v2);

    std::vector<ImageVolume> v3(3);
    // Volume 1 is left without zones and so has no changes. In volume 2 the unchanged first zone
    // must still be listed, because changes are matched to the layout by index.
    v3[0].zones = {ZoneWithUnits(a, {0, 33}, 130)};
    v3[2].zones = {untouched, ZoneWithUnits(d, {6}, 140)};
    if (Succeeded(r)) r = chain.AddVersion(kBackupIncremental, v3);
    return r;
}

}  // namespace imgmerge::test
