// An image set as the commands see it: its files (found by the set scan),
// its versions (the version records of the newest version's last file) and,
// once opened with the password, the image user over all its files that
// shows one version at a time with its volumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/image/ImageSetScan.h"
#include "frame/InterfaceImpl.h"
#include "frame/Trace.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/codec/VoBlockDecoder.h"
#include "imagelib/image/VoChainCheck.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/image/VoImgUser.h"

namespace imgmerge::host {

// Backup kinds as the commands name them.
enum class BackupKind : uint32_t { Full = 0, Incremental = 1, Differential = 2 };
const char* BackupKindName(BackupKind kind);
// "a full", "an incremental", "a differential".
std::string BackupKindWithArticle(BackupKind kind);
BackupKind KindOfBackupType(uint32_t backupType);  // 0x4000 / 0x8000 / else full

class CImageSetView {
public:
    CImageSetView() = default;
    ~CImageSetView();
    CImageSetView(const CImageSetView&) = delete;
    CImageSetView& operator=(const CImageSetView&) = delete;

    // Finds the set's files and reads its versions; no password needed.
    Result Open(const std::string& setPath);
    const CImageSetScan& Scan() const { return m_scan; }
    const std::vector<VoVersionRecord>& Versions() const { return m_versions; }
    // The newest version's last file.
    const ImageSetFile& NewestLastFile() const { return *m_scan.NewestLastFile(); }
    // A file of the set by its number, nullptr when the scan did not find it.
    const ImageSetFile* FileByNumber(uint32_t fileNumber) const;
    // The path of a version's last file (through which the version is
    // read), with " (missing)" when the folder lacks it.
    std::string LastFileText(uint32_t version) const;
    // File numbers the versions name that the scan did not find (at most
    // kMaxListedMissingFiles of them, lowest first).
    static constexpr size_t kMaxListedMissingFiles = 4096;
    std::vector<uint32_t> MissingFiles() const;

    // The chain the files form, checked when the set was opened: a field that
    // disagrees with the rest of the chain is damage (Chain().Damages()).
    const CVoChainCheck& Chain() const { return m_chain; }
    bool ChainDamaged() const { return !m_chain.Damages().empty(); }
    // One sentence per damaged field, naming its file and the field.
    std::vector<std::string> ChainDamageTexts() const;
    // Why a merge or prune of such a set changes nothing.
    static constexpr const char* kChainMergeRefusal =
        "the set's files disagree about its versions, and a merge would rewrite them from the wrong ones (run "
        "imgmerge verify); nothing was changed";

    // Head items of the newest last file.
    bool IsProtected() const { return m_protected; }
    bool HasCompression() const { return m_compressionMethod >= 0; }
    int32_t CompressionMethod() const { return m_compressionMethod; }  // 0 zlib, 1 FastLZ, 2 LZ4, -1 none
    uint64_t MaxFileSize() const { return m_maxFileSize; }             // item 0x200003, 0 when absent
    uint64_t FileSizeLimit() const { return m_fileSizeLimit; }         // size limit of its file request, 0 none

    // Data bytes a version added to the set's data stream.
    uint64_t VersionDataSize(uint32_t version) const;
    BackupKind VersionKind(uint32_t version) const;
    // The newest full backup at or before `version`.
    uint32_t LastFullAtOrBefore(uint32_t version) const;

    // Opens the image user over every file of the set.  With `checkCrc` a file
    // callback is set: every block read is checked against its CRC, and a
    // mismatch names its file (CrcReports()).  The user opens showing
    // `version`, read through that version's own last file, so that damage in
    // a later version's files does not keep it from being read.
    Result OpenData(const std::u16string& password, bool checkCrc, uint32_t version);
    void CloseData();
    // Shows a version (its last file becomes the current file).
    Result ShowVersion(uint32_t version);
    CVoImgUser* User() const { return m_user.Get(); }
    // Readies `decoder` for the blocks of the version shown, as the image user
    // decodes them: its compression item and the set's password.
    Result InitBlockDecoder(const std::u16string& password, CVoBlockDecoder* decoder) const;
    Result VolumeCount(uint32_t* count);
    Result VolumeAccessor(uint32_t volume, ComPtr<IVoVolNorAccessor>* accessor);
    // The block zones of a volume (loads its zone list); a volume without
    // zones gives 0x00C.
    static Result VolumeZones(IVoVolNorAccessor* accessor, std::vector<VoBlockZoneInfo>* zones);
    // The same infos from the zone records alone, without reading a data
    // index: for callers that only show a volume's shape.
    static Result VolumeGeometry(IVoVolNorAccessor* accessor, std::vector<VoBlockZoneInfo>* zones);
    // Bytes the data indexes of every volume of the version shown hold once
    // loaded, from the zone records alone (no index is read).
    Result IndexBytes(uint64_t* bytes);
    // For every zone of every volume of the version shown:
    // visit(volume, accessor, zone, info, table) -> Result, the first failure
    // ending the walk; a volume whose zone list cannot be read calls
    // zonesFailed(volume, result) instead, and the walk goes on.
    template <typename Visit, typename ZonesFailed>
    Result ForEachZoneTable(Visit&& visit, ZonesFailed&& zonesFailed);
    // visit(volume, accessor) -> Result for every volume of the version
    // shown, the first failure ending the walk.
    template <typename Visit>
    Result ForEachVolume(Visit&& visit);
    // Files named by CRC reports since the data was opened.
    const std::vector<std::u16string>& CrcReports() const { return m_crcReports; }
    // Numbers of the files a read asked for that the folder lacks (with a file callback).
    const std::vector<uint32_t>& MissingReports() const { return m_missingReports; }
    // Stream position -> the file of the set that holds it (nullptr when none).
    const ImageSetFile* FileAtPosition(uint64_t position) const;

private:
    static Result FileEvent(uintptr_t context, uint32_t kind, void* data);
    Result ReadNewestItems();
    Result CheckVersionFileNumbers() const;
    Result CheckChain();

    CImageSetScan m_scan;
    CVoChainCheck m_chain;
    std::vector<VoVersionRecord> m_versions;
    bool m_protected = false;
    int32_t m_compressionMethod = -1;
    uint64_t m_maxFileSize = 0;
    uint64_t m_fileSizeLimit = 0;
    ComPtr<CVoImgUser> m_user;
    std::vector<std::u16string> m_crcReports;
    std::vector<uint32_t> m_missingReports;
};

template <typename Visit>
Result CImageSetView::ForEachVolume(Visit&& visit) {
    Result nRet = RC_OK;
    do {
        uint32_t volumes = 0;
        VO_CHECK(nRet, VolumeCount(&volumes));
        for (uint32_t v = 0; v < volumes && Succeeded(nRet); ++v) {
            ComPtr<IVoVolNorAccessor> accessor;
            VO_CHECK(nRet, VolumeAccessor(v, &accessor));
            nRet = visit(v, accessor.Get());
        }
    } while (false);
    return nRet;
}

template <typename Visit, typename ZonesFailed>
Result CImageSetView::ForEachZoneTable(Visit&& visit, ZonesFailed&& zonesFailed) {
    return ForEachVolume([&](uint32_t v, IVoVolNorAccessor* accessor) -> Result {
        Result nRet = RC_OK;
        do {
            std::vector<VoBlockZoneInfo> zones;
            if (const Result zonesRet = VolumeZones(accessor, &zones); Failed(zonesRet)) {
                zonesFailed(v, zonesRet);
                break;
            }
            auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor);
            if (!source) VO_FAIL(nRet, RC_NO_OBJECT);
            for (uint32_t z = 0; z < zones.size() && Succeeded(nRet); ++z) {
                VoBlockZoneInfo info{};
                const CDataIndexTable* table = nullptr;
                VO_CHECK(nRet, source->GetZoneTable(z, &info, &table));
                nRet = visit(v, accessor, z, info, *table);
            }
        } while (false);
        return nRet;
    });
}

}  // namespace imgmerge::host
