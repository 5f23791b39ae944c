// Opens a damaged image set with the image user and reads everything it
// shows: zones, walks, blocks decoded and as stored, every sector, the
// version before, the block check and the image-set information.  The
// input edits one of the sets of support/ImgUserFuzzSet.h (layout there);
// the files are written to a folder of this process and opened from there.
// Without edits every read must give back exactly what the set holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/VoDiskImgInfo.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/LittleEndian.h"
#include "imagelib/VoImgUser.h"
#include "imagelib/VoVolNorAccessor.h"
#include "platform/Platform.h"
#include "support/ImgUserFuzzSet.h"
#include "support/TailPatch.h"

using namespace imgmerge;
using imgmerge::fuzz::FuzzSet;

namespace {

// Each input rewrites the work folder with one set and its edits, opens the files by list or by
// callback, reads version 1 and, on request, version 0. The intact flag runs through all the
// readers: when it is set, failures abort and sectors are compared with the chain that made the
// set. With edits, refusals are accepted and the run looks for crashes instead. The limits here
// bound the work and memory that a damaged field can ask for.
constexpr uint32_t kMaxSectorsRead = 2048;
constexpr uint32_t kSectorRun = 61;
constexpr uint32_t kMaxSectorSize = 64 * 1024;
constexpr uint32_t kMaxBlockBytes = 1 << 20;
constexpr uint32_t kMaxWalk = 512;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "imguser_fuzz: %s\n", what);
    std::abort();
}

const std::string& WorkFolder() {
    // Made on the first call and kept for later inputs, which overwrite the same numbered files.
    static const test::TempFolder folder;
    return folder.Path();
}

std::string WorkPath(uint32_t fileNumber) { return WorkFolder() + "/f" + std::to_string(fileNumber) + ".kzi"; }

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure, as there is no second attempt.
    const bool ok = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close stands first in the expression, so the descriptor is closed after a failed write too.
    return ::close(fd) == 0 && ok;
}

// The files of a set after the input's edits; a dropped file has no value.
std::vector<std::optional<std::vector<uint8_t>>> EditedFiles(const FuzzSet& set, const uint8_t* data, size_t size,
                                                            bool* edited) {
    // Works on copies, so the shared set stays as it was for the next input.
    std::vector<std::optional<std::vector<uint8_t>>> files(set.files.begin(), set.files.end());
    *edited = false;
    size_t at = 1;
    // Byte 0 holds the flags; after it come edits with a five-byte head: file, operation, offset
    // low, offset high, length. A shorter rest is ignored. An edit that changes nothing still
    // marks the set as edited.
    while (at + 5 <= size) {
        const uint32_t file = data[at] % files.size();
        const uint8_t op = data[at + 1];
        const uint32_t offset = data[at + 2] | (uint32_t{data[at + 3]} << 8);
        const uint8_t length = data[at + 4];
        at += 5;
        *edited = true;
        auto& bytes = files[file];
        // An overwrite aimed at a dropped file does not skip its payload, so those bytes are read
        // as the next edit.
        if (!bytes) continue;
        const size_t fileSize = bytes->size();
        // The remainder keeps the position inside the file: offset 1000 in 300 bytes gives 100, or
        // 199 when counted from the end. An empty file gives 0.
        size_t position = fileSize ? offset % fileSize : 0;
        if ((op & fuzz::kOpFromEnd) && fileSize) position = fileSize - 1 - position;
        switch (op & 3) {
        case fuzz::kOpOverwrite: {
            const size_t count = std::min<size_t>(length, size - at);
            // Stops at the end of the file, so an overwrite never grows it; the input still
            // advances by the whole count.
            for (size_t i = 0; i < count && position + i < fileSize; ++i) (*bytes)[position + i] = data[at + i];
            at += count;
            break;
        }
        case fuzz::kOpCut:
            bytes->resize(position);
            break;
        case fuzz::kOpDrop:
            bytes.reset();
            break;
        default:
            // XOR with 0 would leave the byte as it was, so a zero length flips all its bits
            // instead.
            if (fileSize) (*bytes)[position] ^= length ? length : 0xFF;
            break;
        }
        // Comes after the edit so that the checksums match the damaged bytes and the damage can
        // get past checksum tests to the code behind them.
        if ((op & fuzz::kOpFixCrcs) && bytes) test::RecomputeImageCrcs(*bytes);
    }
    return files;
}

// Supplies the work folder's files by number to a user that asks for them.
struct Host {
    // Borrowed from the caller, whose vector must outlive the calls.
    const std::vector<std::optional<std::vector<uint8_t>>>* files = nullptr;
    static Result Call(uintptr_t context, uint32_t kind, void* block) {
        const auto* host = reinterpret_cast<const Host*>(context);
        if (kind != kImgCallbackSupplyFile) return MakeResult(__LINE__, MODULE_MERGE, RC_EVENT_NOT_HANDLED);
        // The request block carries the file number at byte 4, little-endian, and takes the path
        // at byte 8 as UTF-16 with its terminator. A damaged set may ask for any number, hence the
        // range check before indexing.
        const uint32_t number = LoadLe32(static_cast<const uint8_t*>(block) + 4);
        if (number >= host->files->size() || !(*host->files)[number])
            return MakeResult(__LINE__, MODULE_MERGE, RC_FILE_NOT_FOUND);
        const std::u16string path = plat::Utf8ToUtf16(WorkPath(number));
        std::memcpy(static_cast<uint8_t*>(block) + 8, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        return RC_OK;
    }
};

void ReadVolume(CVoImgUser* user, const test::CImageChainBuilder& chain, uint32_t version, uint32_t volume,
                bool intact) {
    IVoVolNorAccessor* made = nullptr;
    const Result got = user->GetVolAccessor(volume, kVolKindNor, &made);
    Require(!intact || Succeeded(got), "an accessor of an intact set");
    if (Failed(got)) return;
    ComPtr<IVoVolNorAccessor> accessor(made);
    auto* plain = static_cast<CVoVolNorAccessor*>(accessor.Get());
    uint32_t zoneCount = 0;
    accessor->GetBlockZones(nullptr, 0, &zoneCount);
    std::vector<VoBlockZoneInfo> zones(std::min<uint32_t>(zoneCount, 64));
    // A count above 64 is refused before the second call, so the vector has exactly zoneCount
    // entries whenever that call is made.
    if (zoneCount == 0 || zoneCount > 64 || Failed(accessor->GetBlockZones(zones.data(), zoneCount, &zoneCount))) {
        Require(!intact, "the zones of an intact set");
        return;
    }
    // Reused from input to input: a fresh megabyte each time costs more than the reads.
    static std::vector<uint8_t> data, header, stored(kMaxBlockBytes);
    for (uint32_t z = 0; z < zones.size(); ++z) {
        const VoBlockZoneInfo& zone = zones[z];
        uint32_t block = 0, steps = 0;
        // Even zones are walked by block and odd ones by descending position, so a set with two
        // zones uses both orders.
        Result walk = accessor->GetFirstBlock(z, (z & 1) ? kWalkByPositionDesc : kWalkByBlock, &block);
        // The step limit ends a walk that damaged links have turned into a loop.
        while (Succeeded(walk) && steps++ < kMaxWalk) {
            uint32_t crc = 0, length = 0, plainSize = 0, storedSize = 0;
            const Result stat = accessor->GetBlockInfo(z, block, &crc, &length);
            // The sizes come from the file and may be damaged, so they are capped before they size
            // the buffers. The stored read below goes ahead regardless, into a buffer of fixed
            // size.
            if (Succeeded(stat) && zone.blockSize <= kMaxBlockBytes && zone.headerSize <= kMaxBlockBytes) {
                data.resize(zone.blockSize);
                header.resize(zone.headerSize);
                uint32_t dataLength = 0, headerLength = 0;
                const Result read = accessor->ReadBlock(z, block, data.data(), zone.blockSize, header.data(),
                                                        zone.headerSize, &dataLength, &headerLength);
                Require(!intact || Succeeded(read), "a block of an intact set");
            }
            const Result raw = plain->ReadStoredBlock(z, block, stored.data(), kMaxBlockBytes, &crc, &plainSize,
                                                      &storedSize);
            Require(!intact || Succeeded(raw), "a stored block of an intact set");
            walk = accessor->GetNextBlock(z, block, &block);
        }
        if (zone.sectorSize > kMaxSectorSize) continue;
        // The last sector is inclusive. For a zone from 0 to 10000 the limit is 2048, and runs
        // start at 0, 61 and so on up to 2013.
        const uint64_t last = std::min<uint64_t>(zone.lastSector, zone.firstSector + kMaxSectorsRead);
        std::vector<uint8_t> sectors(uint64_t{kSectorRun} * zone.sectorSize);
        for (uint64_t sector = zone.firstSector; sector <= last; sector += kSectorRun) {
            uint32_t found = 0;
            const Result read = accessor->ReadSectors(sector, sectors.data(), kSectorRun, &found);
            if (!intact) continue;
            Require(Succeeded(read), "the sectors of an intact set");
            // The final run may reach past the zone's last sector; the expected bytes are made for
            // the same 61 sectors, so whole buffers can be compared.
            Require(sectors == chain.ExpectedSectors(version, volume, sector, kSectorRun),
                    "the sectors read differ from the set's");
        }
    }
}

// The version number only picks the expected contents; the caller must already have the user
// showing that version.
void ReadVersion(CVoImgUser* user, const test::CImageChainBuilder& chain, uint32_t version, bool intact) {
    uint32_t volumes = 0;
    if (Failed(user->GetVolumeCount(&volumes))) {
        Require(!intact, "the volumes of an intact set");
        return;
    }
    Require(!intact || volumes == 2, "the volume count of an intact set");
    // A damaged volume count could be huge, so at most eight are read.
    for (uint32_t v = 0; v < std::min<uint32_t>(volumes, 8); ++v) ReadVolume(user, chain, version, v, intact);
}

void ReadImageInfo(const test::CImageChainBuilder& chain, uint32_t lastFile, bool intact) {
    ComPtr<IDiskImgInfo> info(CreateVoDiskImgInfo());
    if (!info || Failed(info->Open(plat::Utf8ToUtf16(WorkPath(lastFile)).c_str()))) {
        Require(!intact, "the information of an intact set");
        return;
    }
    const std::u16string& password = chain.Options().password;
    // The length is in bytes without the terminator, so four characters give 8. An empty password
    // is passed as null.
    const Result unlocked = info->SetPassword(password.empty() ? nullptr : password.c_str(),
                                              static_cast<uint32_t>(password.size() * sizeof(char16_t)));
    uint8_t block[260];
    const Result described = info->GetImgInfo(block);
    uint8_t records[8 * 32];
    const Result listed = info->GetVersionList(records, 8);
    // Checked together at the end, so the later calls also run after a refused password.
    Require(!intact || (Succeeded(unlocked) && Succeeded(described) && Succeeded(listed)),
            "the information of an intact set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<FuzzSet>& sets = fuzz::FuzzSets();
    Require(!sets.empty(), "the sets to damage could not be made");
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const FuzzSet& set = sets[flags % fuzz::kFuzzSetCount];
    const test::CImageChainBuilder& chain = *set.chain;
    bool edited = false;
    const auto files = EditedFiles(set, data, size, &edited);
    const bool intact = !edited;
    // Files of the previous input are still in the folder, so a dropped file has to be removed or
    // its old contents could be opened.
    for (uint32_t n = 0; n < files.size(); ++n) {
        if (files[n]) {
            Require(WriteBytes(WorkPath(n), *files[n]), "writing a work file");
        } else {
            ::unlink(WorkPath(n).c_str());
        }
    }

    ComPtr<CVoImgUser> user(new CVoImgUser());
    Host host{&files};
    const uint32_t lastFile = static_cast<uint32_t>(files.size()) - 1;
    // On request, just the last file is added and the callback supplies others by number;
    // otherwise every remaining file is added up front and no callback is set.
    if (flags & fuzz::kFuzzOnRequest) {
        user->SetFileCallback(&Host::Call, reinterpret_cast<uintptr_t>(&host));
        if (files[lastFile]) user->AddImageFile(plat::Utf8ToUtf16(WorkPath(lastFile)).c_str());
    } else {
        for (uint32_t n = 0; n < files.size(); ++n)
            if (files[n]) user->AddImageFile(plat::Utf8ToUtf16(WorkPath(n)).c_str());
    }
    const std::u16string& password = chain.Options().password;
    const Result opened = user->Open(password.empty() ? nullptr : password.c_str(),
                                     static_cast<uint32_t>(password.size() * sizeof(char16_t)));
    Require(!intact || Succeeded(opened), "opening an intact set");
    if (Succeeded(opened)) {
        // No version is selected first: the set opens on version 1, and version 0 needs the
        // SelectLastFile call below.
        ReadVersion(user.Get(), chain, 1, intact);
        if (flags & fuzz::kFuzzCheckImage) Require(!intact || Succeeded(user->CheckImage(nullptr)), "checking an intact set");
        if (flags & fuzz::kFuzzShowVersion0) {
            const Result shown = user->SelectLastFile(chain.LastFileOfVersion(0));
            Require(!intact || Succeeded(shown), "showing version 0 of an intact set");
            if (Succeeded(shown)) ReadVersion(user.Get(), chain, 0, intact);
        }
        user->Close();
    }
    // Runs even when opening failed, since it opens the last file by itself.
    if (flags & fuzz::kFuzzImageInfo) ReadImageInfo(chain, lastFile, intact);
    return 0;
}
