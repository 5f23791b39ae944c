// Real image sets for merge tests: chains made through the image maker, the
// image service loaded from the built component as the library loads it, and
// what every version of a set restores to, read through the library's reader.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/image/VoImgUser.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge::test {

// The image service as the library would load it.
inline ISteward* NewBuiltSteward() {
    static VOCreateObjectFn s_create = [] {
        void* module = dlopen(IMGMERGE_BUILD_DIR "/lib/libSteward.so", RTLD_NOW | RTLD_LOCAL);
        return module ? reinterpret_cast<VOCreateObjectFn>(dlsym(module, "VOCreateObject")) : nullptr;
    }();
    IVoCreator* factory = nullptr;
    if (!s_create || Failed(s_create(kInterfaceVersion, kTypeIdSteward, &factory)) || !factory) return nullptr;
    auto* steward = static_cast<ISteward*>(factory->CreateInstance());
    factory->Release();
    return steward;
}

// The parts a build of the library has, with the built image service; restores the table at the end.
class ScopedBuiltParts {
public:
    explicit ScopedBuiltParts(ImgMergePartsTable table = CImgMergeParts::Defaults()) {
        table.createSteward = &NewBuiltSteward;
        m_previous = CImgMergeParts::Replace(table);
    }
    ~ScopedBuiltParts() { CImgMergeParts::Replace(m_previous); }
    ScopedBuiltParts(const ScopedBuiltParts&) = delete;
    ScopedBuiltParts& operator=(const ScopedBuiltParts&) = delete;

private:
    ImgMergePartsTable m_previous;
};

// What one version shows: its backup kind and every volume's sectors.
struct VersionImage {
    uint32_t backupType = 0;
    std::vector<std::vector<uint8_t>> volumes;
    bool operator==(const VersionImage&) const = default;
};

// A volume's extent: first sector, sector count, sector size.
struct VolumeExtent {
    uint64_t first = 0;
    uint32_t count = 0;
    uint32_t sectorSize = 512;
};

inline std::vector<VolumeExtent> ExtentsOf(const CImageChainBuilder& chain) {
    std::vector<VolumeExtent> extents;
    const std::vector<ImageVolume>& layout = chain.Content(0);
    for (uint32_t v = 0; v < layout.size(); ++v) {
        uint64_t first = 0, last = 0;
        chain.SectorRange(v, &first, &last);
        extents.push_back({first, static_cast<uint32_t>(last - first + 1), layout[v].zones.at(0).info.sectorSize});
    }
    return extents;
}

inline std::vector<std::string> ImageFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".kzi") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every name in the folder (folders with a trailing slash) with its bytes.
inline std::map<std::string, std::string> FolderBytes(const std::string& folder) {
    std::map<std::string, std::string> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_directory()) state[name + "/"] = "";
        else state[name] = ReadWholeFile(entry.path().string());
    }
    return state;
}

inline Result NoCheckProgress(uint64_t, uint64_t) { return RC_OK; }

// What every version of the set in `folder` restores to; false when the set cannot be read.
inline bool RestoreEveryVersion(const std::string& folder, const std::u16string& password,
                                const std::vector<VolumeExtent>& extents, std::vector<VersionImage>* out,
                                bool check = false) {
    out->clear();
    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (const std::string& file : ImageFilesIn(folder)) {
        if (Failed(user->AddImageFile(plat::Utf8ToUtf16(file).c_str()))) return false;
    }
    const uint32_t passwordBytes = static_cast<uint32_t>(password.size() * sizeof(char16_t));
    if (Failed(user->Open(password.empty() ? nullptr : password.c_str(), passwordBytes))) return false;
    uint32_t count = 0;
    (void)user->GetVersionRecords(nullptr, 0, &count);
    std::vector<VoVersionRecord> records(count);
    if (count == 0 || Failed(user->GetVersionRecords(records.data(), count, &count))) return false;
    for (const VoVersionRecord& record : records) {
        if (Failed(user->SelectLastFile(record.lastFileNumber))) return false;
        if (check && Failed(user->CheckImage(&NoCheckProgress))) return false;
        VersionImage image;
        image.backupType = record.identity.backupType;
        uint32_t volumes = 0;
        if (Failed(user->GetVolumeCount(&volumes)) || volumes != extents.size()) return false;
        for (uint32_t v = 0; v < volumes; ++v) {
            ComPtr<IVoVolNorAccessor> accessor;
            if (Failed(user->GetVolAccessor(v, kVolKindNor, accessor.Out()))) return false;
            std::vector<uint8_t> bytes(uint64_t{extents[v].count} * extents[v].sectorSize);
            uint32_t found = 0;
            if (Failed(accessor->ReadSectors(extents[v].first, bytes.data(), extents[v].count, &found))) return false;
            image.volumes.push_back(std::move(bytes));
        }
        out->push_back(std::move(image));
    }
    return Succeeded(user->Close());
}

// A chain of the given backup kinds: every version writes a few units of
// every zone of every volume (version 0 a third of them), but for a zone of
// every second volume that no version writes to.
struct ChainPlan {
    std::vector<uint32_t> kinds;  // kBackupFull, kBackupIncremental, kBackupDifferential
    uint32_t compression = 0;
    std::u16string password;
    uint64_t fileSizeLimit = 0;
    uint32_t volumes = 1;
};

inline Result BuildChain(CImageChainBuilder& chain, const ChainPlan& plan) {
    const ImageZone a = ImageZone::Plain(16 * 1024, 4096, 512);
    const ImageZone b = ImageZone::Plain(8 * 1024, 1024, 256, 512, 1024);
    const ImageZone c = ImageZone::Plain(16 * 1024, 4096, 64, 4096);
    const ImageZone untouched = ImageZone::Plain(16 * 1024, 4096, 64, 4096, 64);
    Result r = RC_OK;
    for (uint32_t version = 0; version < plan.kinds.size() && Succeeded(r); ++version) {
        std::vector<ImageVolume> volumes(plan.volumes);
        for (uint32_t v = 0; v < plan.volumes; ++v) {
            std::vector<ImageZone> zones =
                v % 2 == 0 ? std::vector<ImageZone>{a, b} : std::vector<ImageZone>{c, untouched};
            for (ImageZone& zone : zones) {
                if (zone.info.firstSector == untouched.info.firstSector && v % 2 == 1) continue;
                const uint64_t units =
                    (zone.info.lastSector - zone.info.firstSector + 1) * zone.info.sectorSize / zone.info.unitSize;
                const uint8_t seed = static_cast<uint8_t>(version * 37 + v * 11 + zone.info.unitSize / 512);
                if (version == 0) {
                    for (uint64_t u = 0; u < units; u += 3) zone.SetUnit(u, static_cast<uint8_t>(seed + u));
                } else {
                    for (uint64_t k = 0; k < 5; ++k)
                        zone.SetUnit((version * 7 + k * 5 + v) % units, static_cast<uint8_t>(seed + k));
                }
            }
            volumes[v].zones = zones;
        }
        r = chain.AddVersion(plan.kinds[version], volumes);
    }
    return r;
}

}  // namespace imgmerge::test
