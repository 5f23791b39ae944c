/*
 * Builds a backup chain one version at a time by driving the image maker as a host program would.
 * Each version goes through a single routine, which picks full or incremental from whether the
 * chain already has files. While it runs, the maker calls back for a file name; that name stays
 * pending and joins the chain only when the whole version has been finished. A failed version
 * therefore leaves the chain unchanged. Incrementals open all earlier files as their base, so
 * those files must still be in place.
 */
#include "bench/BenchChain.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <set>

#include "frame/InterfaceImpl.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "platform/Platform.h"

namespace imgmerge::bench {

namespace {

Result Fail(uint32_t code, uint32_t line) { return MakeResult(line, MODULE_MERGE, code); }
// A macro, so that __LINE__ is the line of the failing check and not one inside Fail.
#define CHAIN_FAIL(code) Fail(code, __LINE__)

constexpr uint32_t kBackupIncremental = 0x4000;
constexpr uint32_t kRunBlocks = 16;

// The blocks an incremental rewrites: runs of up to 16 neighbours at random places.
std::vector<uint32_t> ChangedBlocks(uint32_t blockCount, uint32_t permille, uint64_t seed) {
    // Rounds down: 10000 blocks at 25 permille give 250, but 100 blocks at 5 give none. permille
    // must not exceed 1000, since the set cannot hold more distinct blocks than the volume has and
    // the loop would not end.
    const uint64_t wanted = uint64_t{blockCount} * permille / 1000;
    std::mt19937_64 random(seed);
    // The set merges overlapping runs and hands the blocks back in ascending order; only new
    // blocks count towards the wanted number.
    std::set<uint32_t> blocks;
    while (blocks.size() < wanted) {
        const uint32_t first = static_cast<uint32_t>(random() % blockCount);
        const uint32_t length = 1 + static_cast<uint32_t>(random() % kRunBlocks);
        // A run is cut at the end of the volume and as soon as the wanted number is reached, so
        // the count comes out exact.
        for (uint32_t b = first; b < blockCount && b < first + length && blocks.size() < wanted; ++b) blocks.insert(b);
    }
    return {blocks.begin(), blocks.end()};
}

}  // namespace

// A spread of 0 is raised to 1, because it would put each block at index 0 and make the zone's
// last sector wrap.
CBenchChain::CBenchChain(std::string folder, std::string name, uint32_t spread)
    : m_folder(std::move(folder)), m_name(std::move(name)), m_spread(std::max<uint32_t>(spread, 1)) {}

std::string CBenchChain::FileIn(const std::string& folder, uint32_t version) const {
    return folder + "/" + m_name + "_" + std::to_string(version) + ".kzi";
}

// Only the names are rebuilt; whether the files exist is not checked here.
void CBenchChain::AdoptCopy(uint32_t versions) {
    m_files.clear();
    for (uint32_t v = 0; v < versions; ++v) m_files.push_back(FileIn(m_folder, v));
}

// Called by the maker while AddVersion runs, with the chain itself as context.
Result CBenchChain::HostCallback(uintptr_t context, uint32_t kind, void* data) {
    auto* self = reinterpret_cast<CBenchChain*>(context);
    if (kind != kImgCallbackNextFile) return CHAIN_FAIL(RC_WRITE_FAILED);  // a benchmark does not wait for a disk
    auto* request = static_cast<VoFileRequest*>(data);
    if (request->fileNumber == kNoMoreFiles) return RC_OK;
    // One file per version: the file number is the version.
    if (request->fileNumber != self->m_files.size() || !self->m_pending.empty()) return CHAIN_FAIL(RC_BAD_DATA);
    self->m_pending = self->FileIn(self->m_folder, request->fileNumber);
    const std::u16string path = plat::Utf8ToUtf16(self->m_pending);
    // Equal length is refused too, as the terminator needs a unit of its own.
    if (path.size() >= sizeof(request->path) / sizeof(char16_t)) return CHAIN_FAIL(RC_BAD_PATH);
    std::memcpy(request->path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    request->hostValue = request->fileNumber + 1000;
    request->sizeLimit = 0;
    request->mediaId = kNoMedia;
    return RC_OK;
}

Result CBenchChain::AddFull(const CBenchVolume& volume) {
    if (!m_files.empty()) return CHAIN_FAIL(RC_INVALID_ARG);
    std::vector<uint32_t> every(volume.BlockCount());
    for (uint32_t b = 0; b < every.size(); ++b) every[b] = b;
    return AddVersion(volume, every, 0);
}

Result CBenchChain::AddIncremental(const CBenchVolume& volume, uint32_t permille, uint64_t seed) {
    if (m_files.empty()) return CHAIN_FAIL(RC_NO_FULL_BACKUP);
    // Setting the lowest bit keeps the mark odd, so it is never 0. With an even block count it is
    // also no multiple of that count, so the bytes borrowed in AddVersion come from a different
    // block.
    return AddVersion(volume, ChangedBlocks(volume.BlockCount(), permille, seed), seed | 1);
}

// Each step runs only while r is still a success, so the first error skips the remaining work but
// still reaches the cleanup at the end.
Result CBenchChain::AddVersion(const CBenchVolume& volume, const std::vector<uint32_t>& blocks, uint64_t mark) {
    const bool full = m_files.empty();
    ComPtr<CVoImgMaker> maker(new (std::nothrow) CVoImgMaker());
    if (!maker) return CHAIN_FAIL(RC_NO_MEMORY);
    m_pending.clear();
    Result r = maker->SetCallback(&CBenchChain::HostCallback, reinterpret_cast<uintptr_t>(this));
    if (Succeeded(r)) {
        r = full ? maker->CreateImage(kCompression, nullptr, 0, 0)
                 : maker->CreateNextImage(plat::Utf8ToUtf16(m_files.back()).c_str(), nullptr, 0);
    }
    VoVersionIdentity identity{};
    identity.year = 2026;
    identity.month = 3;
    // Derived from the version number and not from the clock, so repeated runs stamp the same
    // times: version 30 gets day 1 + 30 % 28 = 3 and minute 30.
    identity.day = static_cast<uint8_t>(1 + m_files.size() % 28);
    identity.hour = 10;
    identity.minute = static_cast<uint8_t>(m_files.size() % 60);
    identity.backupType = full ? 0 : kBackupIncremental;
    if (Succeeded(r)) r = maker->SetImgTime(&identity);
    uint32_t written = 0;
    if (Succeeded(r) && full) {
        // The set's identifier, then its name in 80 UTF-16 units.
        uint8_t imageSet[176] = {};
        for (uint32_t i = 0; i < 16; ++i) imageSet[i] = static_cast<uint8_t>(0xE0 + i);
        const std::u16string name = plat::Utf8ToUtf16(m_name);
        // At most 79 of the 80 units are filled, so the zeroed buffer keeps a terminator: 16 + 80
        // * 2 = 176.
        std::memcpy(imageSet + 16, name.data(), std::min<size_t>(name.size(), 79) * sizeof(char16_t));
        r = maker->SetImgItem(kItemImageSet, imageSet, sizeof(imageSet), &written);
    }
    const uint32_t backupType = kBackupIncremental;
    // The version just before this one: with 2 files present the base is 1. For a full backup the
    // subtraction wraps, but the value is then not used.
    const uint32_t baseFile = static_cast<uint32_t>(m_files.size()) - 1;
    if (Succeeded(r) && !full) r = maker->SetImgItem(kItemBackupType, &backupType, sizeof(backupType), &written);
    if (Succeeded(r) && !full) r = maker->SetImgItem(kItemBaseVersion, &baseFile, sizeof(baseFile), &written);

    ComPtr<CVoImgUser> base;
    if (Succeeded(r) && !full) {
        base.Reset(new (std::nothrow) CVoImgUser());
        if (!base) r = CHAIN_FAIL(RC_NO_MEMORY);
        for (size_t i = 0; i < m_files.size() && Succeeded(r); ++i)
            r = base->AddImageFile(plat::Utf8ToUtf16(m_files[i]).c_str());
        if (Succeeded(r)) r = base->Open(nullptr, 0);
    }
    uint32_t index = 0;
    IVOCommon* object = nullptr;
    if (Succeeded(r)) r = maker->AddVolume(&index);
    if (Succeeded(r)) r = maker->GetVolCreator(index, kVolKindNor, &object);
    ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
    uint8_t info[kVolumeInfoSize];
    std::memset(info, 0x42, sizeof(info));
    if (Succeeded(r)) r = creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written);
    if (Succeeded(r) && full) {
        VoBlockZoneInfo zone = volume.ZoneInfo();
        // lastSector is inclusive, so the count is scaled and not the index: 7999 with a spread of
        // 4 becomes 8000 * 4 - 1 = 31999.
        zone.lastSector = (zone.lastSector + 1) * m_spread - 1;
        uint32_t zoneIndex = 0;
        r = creator->AddBlockZone(&zone, &zoneIndex);
    } else if (Succeeded(r)) {
        IVoVolNorAccessor* source = nullptr;
        r = base->GetVolAccessor(0, kVolKindNor, &source);
        ComPtr<IVoVolNorAccessor> held(source);
        if (Succeeded(r)) r = creator->InheritBlockZones(source);
    }
    std::vector<uint8_t> changed(CBenchVolume::kBlockSize);
    for (size_t i = 0; i < blocks.size() && Succeeded(r); ++i) {
        const uint32_t b = blocks[i];
        const uint8_t* data = volume.Block(b);
        uint32_t crc = volume.BlockCrc(b);
        if (!full) {
            // Another block's bytes, marked: content of the same kind, new to the set.
            std::memcpy(changed.data(), volume.Block(static_cast<uint32_t>((b + mark) % volume.BlockCount())),
                        changed.size());
            std::memcpy(changed.data(), &mark, sizeof(mark));
            std::memcpy(changed.data() + sizeof(mark), &b, sizeof(b));
            data = changed.data();
            crc = VoCrc32(data, changed.size());
        }
        // Block 10 with a spread of 4 is stored at 40. The product is 32 bits wide, so the block
        // count times the spread must fit in that.
        r = creator->WriteBlock(0, b * m_spread, crc, data, CBenchVolume::kBlockSize, volume.Header(),
                                CBenchVolume::kHeaderSize);
    }
    if (Succeeded(r)) r = creator->Finish();
    creator.Reset();
    base.Reset();
    // Runs even after an error, once the creator and base are released; an earlier error takes
    // precedence over its result.
    const Result finished = maker->Finish();
    if (Succeeded(r)) r = finished;
    // If the maker never asked for a file there is no name to record, so the version counts as
    // failed.
    if (Succeeded(r) && m_pending.empty()) r = CHAIN_FAIL(RC_BAD_DATA);
    if (Succeeded(r)) m_files.push_back(m_pending);
    m_pending.clear();
    return r;
}

}  // namespace imgmerge::bench
