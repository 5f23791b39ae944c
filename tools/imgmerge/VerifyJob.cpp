#include "tools/imgmerge/VerifyJob.h"

#include <atomic>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/VoCrc32.h"
#include "imagelib/VoVolDataFormat.h"
#include "platform/Platform.h"
#include "tools/imgmerge/ExitStatus.h"
#include "tools/imgmerge/InterruptFlag.h"
#include "tools/imgmerge/ListJob.h"
#include "tools/imgmerge/VolumeIdentity.h"

namespace imgmerge::host {

namespace {

// CheckImage's progress function has no context: the line of the check that
// runs (one at a time) is kept here.
std::atomic<CProgressLine*> g_checkLine{nullptr};

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

}  // namespace

Result CVerifyJob::CheckProgress(uint64_t done, uint64_t total) {
    if (CProgressLine* line = g_checkLine.load(std::memory_order_relaxed)) {
        line->SetTotal(total);
        line->Update(done);
    }
    return CInterruptFlag::Check(__LINE__);
}

void CVerifyJob::CheckFiles(CImageSetView& view) {
    for (const ImageSetRejectedFile& r : view.Scan().Rejected()) {
        const std::string path = Utf8(r.path);
        switch (r.reason) {
        case ImageSetRejectedFile::kUnreadable:
            if (!r.namedLikeSet) {
                m_report.Note("note: " + path + " is not a readable image file (not counted as part of the set)");
                break;
            }
            m_problems.push_back("the file " + path + " cannot be read: " + CHostReport::CodeText(r.result));
            m_damagedFiles.push_back({{"path", path}, {"problem", "unreadable"}});
            break;
        case ImageSetRejectedFile::kDuplicate:
            m_report.Warning("the file " + path + " repeats image file number " + std::to_string(r.fileNumber) +
                             " (another file of the set has it); it is not used");
            break;
        case ImageSetRejectedFile::kUnfinished:
            m_report.Warning("the file " + path + " belongs to no complete version (a backup that never finished "
                             "left it, or its version's last file is lost); no version reads it");
            break;
        }
    }
    for (uint32_t n : view.MissingFiles()) {
        uint32_t owner = 0;
        for (uint32_t v = 0; v < view.Versions().size(); ++v)
            if (n >= view.Versions()[v].firstFileNumber && n <= view.Versions()[v].lastFileNumber) owner = v;
        m_problems.push_back("image file number " + std::to_string(n) + " (of version " + std::to_string(owner) +
                             ") is missing: " +
                             Utf8(CImageSetScan::ImageFilePath(view.Scan().Folder(), view.Scan().Name(), n)));
        m_damagedFiles.push_back({{"file", n}, {"version", owner}, {"problem", "missing"}});
    }
}

Result CVerifyJob::FindDamagedBlocks(CImageSetView& view, std::vector<DamagedBlock>* damaged, uint64_t* count) {
    Result nRet = RC_OK;
    do {
        uint32_t volumes = 0;
        VO_CHECK(nRet, view.VolumeCount(&volumes));
        std::vector<uint8_t> data, header;
        for (uint32_t v = 0; v < volumes && Succeeded(nRet); ++v) {
            ComPtr<IVoVolNorAccessor> accessor;
            VO_CHECK(nRet, view.VolumeAccessor(v, &accessor));
            std::vector<VoBlockZoneInfo> zones;
            const Result zonesRet = CImageSetView::VolumeZones(accessor.Get(), &zones);
            if (Failed(zonesRet)) {
                ++*count;
                damaged->push_back({v, 0, 0, "", zonesRet});
                continue;
            }
            auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor.Get());
            if (!source) VO_FAIL(nRet, RC_NO_OBJECT);
            for (uint32_t z = 0; z < zones.size() && Succeeded(nRet); ++z) {
                VoBlockZoneInfo info{};
                const CDataIndexTable* table = nullptr;
                VO_CHECK(nRet, source->GetZoneTable(z, &info, &table));
                // Copied: reading a block may re-sort the table it comes from.
                std::vector<VoDataIndexRecord> records(table->Records(), table->Records() + table->Count());
                for (const VoDataIndexRecord& r : records) {
                    VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
                    const ImageSetFile* file = view.FileAtPosition(r.position);
                    const std::string path = file ? Utf8(file->path) : std::string();
                    const uint32_t dataSize = r.plainSize > info.headerSize ? r.plainSize - info.headerSize : 0;
                    // Sizes read from the set: a block larger than its zone's
                    // blocks is damage, and so is one we cannot hold.
                    Result read = RC_OK;
                    if (dataSize > info.blockSize) read = MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
                    try {
                        if (Succeeded(read)) {
                            data.resize(uint64_t{dataSize + info.unitSize - 1} / info.unitSize * info.unitSize +
                                        info.unitSize);
                            header.resize(info.headerSize);
                        }
                    } catch (const std::bad_alloc&) {
                        read = MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
                    }
                    uint32_t gotData = 0, gotHeader = 0;
                    if (Succeeded(read)) read = accessor->ReadBlock(z, r.blockNumber, data.data(),
                                                      static_cast<uint32_t>(data.size()) / info.unitSize *
                                                          info.unitSize,
                                                      header.data(), info.headerSize, &gotData, &gotHeader);
                    if (Succeeded(read) && VoCrc32(data.data(), gotData) != r.dataCrc)
                        read = MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
                    if (Succeeded(read)) continue;
                    ++*count;
                    if (damaged->size() < kBlocksNamed) damaged->push_back({v, z, r.blockNumber, path, read});
                }
            }
        }
    } while (false);
    return nRet;
}

namespace {

// The first volume of the version shown whose information tells another
// geometry than its zones (a size that would restore to wrong bytes); "" when
// every volume agrees.  Volumes that cannot be read are left to the block check.
std::string GeometryProblem(CImageSetView& view) {
    uint32_t volumes = 0;
    if (Failed(view.VolumeCount(&volumes))) return {};
    for (uint32_t v = 0; v < volumes; ++v) {
        ComPtr<IVoVolNorAccessor> accessor;
        std::vector<VoBlockZoneInfo> zones;
        if (Failed(view.VolumeAccessor(v, &accessor)) || Failed(CImageSetView::VolumeZones(accessor.Get(), &zones)))
            continue;
        VolumeInfoItem item{};
        uint32_t length = 0;
        std::string problem;
        if (Succeeded(accessor->GetInfo(kItemVolumeInfo, item.data(), kVolumeIdentitySize, &length)) &&
            CVolumeIdentity::IsOurs(item) && !CVolumeIdentity::AgreesWithZones(item, zones, &problem))
            return "volume " + std::to_string(v) + ": " + problem;
    }
    return {};
}

}  // namespace

Result CVerifyJob::CheckVersion(CImageSetView& view, uint32_t version, nlohmann::json* record) {
    Result nRet = RC_OK;
    const VoVersionRecord& r = view.Versions()[version];
    const std::string label = "version " + std::to_string(version) + " (" + BackupKindName(view.VersionKind(version)) +
                              ", " + FormatVersionTime(&r.identity) + ")";
    *record = {{"version", version}, {"kind", BackupKindName(view.VersionKind(version))}};
    do {
        Result shown = view.ShowVersion(version);
        if (Failed(shown)) {
            m_problems.push_back(label + " cannot be read: " + CHostReport::CodeText(shown));
            (*record)["ok"] = false;
            (*record)["problem"] = CHostReport::CodeText(shown);
            break;
        }
        const std::string geometry = GeometryProblem(view);
        if (!geometry.empty()) {
            m_problems.push_back(label + " is damaged: " + geometry);
            (*record)["ok"] = false;
            (*record)["problem"] = geometry;
            break;
        }
        m_progress.Begin("verify v" + std::to_string(version), 0, "blocks");
        g_checkLine.store(&m_progress, std::memory_order_relaxed);
        const Result checked = view.User()->CheckImage(&CVerifyJob::CheckProgress);
        g_checkLine.store(nullptr, std::memory_order_relaxed);
        m_progress.End();
        (*record)["blocks"] = view.User()->BlocksToCheck();
        if (ResultCode(checked) == RC_STOPPED) {
            nRet = checked;
            break;
        }
        if (Succeeded(checked)) {
            (*record)["ok"] = true;
            m_report.Line(label + ": ok, " + std::to_string(view.User()->BlocksToCheck()) + " blocks checked");
            break;
        }
        // Find every damaged block of the version, with the file it lies in.
        std::vector<DamagedBlock> damaged;
        uint64_t count = 0;
        const Result found = FindDamagedBlocks(view, &damaged, &count);
        if (ResultCode(found) == RC_STOPPED) {
            nRet = found;
            break;
        }
        std::string text = label + " is damaged: " + CHostReport::CodeText(checked);
        if (count) text += "; " + std::to_string(count) + " damaged block(s)";
        m_problems.push_back(text);
        nlohmann::json blocks = nlohmann::json::array();
        for (const DamagedBlock& d : damaged) {
            std::string where = d.file.empty() ? "in no file the set has" : "in " + d.file;
            m_problems.push_back("  volume " + std::to_string(d.volume) + " zone " + std::to_string(d.zone) +
                                 " block " + std::to_string(d.block) + " " + where + ": " +
                                 CHostReport::CodeText(d.result));
            blocks.push_back({{"volume", d.volume}, {"zone", d.zone}, {"block", d.block}, {"file", d.file},
                              {"problem", CHostReport::CodeText(d.result)}});
        }
        if (count > damaged.size())
            m_problems.push_back("  ... and " + std::to_string(count - damaged.size()) + " more");
        (*record)["ok"] = false;
        (*record)["problem"] = CHostReport::CodeText(checked);
        (*record)["damaged_blocks"] = count;
        (*record)["damaged"] = blocks;
    } while (false);
    return nRet;
}

int CVerifyJob::Run(const std::string& set, std::optional<uint32_t> version) {
    CImageSetView view;
    Result nRet = view.Open(set);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        if (ResultCode(nRet) == RC_FILE_NOT_FOUND && view.Scan().Rejected().empty())
            return m_report.Fail(nRet, "no image set " + set + " was found");
        // Files were found but none makes a readable newest version.
        m_problems.push_back("the set's newest version cannot be read: " + CHostReport::CodeText(nRet));
        CheckFiles(view);
        for (const std::string& p : m_problems) m_report.Line("DAMAGED: " + p);
        m_report.Result({{"ok", false}, {"problems", m_problems}, {"damaged_files", m_damagedFiles}});
        return kExitDamage;
    }
    const uint32_t versions = static_cast<uint32_t>(view.Versions().size());
    if (version && *version >= versions)
        return m_report.Misuse("the set has versions 0 to " + std::to_string(versions - 1) + "; --version " +
                               std::to_string(*version) + " is not one of them");
    CheckFiles(view);
    nlohmann::json records = nlohmann::json::array();
    do {
        std::u16string password;
        if (view.IsProtected()) {
            nRet = m_passwords.Get("Password of the image set " + Utf8(view.Scan().Name()), false, &password);
            if (Failed(nRet)) {
                if (ResultCode(nRet) == RC_INVALID_ARG) return m_report.Misuse(m_passwords.Problem());
                return m_report.Fail(nRet, m_passwords.Problem());
            }
        }
        nRet = view.OpenData(password, true);
        CPasswordSource::Wipe(&password);
        if (ResultCode(nRet) == RC_PASSWORD_MISMATCH) return m_report.Fail(nRet, "the password is not the set's");
        if (Failed(nRet)) {
            m_problems.push_back("the set's data cannot be opened: " + CHostReport::CodeText(nRet));
            nRet = RC_OK;
            break;
        }
        const uint32_t first = version.value_or(0);
        const uint32_t last = version ? *version : versions - 1;
        for (uint32_t v = first; v <= last; ++v) {
            nlohmann::json record;
            VO_CHECK(nRet, CheckVersion(view, v, &record));
            records.push_back(record);
        }
    } while (false);
    view.CloseData();
    if (ResultCode(nRet) == RC_STOPPED) return m_report.Fail(nRet, "the check was stopped before its end");
    if (Failed(nRet)) return m_report.Fail(nRet, "the check could not run");
    for (const std::string& p : m_problems) m_report.Line(p.starts_with("  ") ? p : "DAMAGED: " + p);
    const bool ok = m_problems.empty();
    m_report.Line(ok ? "the image set is sound" : "the image set is damaged");
    m_report.Result({{"ok", ok}, {"versions", records}, {"problems", m_problems}, {"damaged_files", m_damagedFiles}});
    return ok ? kExitSuccess : kExitDamage;
}

}  // namespace imgmerge::host
