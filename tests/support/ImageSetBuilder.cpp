/*
 * Writes image sets through the image maker, one version per AddVersion call, with contents that
 * follow from the plan, the seeds and the version number alone. AddVersion starts or continues the
 * set, sets the head items, has WriteVolumes store the blocks and then finishes the maker.
 * Meanwhile the maker asks HostCallback for each new file, and the callback records every request
 * it answers. Those records are what the two sides share: AddVersion makes the version's file list
 * from them, and the next version continues from the last file in that list.
 */
#include "support/ImageSetBuilder.h"

#include <cstring>
#include <new>
#include <set>

#include "frame/InterfaceImpl.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "platform/Platform.h"

namespace imgmerge::test {

namespace {

Result Fail(uint32_t code) { return MakeResult(__LINE__, MODULE_MERGE, code); }

}  // namespace

ImageZone ImageZone::Plain(uint32_t blockSize, uint32_t unitSize, uint64_t sectors, uint32_t sectorSize,
                           uint64_t firstSector) {
    ImageZone zone;
    zone.info.blockSize = blockSize;
    zone.info.unitSize = unitSize;
    zone.info.sectorSize = sectorSize;
    zone.info.firstSector = firstSector;
    // The last sector is inclusive, so `sectors` must be at least 1: 4096 sectors from 0 end at
    // 4095.
    zone.info.lastSector = firstSector + sectors - 1;
    // Comes after the sizes it is computed from: 64 KiB blocks of 4 KiB units have 16 units, so
    // the bitmap takes 2 bytes.
    zone.info.headerSize = zone.HeaderSize();
    return zone;
}

std::vector<uint8_t> ImageZone::UnitPattern(uint32_t unitSize, uint8_t seed) {
    std::vector<uint8_t> bytes(unitSize);
    // Adding 1u widens the seed first, so 255 becomes 256 and the factor is never 0. The
    // arithmetic wraps at 32 bits, which makes the pattern repeatable.
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (uint32_t i = 0; i < unitSize; ++i) {
        x = x * 1664525u + 1013904223u;
        // Half the bytes repeat the seed, so that compressors find something.
        bytes[i] = (i & 1) ? seed : static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

void ImageZone::SetUnit(uint64_t unit, uint8_t seed) { units[unit] = UnitPattern(info.unitSize, seed); }

ImageVolume ImageVolume::Single(ImageZone zone) {
    ImageVolume volume;
    volume.zones.push_back(std::move(zone));
    return volume;
}

// Packs the units that are present one after another; a missing unit leaves its bit clear and
// takes no space in the data. With 16 units per block, block 2 starts at unit 32: units 33 and 41
// set bit 1 of header bytes 0 and 1, and the data is two units long. The zone's headerSize must
// have room for a bit per unit.
void BuildBlock(const ImageZone& zone, uint32_t blockNumber, std::vector<uint8_t>* header, std::vector<uint8_t>* data) {
    const uint32_t perBlock = zone.UnitsPerBlock();
    header->assign(zone.info.headerSize, 0);
    data->clear();
    const uint64_t first = uint64_t{blockNumber} * perBlock;
    for (uint32_t i = 0; i < perBlock; ++i) {
        const auto it = zone.units.find(first + i);
        if (it == zone.units.end()) continue;
        (*header)[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        data->insert(data->end(), it->second.begin(), it->second.end());
    }
}

CImageSetBuilder::CImageSetBuilder(std::string folder, std::u16string name)
    : m_folder(std::move(folder)), m_name(std::move(name)) {
    // Item 0x200000: a 16-byte identifier, then the set's name in 80 units.
    m_imageSetRecord.assign(176, 0);
    for (uint32_t i = 0; i < 16; ++i) m_imageSetRecord[i] = static_cast<uint8_t>(0xC0 + i);
    // Cut to 79 of the 80 units, so that the last one stays zero and ends the name.
    const size_t units = std::min<size_t>(m_name.size(), 79);
    std::memcpy(m_imageSetRecord.data() + 16, m_name.data(), units * sizeof(char16_t));
}

std::string CImageSetBuilder::PathOfFile(uint32_t fileNumber) const {
    return m_folder + "/" + plat::Utf16ToUtf8(m_name) + "_" + std::to_string(fileNumber) + ".kzi";
}

Result CImageSetBuilder::HostCallback(uintptr_t context, uint32_t kind, void* data) {
    auto* self = reinterpret_cast<CImageSetBuilder*>(context);
    if (kind != kImgCallbackNextFile) return Fail(RC_WRITE_FAILED);  // a failed write: give up
    auto* request = static_cast<VoFileRequest*>(data);
    // Returns before the request is recorded, or AddVersion would list a file that was never made.
    if (request->fileNumber == kNoMoreFiles) return RC_OK;
    const std::u16string path = plat::Utf8ToUtf16(self->PathOfFile(request->fileNumber));
    // Equal length is refused as well, because the copy below includes the terminating zero.
    if (path.size() >= sizeof(request->path) / sizeof(char16_t)) return Fail(RC_BAD_PATH);
    std::memcpy(request->path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    request->hostValue = request->fileNumber + kHostValueBase;
    request->sizeLimit = self->fileSizeLimit;
    request->mediaId = kNoMedia;
    self->m_requests.push_back(*request);
    return RC_OK;
}

Result CImageSetBuilder::WriteVolumes(CVoImgMaker* maker, const ImageVersionPlan& plan) {
    Result r = RC_OK;
    for (size_t v = 0; v < plan.volumes.size() && Succeeded(r); ++v) {
        const ImageVolume& volume = plan.volumes[v];
        uint32_t index = 0;
        if (Failed(r = maker->AddVolume(&index))) break;
        IVOCommon* object = nullptr;
        if (Failed(r = maker->GetVolCreator(index, kVolKindNor, &object))) break;
        ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
        std::vector<uint8_t> info = volume.volumeInfo;
        // Filled with a byte that differs by volume: 0x42 for index 2.
        if (info.empty()) info.assign(kVolumeInfoSize, static_cast<uint8_t>(0x40 + index));
        uint32_t written = 0;
        if (Failed(r = creator->SetInfo(kItemVolumeInfo, info.data(), static_cast<uint32_t>(info.size()), &written)))
            break;
        for (const ImageZone& zone : volume.zones) {
            uint32_t zoneIndex = 0;
            if (Failed(r = creator->AddBlockZone(&zone.info, &zoneIndex))) break;
            // Reduces the units to distinct block numbers in ascending order, so each block is
            // written once. With 16 units per block, units 0, 3 and 17 give blocks 0 and 1; blocks
            // without units are not written.
            std::set<uint32_t> blocks;
            for (const auto& unit : zone.units) blocks.insert(static_cast<uint32_t>(unit.first / zone.UnitsPerBlock()));
            for (const uint32_t block : blocks) {
                std::vector<uint8_t> header, data;
                BuildBlock(zone, block, &header, &data);
                // Taken over the unit data without the header, which is also how
                // CImageReadback::Block checks it.
                const uint32_t crc = VoCrc32(data.data(), data.size());
                r = creator->WriteBlock(zoneIndex, block, crc, data.data(), static_cast<uint32_t>(data.size()),
                                        header.data(), static_cast<uint32_t>(header.size()));
                if (Failed(r)) break;
            }
            if (Failed(r)) break;
        }
        if (Succeeded(r)) r = creator->Finish();
    }
    return r;
}

Result CImageSetBuilder::AddVersion(const ImageVersionPlan& plan) {
    const uint32_t version = VersionCount();
    ComPtr<CVoImgMaker> maker(new (std::nothrow) CVoImgMaker());
    if (!maker) return Fail(RC_NO_MEMORY);
    // Marks where this version's requests begin. Requests left by a failed call lie before the
    // next call's mark and so do not end up in a later version's files.
    const size_t firstRequest = m_requests.size();
    Result r = maker->SetCallback(&CImageSetBuilder::HostCallback, reinterpret_cast<uintptr_t>(this));
    const uint32_t passwordBytes = static_cast<uint32_t>(plan.password.size() * sizeof(char16_t));
    const char16_t* password = plan.password.empty() ? nullptr : plan.password.c_str();
    if (Succeeded(r)) {
        if (version == 0) {
            r = maker->CreateImage(plan.compression, password, passwordBytes, plan.password.empty() ? 0 : 1);
        } else {
            const std::u16string previous = plat::Utf8ToUtf16(LastFileOfVersion(version - 1));
            r = maker->CreateNextImage(previous.c_str(), password, passwordBytes);
        }
    }
    // A fixed time per version keeps the files of equal specs equal.
    VoVersionIdentity time{};
    time.year = 2026;
    time.month = 1;
    // Keeps the day within 1 to 28, valid in every month. Version 28 is back at day 1 but has
    // minute 28, so day and minute together first repeat at version 420.
    time.day = static_cast<uint8_t>(1 + version % 28);
    time.hour = 12;
    time.minute = static_cast<uint8_t>(version % 60);
    if (Succeeded(r)) r = maker->SetImgTime(&time);
    uint32_t written = 0;
    if (Succeeded(r) && version == 0)
        r = maker->SetImgItem(kItemImageSet, m_imageSetRecord.data(), static_cast<uint32_t>(m_imageSetRecord.size()),
                              &written);
    if (Succeeded(r) && plan.maxFileSize != 0)
        r = maker->SetImgItem(kItemMaxFileSize, &plan.maxFileSize, sizeof(plan.maxFileSize), &written);
    if (Succeeded(r) && plan.backupType != 0)
        r = maker->SetImgItem(kItemBackupType, &plan.backupType, sizeof(plan.backupType), &written);
    for (const auto& item : plan.headItems) {
        if (Failed(r)) break;
        r = maker->SetImgItem(item.first, item.second.data(), static_cast<uint32_t>(item.second.size()), &written);
    }
    if (Succeeded(r)) r = WriteVolumes(maker.Get(), plan);
    // Called even when an earlier step failed; the first error is the one returned.
    const Result finished = maker->Finish();
    if (Succeeded(r)) r = finished;
    if (Failed(r)) return r;
    std::vector<std::string> files;
    // Runs only after success, so a failed version adds no files and VersionCount stays as it was.
    for (size_t i = firstRequest; i < m_requests.size(); ++i) {
        files.push_back(PathOfFile(m_requests[i].fileNumber));
        m_files.push_back(files.back());
    }
    m_versionFiles.push_back(std::move(files));
    m_password = plan.password;
    return RC_OK;
}

}  // namespace imgmerge::test
