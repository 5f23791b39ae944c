/*
 * Checks a backup image set and turns what it finds into report lines, a JSON result and an exit
 * code. Run opens the set, looks at its files as a whole, then goes through the chosen versions
 * one by one, taking the block checks from a parallel pass where that succeeded. A version whose
 * check fails is read a second time, block by block, to name the damaged places. Damage does not
 * travel as an error code: it collects in m_problems, and an empty list at the end means the set
 * is sound. Error codes are left for a stop or a check that could not run.
 */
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
#include "tools/imgmerge/LeftoverFiles.h"
#include "tools/imgmerge/VersionTime.h"
#include "tools/imgmerge/VolumeIdentity.h"

namespace imgmerge::host {

namespace {

// CheckImage's progress function has no context: the line of the check that
// runs (one at a time) is kept here.
std::atomic<CProgressLine*> g_checkLine{nullptr};

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

}  // namespace

// The text goes into m_problems, so one call is enough to make Run end with kExitDamage. Two
// leading spaces mark a detail under an earlier headline: it is printed without the prefix but
// still counts as a problem in the result.
void CVerifyJob::Damage(const std::string& text) {
    m_problems.push_back(text);
    m_report.Line(text.starts_with("  ") ? text : "DAMAGED: " + text);
}

std::string CVerifyJob::Label(const CImageSetView& view, uint32_t version) {
    return "version " + std::to_string(version) + " (" + BackupKindName(view.VersionKind(version)) + ", " +
           CVersionTime::OfVersion(view, version).Text() + ")";
}

// Replaces the whole record, so fields set before are lost. Both callers go on afterwards: an
// unreadable version is a finding, not the end of the run.
void CVerifyJob::ReportUnreadable(const CImageSetView& view, uint32_t version, Result result, nlohmann::json* record) {
    Damage(Label(view, version) + " cannot be read from its last file " + view.LastFileText(version) + ": " +
           CHostReport::CodeText(result));
    *record = {{"version", version},
               {"kind", BackupKindName(view.VersionKind(version))},
               {"ok", false},
               {"file", view.LastFileText(version)},
               {"problem", CHostReport::CodeText(result)}};
}

// Called during CheckImage. The bar starts with a total of 0, so the real total is set here on
// each call. With no line stored it still asks for an interrupt, and the returned code is how a
// stop gets back to CheckVersion as RC_STOPPED.
Result CVerifyJob::CheckProgress(uint64_t done, uint64_t total) {
    if (CProgressLine* line = g_checkLine.load(std::memory_order_relaxed)) {
        line->SetTotal(total);
        line->Update(done);
    }
    return CInterruptFlag::Check(__LINE__);
}

// Needs the scan and the chain but no opened data, so Run also calls it after Open has failed and
// before a password is asked for. What goes through Damage makes the set damaged; Warning and Note
// leave the verdict alone.
void CVerifyJob::CheckFiles(CImageSetView& view, bool oneVersion) {
    for (const ImageSetRejectedFile& r : view.Scan().Rejected()) {
        const std::string path = Utf8(r.path);
        switch (r.reason) {
        case ImageSetRejectedFile::kUnreadable:
            if (view.Scan().Files().empty()) break;  // a set of leftovers only: reported with them, below
            // A stranger in the folder is a note and leaves the exit code alone; a file that
            // carries the set's name and cannot be read is damage.
            if (!r.namedLikeSet) {
                m_report.Note("note: " + path + " is not a readable image file (not counted as part of the set)");
                break;
            }
            Damage("the file " + path + " cannot be read: " + CHostReport::CodeText(r.result));
            m_damagedFiles.push_back({{"path", path}, {"problem", "unreadable"}});
            break;
        case ImageSetRejectedFile::kDuplicate:
            // A warning without an entry in m_problems: the set reads the other file of that
            // number, so a second copy does not make it damaged.
            m_report.Warning("the file " + path + " repeats image file number " + std::to_string(r.fileNumber) +
                             " (another file of the set has it); it is not used");
            break;
        case ImageSetRejectedFile::kUnfinished:
            break;  // reported together, below
        }
    }
    for (const VoChainDamage& d : view.Chain().Damages()) {
        Damage("the file " + Utf8(d.path) + " disagrees with the rest of the set in its " + d.field + ": " + d.text);
        m_damagedFiles.push_back({{"path", Utf8(d.path)}, {"problem", d.field}, {"detail", d.text}});
    }
    // Files no version reads: a newest version that is gone, or a backup cut short.
    CLeftoverFiles leftovers;
    leftovers.Find(view.Scan());
    // The files of a backup at work, or of one cut short, are no damage: its
    // version never was complete, and the next backup removes what it left.
    const bool backupAlive =
        CBackupIntent::BackupAlive(Utf8(view.Scan().Folder()), Utf8(view.Scan().Name()));
    const std::string intent = leftovers.IntentText(backupAlive);
    // The intent of a backup no longer running is a warning, that of a running one a note. Neither
    // counts as damage.
    if (!intent.empty() && !backupAlive) m_report.Warning(intent);
    if (!intent.empty() && backupAlive) m_report.Note(leftovers.CutShort().empty() ? intent : "not checked: " + intent);
    m_backup = leftovers.IntentJson(backupAlive);
    // What is left here belongs to no complete version. For a check of the whole set it is damage
    // and changes the exit code.
    if (!leftovers.Empty()) {
        // No complete version reads them: a check of one version only warns.
        if (oneVersion) {
            m_report.Warning(leftovers.Description() + "; " + leftovers.Advice(view.Scan().Folder()));
        } else {
            Damage(leftovers.Description());
            // Printed directly rather than through Damage, so the advice stays out of the problem
            // list; the record below carries it in its own field.
            m_report.Line("  " + leftovers.Advice(view.Scan().Folder()));
        }
        nlohmann::json record = leftovers.Json();
        record["problem"] = "no complete version";
        record["advice"] = leftovers.Advice(view.Scan().Folder());
        m_leftovers = record;
    }
    for (uint32_t n : view.MissingFiles()) {
        uint32_t owner = 0;
        // The owner is the version whose range of file numbers holds n: with version 0 in files 0
        // to 2 and version 1 in files 3 to 4, missing file 3 belongs to version 1.
        for (uint32_t v = 0; v < view.Versions().size(); ++v)
            if (n >= view.Versions()[v].firstFileNumber && n <= view.Versions()[v].lastFileNumber) owner = v;
        Damage("image file number " + std::to_string(n) + " (of version " + std::to_string(owner) +
                             ") is missing: " +
                             Utf8(CImageSetScan::ImageFilePath(view.Scan().Folder(), view.Scan().Name(), n)));
        m_damagedFiles.push_back({{"file", n}, {"version", owner}, {"problem", "missing"}});
    }
}

// Walks volumes, zones and block records of the version shown, reading each block again. Damage is
// counted and stepped over; the returned result fails for a stop or when the walk itself cannot go
// on. `count` covers all damage found, while `damaged` takes block entries only up to
// kBlocksNamed.
Result CVerifyJob::FindDamagedBlocks(CImageSetView& view, uint32_t version, std::vector<DamagedBlock>* damaged,
                                     uint64_t* count) {
    Result nRet = RC_OK;
    do {
        uint32_t volumes = 0;
        VO_CHECK(nRet, view.VolumeCount(&volumes));
        std::vector<uint8_t> data, header;
        // The test of nRet in the condition carries a failure outwards: a step that fails in the
        // record loop ends the zone loop and this one too.
        for (uint32_t v = 0; v < volumes && Succeeded(nRet); ++v) {
            ComPtr<IVoVolNorAccessor> accessor;
            VO_CHECK(nRet, view.VolumeAccessor(v, &accessor));
            std::vector<VoBlockZoneInfo> zones;
            const Result zonesRet = CImageSetView::VolumeZones(accessor.Get(), &zones);
            // Kept apart from nRet, so a volume without a readable zone list counts as one damage
            // and the next volume is still looked at.
            if (Failed(zonesRet)) {
                // The zone list comes with the version's data entry, from its last file.
                ++*count;
                damaged->push_back({v, 0, 0, view.LastFileText(version), zonesRet, true});
                continue;
            }
            // The zone tables belong to another interface of the same object; the cast yields null
            // when the accessor does not offer it.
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
                    // Looked up before the read, so that a failed read can still be placed. No
                    // file at that position gives an empty path, which CheckVersion words as a
                    // file the folder lacks.
                    const ImageSetFile* file = view.FileAtPosition(r.position);
                    const std::string path = file ? Utf8(file->path) : std::string();
                    // plainSize counts the header too. With a header of 64 bytes, 4160 gives 4096
                    // bytes of data, and a plainSize of 40 gives 0 instead of wrapping round to a
                    // huge unsigned number.
                    const uint32_t dataSize = r.plainSize > info.headerSize ? r.plainSize - info.headerSize : 0;
                    // Sizes read from the set: a block larger than its zone's
                    // blocks is damage, and so is one we cannot hold.
                    Result read = RC_OK;
                    if (dataSize > info.blockSize) read = MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
                    try {
                        if (Succeeded(read)) {
                            // Rounded up to whole units plus one spare: 5000 bytes in units of 512
                            // become 5120, then 5632. A block with no data still gets a buffer of
                            // one unit.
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
                    // A read that succeeds is not enough: the bytes delivered must also match the
                    // CRC in the record copied above, or the block counts as damaged.
                    if (Succeeded(read) && VoCrc32(data.data(), gotData) != r.dataCrc)
                        read = MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
                    if (Succeeded(read)) continue;
                    ++*count;
                    if (damaged->size() < kBlocksNamed) damaged->push_back({v, z, r.blockNumber, path, read, false});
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
    // An empty answer means no contradiction was found, not that the volumes are readable; the
    // check that follows reports those that are not.
    if (Failed(view.VolumeCount(&volumes))) return {};
    for (uint32_t v = 0; v < volumes; ++v) {
        ComPtr<IVoVolNorAccessor> accessor;
        std::vector<VoBlockZoneInfo> zones;
        if (Failed(view.VolumeAccessor(v, &accessor)) ||
            Failed(CImageSetView::VolumeGeometry(accessor.Get(), &zones)))
            continue;
        VolumeInfoItem item{};
        uint32_t length = 0;
        std::string problem;
        // The conditions run in order: the information must be readable, it must be of our own
        // layout, and only then is it compared with the zones. AgreesWithZones supplies the
        // wording in `problem`.
        if (Succeeded(accessor->GetInfo(kItemVolumeInfo, item.data(), kVolumeIdentitySize, &length)) &&
            CVolumeIdentity::IsOurs(item) && !CVolumeIdentity::AgreesWithZones(item, zones, &problem))
            return "volume " + std::to_string(v) + ": " + problem;
    }
    return {};
}

}  // namespace

// A damaged version still returns RC_OK, with "ok" false in its record and its text in m_problems;
// the failure returned from here is a stop. `precomputed` replaces the CheckImage run alone, the
// other steps are done either way.
Result CVerifyJob::CheckVersion(CImageSetView& view, uint32_t version, nlohmann::json* record,
                                const VersionCheck* precomputed) {
    Result nRet = RC_OK;
    const std::string label = Label(view, version);
    *record = {{"version", version}, {"kind", BackupKindName(view.VersionKind(version))}};
    do {
        // The geometry test and the search for damaged blocks read whichever version is shown, so
        // this must come first, even when the block check was already done elsewhere.
        Result shown = view.ShowVersion(version);
        if (Failed(shown)) {
            ReportUnreadable(view, version, shown, record);
            break;
        }
        // A wrong size makes the version damaged however good its blocks are, so the block check
        // is skipped.
        const std::string geometry = GeometryProblem(view);
        if (!geometry.empty()) {
            Damage(label + " is damaged: " + geometry);
            (*record)["ok"] = false;
            (*record)["problem"] = geometry;
            break;
        }
        VersionCheck check;
        if (precomputed) {
            check = *precomputed;
        } else {
            m_progress.Begin("verify v" + std::to_string(version), 0, "blocks");
            // Set just before CheckImage and cleared right after it, so that the progress function
            // does not draw on a line whose display has ended.
            g_checkLine.store(&m_progress, std::memory_order_relaxed);
            check.result = view.User()->CheckImage(&CVerifyJob::CheckProgress);
            check.blocks = view.User()->BlocksToCheck();
            g_checkLine.store(nullptr, std::memory_order_relaxed);
            m_progress.End();
        }
        const Result checked = check.result;
        (*record)["blocks"] = check.blocks;
        // Tested before anything is judged: a version whose check was stopped is neither sound nor
        // damaged.
        if (ResultCode(checked) == RC_STOPPED) {
            nRet = checked;
            break;
        }
        if (Succeeded(checked)) {
            (*record)["ok"] = true;
            m_report.Line(label + ": ok, " + std::to_string(check.blocks) + " blocks checked");
            break;
        }
        // Find every damaged block of the version, with the file it lies in.
        std::vector<DamagedBlock> damaged;
        uint64_t count = 0;
        // Only a stop is taken from this result. If the search fails otherwise, the version is
        // reported with the blocks found so far, since the check has already shown it to be
        // damaged.
        const Result found = FindDamagedBlocks(view, version, &damaged, &count);
        if (ResultCode(found) == RC_STOPPED) {
            nRet = found;
            break;
        }
        std::string text = label + " is damaged: " + CHostReport::CodeText(checked);
        // The count can be 0 when the search meets no bad block; the text then rests on the result
        // of the check alone.
        if (count) text += "; " + std::to_string(count) + " damaged block(s)";
        Damage(text);
        nlohmann::json blocks = nlohmann::json::array();
        for (const DamagedBlock& d : damaged) {
            if (d.zones) {
                Damage("  volume " + std::to_string(d.volume) + ": its block zones cannot be read from " + d.file +
                       ": " + CHostReport::CodeText(d.result));
                blocks.push_back({{"volume", d.volume}, {"file", d.file}, {"problem", CHostReport::CodeText(d.result)}});
                continue;
            }
            // A block whose position lies in no file of the folder: in one the missing files above name.
            std::string where = d.file.empty() ? "in an image file the folder lacks" : "in " + d.file;
            Damage("  volume " + std::to_string(d.volume) + " zone " + std::to_string(d.zone) + " block " +
                   std::to_string(d.block) + " " + where + ": " + CHostReport::CodeText(d.result));
            blocks.push_back({{"volume", d.volume}, {"zone", d.zone}, {"block", d.block}, {"file", d.file},
                              {"problem", CHostReport::CodeText(d.result)}});
        }
        // The list is capped but the count is not: 50 damaged blocks with 20 entries listed give
        // "and 30 more".
        if (count > damaged.size()) Damage("  ... and " + std::to_string(count - damaged.size()) + " more");
        (*record)["ok"] = false;
        (*record)["problem"] = CHostReport::CodeText(checked);
        (*record)["damaged_blocks"] = count;
        (*record)["damaged"] = blocks;
    } while (false);
    return nRet;
}

// Sound gives kExitSuccess and damage kExitDamage; wrong arguments, password trouble and a stopped
// check leave through Misuse or Fail without a verdict.
int CVerifyJob::Run(const std::string& set, std::optional<uint32_t> version) {
    CImageSetView view;
    Result nRet = view.Open(set);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        if (ResultCode(nRet) == RC_FILE_NOT_FOUND && view.Scan().Rejected().empty())
            return m_report.Fail(nRet, "no image set " + set + " was found");
        // A first backup at work: nothing is complete yet, and nothing damaged.
        if (CBackupIntent::BackupAlive(Utf8(view.Scan().Folder()), Utf8(view.Scan().Name()))) {
            CheckFiles(view, false);
            // CheckFiles has just filled m_problems, so a running first backup does not hide real
            // damage to the files.
            const bool sound = m_problems.empty();
            m_report.Line(sound ? "no complete version to check yet" : "the image set is damaged");
            m_report.Result({{"ok", sound}, {"versions", nlohmann::json::array()}, {"problems", m_problems},
                             {"damaged_files", m_damagedFiles}, {"leftover_files", m_leftovers}, {"backup", m_backup}});
            return sound ? kExitSuccess : kExitDamage;
        }
        // Files were found but none makes a readable newest version.
        Damage("no complete version of the set can be read: " + CHostReport::CodeText(nRet));
        CheckFiles(view, false);
        m_report.Line("the image set is damaged");
        m_report.Result({{"ok", false}, {"problems", m_problems}, {"damaged_files", m_damagedFiles},
                         {"leftover_files", m_leftovers}, {"backup", m_backup}});
        return kExitDamage;
    }
    const uint32_t versions = static_cast<uint32_t>(view.Versions().size());
    // Versions count from 0, so a set of 3 accepts 0 to 2.
    if (version && *version >= versions)
        return m_report.Misuse("the set has versions 0 to " + std::to_string(versions - 1) + "; --version " +
                               std::to_string(*version) + " is not one of them");
    CheckFiles(view, version.has_value());
    nlohmann::json records = nlohmann::json::array();
    std::u16string password;
    do {
        if (view.IsProtected()) {
            nRet = m_passwords.Get("Password of the image set " + Utf8(view.Scan().Name()), false, &password);
            if (Failed(nRet)) {
                if (ResultCode(nRet) == RC_INVALID_ARG) return m_report.Misuse(m_passwords.Problem());
                return m_report.Fail(nRet, m_passwords.Problem());
            }
        }
        const uint32_t first = version.value_or(0);
        const uint32_t last = version ? *version : versions - 1;
        // Several versions are checked at once, each on a reader of its own;
        // where that cannot run, each is checked here in turn.
        CVerifyStages parallel(m_progress);
        // An m_threads of 0 stands for the pipeline's default number.
        const uint32_t threads = m_threads ? m_threads : CBlockPipeline::DefaultReaderThreads();
        bool precomputed = false;
        if (threads > 1 && last > first) {
            const Result ran = parallel.Run(set, password, first, last, threads);
            // Only a stop ends the run here. After any other failure `precomputed` stays false and
            // the loop below checks each version itself.
            if (ResultCode(ran) == RC_STOPPED) nRet = ran;
            precomputed = Succeeded(ran);
        }
        if (Failed(nRet)) break;
        for (uint32_t v = first; v <= last; ++v) {
            nlohmann::json record;
            // The data is opened through the version checked (a later
            // version's damage does not hide it), again after a version
            // whose own last file could not open it.
            if (!view.User()) {
                const Result opened = view.OpenData(password, true, v);
                if (ResultCode(opened) == RC_PASSWORD_MISMATCH) {
                    // This return skips the wipe after the loop, so the password is cleared here.
                    // Until then it is kept, because a later version may need OpenData again.
                    CPasswordSource::Wipe(&password);
                    return m_report.Fail(opened, "the password is not the set's");
                }
                if (Failed(opened)) {
                    // The loop goes on: the next version tries to open the data through its own
                    // last file.
                    ReportUnreadable(view, v, opened, &record);
                    records.push_back(record);
                    continue;
                }
            }
            // Damage comes back as success with its record filled, so the loop reaches the later
            // versions; a stop ends it before the record is added.
            VO_CHECK(nRet, CheckVersion(view, v, &record, precomputed ? &parallel.Check(v) : nullptr));
            records.push_back(record);
        }
    } while (false);
    // Placed before the returns below, so that a stopped or failed check also wipes the password
    // and closes the data.
    CPasswordSource::Wipe(&password);
    view.CloseData();
    if (ResultCode(nRet) == RC_STOPPED) return m_report.Fail(nRet, "the check was stopped before its end");
    if (Failed(nRet)) return m_report.Fail(nRet, "the check could not run");
    // Covers the findings of CheckFiles as well, so a set whose checked versions are all good can
    // still be reported as damaged.
    const bool ok = m_problems.empty();
    m_report.Line(ok ? "the image set is sound" : "the image set is damaged");
    m_report.Result({{"ok", ok}, {"versions", records}, {"problems", m_problems}, {"damaged_files", m_damagedFiles},
                     {"leftover_files", m_leftovers}, {"backup", m_backup}});
    return ok ? kExitSuccess : kExitDamage;
}

}  // namespace imgmerge::host
