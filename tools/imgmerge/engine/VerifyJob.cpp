/*
 * Checks an image set and turns what it finds into report lines, a JSON result and an exit status.
 * Run opens the set, looks at its files, then checks one version or all of them; for all, it first
 * tries to decode the distinct stored blocks through a shared memo and falls back to one version
 * after another. A damaged version is then walked record by record to name its bad blocks. Damage
 * goes into m_problems, which alone decides between sound and damaged at the end, while a stop or
 * a failure to run leaves through the result code.
 */
#include "tools/imgmerge/engine/VerifyJob.h"

#include <atomic>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/LeftoverFiles.h"
#include "tools/imgmerge/engine/VersionTime.h"
#include "tools/imgmerge/engine/VolumeIdentity.h"

namespace imgmerge::host {

namespace {

// CheckImage's progress function has no context: the line of the check that
// runs (one at a time) is kept here.
std::atomic<CProgressLine*> g_checkLine{nullptr};

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

}  // namespace

// Each call makes the whole set count as damaged, as Run calls it sound only when m_problems is
// empty. Text that starts with two spaces is the detail of a problem named before it: it is
// printed without the "DAMAGED: " mark but is kept in the list like the rest.
void CVerifyJob::Damage(const std::string& text) {
    m_problems.push_back(text);
    m_report.Line(text.starts_with("  ") ? text : "DAMAGED: " + text);
}

std::string CVerifyJob::Label(const CImageSetView& view, uint32_t version) {
    return "version " + std::to_string(version) + " (" + BackupKindName(view.VersionKind(version)) + ", " +
           CVersionTime::OfVersion(view, version).Text() + ")";
}

// Replaces the whole record, so nothing a caller put in it before is left. It serves both a
// version that cannot be shown and one through which the data cannot be opened.
void CVerifyJob::ReportUnreadable(const CImageSetView& view, uint32_t version, Result result, nlohmann::json* record) {
    Damage(Label(view, version) + " cannot be read from its last file " + view.LastFileText(version) + ": " +
           CHostReport::CodeText(result));
    *record = {{"version", version},
               {"kind", BackupKindName(view.VersionKind(version))},
               {"ok", false},
               {"file", view.LastFileText(version)},
               {"problem", CHostReport::CodeText(result)}};
}

// Called back by CheckImage. The total is known only once the check runs, so it is set on each
// call; the result of the interrupt check goes back through CheckImage, where CheckVersion looks
// for RC_STOPPED.
Result CVerifyJob::CheckProgress(uint64_t done, uint64_t total) {
    if (CProgressLine* line = g_checkLine.load(std::memory_order_relaxed)) {
        line->SetTotal(total);
        line->Update(done);
    }
    return CInterruptFlag::Check(__LINE__);
}

// Judges the set by its files alone, before any block is read: files the scan turned away, files
// that disagree with the chain, what an unfinished backup left, and missing numbers. `oneVersion`
// softens only the leftovers to a warning; the other damage counts even when the version asked for
// does not use the file.
void CVerifyJob::CheckFiles(CImageSetView& view, bool oneVersion) {
    for (const ImageSetRejectedFile& r : view.Scan().Rejected()) {
        const std::string path = Utf8(r.path);
        switch (r.reason) {
        case ImageSetRejectedFile::kUnreadable:
            if (view.Scan().Files().empty()) break;  // a set of leftovers only: reported with them, below
            // A stray file with a foreign name gets a note and no more, so it cannot make the set
            // damaged. An unreadable file named like the set's own is damage.
            if (!r.namedLikeSet) {
                m_report.Note("note: " + path + " is not a readable image file (not counted as part of the set)");
                break;
            }
            Damage("the file " + path + " cannot be read: " + CHostReport::CodeText(r.result));
            m_damagedFiles.push_back({{"path", path}, {"problem", "unreadable"}});
            break;
        // A warning does not enter m_problems, so a repeated file leaves the verdict and the exit
        // status as they are.
        case ImageSetRejectedFile::kDuplicate:
            m_report.Warning("the file " + path + " repeats image file number " + std::to_string(r.fileNumber) +
                             " (another file of the set has it); it is not used");
            break;
        case ImageSetRejectedFile::kUnfinished: break;  // reported together, below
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
    const bool backupAlive = CBackupIntent::BackupAlive(Utf8(view.Scan().Folder()), Utf8(view.Scan().Name()));
    // The same text is a warning when no backup is alive, for then something was left behind, and
    // a mere note while one is at work. Neither counts as damage.
    const std::string intent = leftovers.IntentText(backupAlive);
    if (!intent.empty() && !backupAlive) m_report.Warning(intent);
    if (!intent.empty() && backupAlive) m_report.Note(leftovers.CutShort().empty() ? intent : "not checked: " + intent);
    m_backup = leftovers.IntentJson(backupAlive);
    if (!leftovers.Empty()) {
        // No complete version reads them: a check of one version only warns.
        if (oneVersion) {
            m_report.Warning(leftovers.Description() + "; " + leftovers.Advice(view.Scan().Folder()));
        } else {
            Damage(leftovers.Description());
            m_report.Line("  " + leftovers.Advice(view.Scan().Folder()));
        }
        // The record is kept in both cases, so the JSON result names the leftovers even when a
        // check of one version only warned of them.
        nlohmann::json record = leftovers.Json();
        record["problem"] = "no complete version";
        record["advice"] = leftovers.Advice(view.Scan().Folder());
        m_leftovers = record;
    }
    for (uint32_t n : view.MissingFiles()) {
        uint32_t owner = 0;
        // Both ends of a version's file range belong to it: if version 1 has files 3 to 5, a
        // missing file 4 is reported as version 1's.
        for (uint32_t v = 0; v < view.Versions().size(); ++v)
            if (n >= view.Versions()[v].firstFileNumber && n <= view.Versions()[v].lastFileNumber) owner = v;
        Damage("image file number " + std::to_string(n) + " (of version " + std::to_string(owner) +
               ") is missing: " + Utf8(CImageSetScan::ImageFilePath(view.Scan().Folder(), view.Scan().Name(), n)));
        m_damagedFiles.push_back({{"file", n}, {"version", owner}, {"problem", "missing"}});
    }
}

namespace {

// The memo finds a block by all six values, so they must be put together just as they were when it
// was built. Header and unit size come from the zone, since the index record does not carry them.
VoStoredBlock StoredBlockOf(const VoBlockZoneInfo& info, const VoDataIndexRecord& r) {
    return {r.position, r.storedSize, r.plainSize, r.dataCrc, info.headerSize, info.unitSize};
}

}  // namespace

// Checks one index record and returns what is wrong with its block. The size test comes first, so
// that a wrong size is damage to this version whatever the memo says; then the memo is asked, and
// only a block it leaves open, or any block when there is no memo, is read here.
Result CVerifyJob::CheckRecord(IVoVolNorAccessor* accessor, uint32_t zone, const VoBlockZoneInfo& info,
                               const VoDataIndexRecord& r, CStoredBlockMemo* memo, std::vector<uint8_t>* data,
                               std::vector<uint8_t>* header) {
    // The plain size includes the header: 4160 bytes with a header of 64 leave 4096 of data. A
    // plain size not above the header gives 0, where a bare subtraction would wrap round to a huge
    // number.
    const uint32_t dataSize = r.plainSize > info.headerSize ? r.plainSize - info.headerSize : 0;
    // Sizes read from the set: a block larger than its zone's blocks is
    // damage, and so is one we cannot hold.
    if (dataSize > info.blockSize) return MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
    // A block decoded once answers for this version too; one left to a later
    // run is not looked into.
    Result read = RC_OK;
    if (memo) {
        switch (memo->Look(StoredBlockOf(info, r), &read)) {
        case IVoBlockCheckMemo::Answer::Known: return read;
        case IVoBlockCheckMemo::Answer::Skip: return RC_OK;
        case IVoBlockCheckMemo::Answer::Decode: break;
        }
    }
    try {
        // Rounded up to whole units, with one unit to spare: 1000 bytes of data in units of 512
        // take 1024 + 512 = 1536 bytes. The caller's vectors are used again from block to block,
        // which saves an allocation for each.
        data->resize(uint64_t{dataSize + info.unitSize - 1} / info.unitSize * info.unitSize + info.unitSize);
        header->resize(info.headerSize);
    } catch (const std::bad_alloc&) {
        return MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
    }
    // Counted before the read, so a block that fails counts as decoded too. Run adds this number
    // to the total it reports.
    ++m_ownDecodes;
    uint32_t gotData = 0, gotHeader = 0;
    read = accessor->ReadBlock(zone, r.blockNumber, data->data(),
                               static_cast<uint32_t>(data->size()) / info.unitSize * info.unitSize, header->data(),
                               info.headerSize, &gotData, &gotHeader);
    // A read that succeeds is not enough: the bytes it gave, without the header, must also match
    // the CRC in this version's index. After a failed read the buffer is not looked at, and the
    // read's own result is returned.
    if (Succeeded(read) && VoCrc32(data->data(), gotData) != r.dataCrc)
        read = MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
    return read;
}

// True for a known result and for a skipped block alike, since CheckRecord reads nothing for
// either. Without a memo it is false, so the very first record needs a read.
bool CVerifyJob::AnsweredByMemo(CStoredBlockMemo* memo, const VoBlockZoneInfo& info, const VoDataIndexRecord& r) {
    Result known = RC_OK;
    return memo && memo->Look(StoredBlockOf(info, r), &known) != IVoBlockCheckMemo::Answer::Decode;
}

// Walks the zone tables of the version the view shows, so ShowVersion must have succeeded before.
// A bad block is counted and the walk goes on; only an interrupt or a lack of memory ends a table
// early. `count` takes in every failure, while `damaged` names blocks only up to kBlocksNamed, so
// a badly broken set cannot grow the list without bound.
Result CVerifyJob::FindDamagedBlocks(CImageSetView& view, uint32_t version, CStoredBlockMemo* memo,
                                     std::vector<DamagedBlock>* damaged, uint64_t* count) {
    std::vector<uint8_t> data, header;
    return view.ForEachZoneTable(
        [&](uint32_t v, IVoVolNorAccessor* accessor, uint32_t z, const VoBlockZoneInfo& info,
            const CDataIndexTable& table) {
            Result nRet = RC_OK;
            // Reading a block may re-sort the table it comes from: the records
            // not walked yet are copied before the first read, not before a
            // walk the memo answers whole.
            std::vector<VoDataIndexRecord> rest;
            // Equal to the table's count, this means that nothing has been copied yet.
            uint64_t restFrom = table.Count();
            for (uint64_t i = 0; i < table.Count(); ++i) {
                VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
                // With 10 records of which the memo answers the first four, record 4 is the first
                // to need a read: records 4 to 9 are copied, restFrom becomes 4, and record 6 is
                // then taken from rest[2].
                if (restFrom == table.Count() && !AnsweredByMemo(memo, info, table.Records()[i])) {
                    try {
                        rest.assign(table.Records() + i, table.Records() + table.Count());
                    } catch (const std::bad_alloc&) {
                        VO_FAIL(nRet, RC_NO_MEMORY);
                    }
                    restFrom = i;
                }
                const VoDataIndexRecord& r = i < restFrom ? table.Records()[i] : rest[i - restFrom];
                const Result read = CheckRecord(accessor, z, info, r, memo, &data, &header);
                if (Succeeded(read)) continue;
                ++*count;
                // The position may lie in no file the view knows. The empty path then stands for
                // that, and CheckVersion words it as a file the folder lacks.
                const ImageSetFile* file = view.FileAtPosition(r.position);
                if (damaged->size() < kBlocksNamed)
                    damaged->push_back({v, z, r.blockNumber, file ? Utf8(file->path) : std::string(), read, false});
            }
            return nRet;
        },
        [&](uint32_t v, Result zonesRet) {
            // The zone list comes with the version's data entry, from its last file.
            ++*count;
            // Added whatever the length of the list, with the last field set to mark an entry that
            // has no zone or block to name. Each entry goes with one step of `count`, so the count
            // is never below the list's size.
            damaged->push_back({v, 0, 0, view.LastFileText(version), zonesRet, true});
        });
}

namespace {

// The first volume of the version shown whose information tells another
// geometry than its zones (a size that would restore to wrong bytes); "" when
// every volume agrees.  Volumes that cannot be read are left to the block check.
std::string GeometryProblem(CImageSetView& view) {
    uint32_t volumes = 0;
    // A failure here is no geometry problem: the empty answer lets the caller go on to the block
    // check.
    if (Failed(view.VolumeCount(&volumes))) return {};
    for (uint32_t v = 0; v < volumes; ++v) {
        ComPtr<IVoVolNorAccessor> accessor;
        std::vector<VoBlockZoneInfo> zones;
        if (Failed(view.VolumeAccessor(v, &accessor)) || Failed(CImageSetView::VolumeGeometry(accessor.Get(), &zones)))
            continue;
        VolumeInfoItem item{};
        uint32_t length = 0;
        std::string problem;
        // Only information that IsOurs accepts is held against the zones; for other volumes there
        // is nothing to compare, and they pass.
        if (Succeeded(accessor->GetInfo(kItemVolumeInfo, item.data(), kVolumeIdentitySize, &length)) &&
            CVolumeIdentity::IsOurs(item) && !CVolumeIdentity::AgreesWithZones(item, zones, &problem))
            return "volume " + std::to_string(v) + ": " + problem;
    }
    return {};
}

}  // namespace

// Fills `record` and reports one version. Damage is an outcome and not a failure: the method still
// returns success, so that Run goes on to the next version, and only a stop comes back as an
// error. `precomputed` and `memo` come together from the parallel check; without them the version
// is checked here on the view's own reader.
Result CVerifyJob::CheckVersion(CImageSetView& view, uint32_t version, nlohmann::json* record,
                                const VersionCheck* precomputed, CStoredBlockMemo* memo) {
    Result nRet = RC_OK;
    const std::string label = Label(view, version);
    *record = {{"version", version}, {"kind", BackupKindName(view.VersionKind(version))}};
    do {
        Result shown = view.ShowVersion(version);
        if (Failed(shown)) {
            ReportUnreadable(view, version, shown, record);
            break;
        }
        // Wrong geometry ends the check of this version before its blocks are counted, so its
        // record then has no "blocks" entry.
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
            // Set only around the one call that uses it. Cleared afterwards, a late call of
            // CheckProgress finds no line and just checks for an interrupt.
            g_checkLine.store(&m_progress, std::memory_order_relaxed);
            check.result = view.User()->CheckImage(&CVerifyJob::CheckProgress);
            check.blocks = view.User()->BlocksToCheck();
            g_checkLine.store(nullptr, std::memory_order_relaxed);
            m_progress.End();
        }
        const Result checked = check.result;
        (*record)["blocks"] = check.blocks;
        if (m_staging.Staged()) (*record)["blocks_not_decoded"] = check.skipped;
        // A stop says nothing about the version, so it must be told apart before the result is
        // read as damage.
        if (ResultCode(checked) == RC_STOPPED) {
            nRet = checked;
            break;
        }
        if (Succeeded(checked)) {
            (*record)["ok"] = true;
            std::string text = label + ": ok, " + std::to_string(check.blocks) + " blocks checked";
            if (check.skipped) text += " (" + std::to_string(check.skipped) + " of them left to a later run)";
            m_report.Line(text);
            break;
        }
        // Find every damaged block of the version, with the file it lies in.
        std::vector<DamagedBlock> damaged;
        uint64_t count = 0;
        // CheckImage gives one result for the whole version, so a second walk finds the places.
        // With a memo most of the work is done: blocks it has answers for are not read again. A
        // failure of the walk other than a stop is passed over, since the version is reported as
        // damaged either way.
        const Result found = FindDamagedBlocks(view, version, memo, &damaged, &count);
        if (ResultCode(found) == RC_STOPPED) {
            nRet = found;
            break;
        }
        std::string text = label + " is damaged: " + CHostReport::CodeText(checked);
        // The count can be 0 when the check failed for something other than a single block; the
        // text then gives the reason alone.
        if (count) text += "; " + std::to_string(count) + " damaged block(s)";
        Damage(text);
        nlohmann::json blocks = nlohmann::json::array();
        for (const DamagedBlock& d : damaged) {
            if (d.zones) {
                Damage("  volume " + std::to_string(d.volume) + ": its block zones cannot be read from " + d.file +
                       ": " + CHostReport::CodeText(d.result));
                blocks.push_back(
                    {{"volume", d.volume}, {"file", d.file}, {"problem", CHostReport::CodeText(d.result)}});
                continue;
            }
            // A block whose position lies in no file of the folder: in one the missing files above name.
            std::string where = d.file.empty() ? "in an image file the folder lacks" : "in " + d.file;
            Damage("  volume " + std::to_string(d.volume) + " zone " + std::to_string(d.zone) + " block " +
                   std::to_string(d.block) + " " + where + ": " + CHostReport::CodeText(d.result));
            blocks.push_back({{"volume", d.volume},
                              {"zone", d.zone},
                              {"block", d.block},
                              {"file", d.file},
                              {"problem", CHostReport::CodeText(d.result)}});
        }
        // If 50 were counted and 20 are listed, the line says 30 more. The JSON gives the full
        // count beside the shorter list.
        if (count > damaged.size()) Damage("  ... and " + std::to_string(count - damaged.size()) + " more");
        (*record)["ok"] = false;
        (*record)["problem"] = CHostReport::CodeText(checked);
        (*record)["damaged_blocks"] = count;
        (*record)["damaged"] = blocks;
    } while (false);
    return nRet;
}

// Returns the exit status. Failing to run, for example for a wrong password or an interrupt, is
// kept apart from kExitDamage, which is for a set that was looked at and found bad.
int CVerifyJob::Run(const std::string& set, std::optional<uint32_t> version) {
    CImageSetView view;
    Result nRet = view.Open(set);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        // With no rejected file either, there is nothing by this name at all: that is a failed
        // command and not a damaged set.
        if (ResultCode(nRet) == RC_FILE_NOT_FOUND && view.Scan().Rejected().empty())
            return m_report.Fail(nRet, "no image set " + set + " was found");
        // A first backup at work: nothing is complete yet, and nothing damaged.
        if (CBackupIntent::BackupAlive(Utf8(view.Scan().Folder()), Utf8(view.Scan().Name()))) {
            CheckFiles(view, false);
            // Read after CheckFiles, which can find damage of its own even while a first backup is
            // at work.
            const bool sound = m_problems.empty();
            m_report.Line(sound ? "no complete version to check yet" : "the image set is damaged");
            m_report.Result({{"ok", sound},
                             {"versions", nlohmann::json::array()},
                             {"problems", m_problems},
                             {"damaged_files", m_damagedFiles},
                             {"leftover_files", m_leftovers},
                             {"backup", m_backup}});
            return sound ? kExitSuccess : kExitDamage;
        }
        // Files were found but none makes a readable newest version.
        Damage("no complete version of the set can be read: " + CHostReport::CodeText(nRet));
        CheckFiles(view, false);
        m_report.Line("the image set is damaged");
        m_report.Result({{"ok", false},
                         {"problems", m_problems},
                         {"damaged_files", m_damagedFiles},
                         {"leftover_files", m_leftovers},
                         {"backup", m_backup}});
        return kExitDamage;
    }
    const uint32_t versions = static_cast<uint32_t>(view.Versions().size());
    // Versions count from 0, so a set of three takes 0 to 2. This is tested before the files are
    // checked or a password is asked for.
    if (version && *version >= versions)
        return m_report.Misuse("the set has versions 0 to " + std::to_string(versions - 1) + "; --version " +
                               std::to_string(*version) + " is not one of them");
    CheckFiles(view, version.has_value());
    nlohmann::json records = nlohmann::json::array();
    std::u16string password;
    do {
        if (view.IsProtected()) {
            // RC_INVALID_ARG means that the password was given in a wrong way, which is reported
            // as misuse; other failures end the run as errors.
            nRet = m_passwords.Get("Password of the image set " + Utf8(view.Scan().Name()), false, &password);
            if (Failed(nRet)) {
                if (ResultCode(nRet) == RC_INVALID_ARG) return m_report.Misuse(m_passwords.Problem());
                return m_report.Fail(nRet, m_passwords.Problem());
            }
        }
        const uint32_t first = version.value_or(0);
        const uint32_t last = version ? *version : versions - 1;
        // The whole set: several versions at once, each on a reader of its
        // own, every stored block decoded once; where that cannot run, and
        // for one version, each is checked here in turn, decoding all it reads.
        CVerifyStages parallel(m_progress);
        const uint32_t threads = m_threads ? m_threads : CBlockPipeline::DefaultReaderThreads();
        bool precomputed = false;
        // On success `precomputed` tells whether the results can be used. An error here is a stop,
        // which leaves the outer block and skips the loop over the versions.
        if (!version) VO_CHECK(nRet, CheckThroughMemo(set, view, password, last, threads, &parallel, &precomputed));
        for (uint32_t v = first; v <= last; ++v) {
            nlohmann::json record;
            // The data is opened through the version checked (a later
            // version's damage does not hide it), again after a version
            // whose own last file could not open it.
            if (!view.User()) {
                const Result opened = view.OpenData(password, true, v);
                if (ResultCode(opened) == RC_PASSWORD_MISMATCH) {
                    // This return does not reach the wipe at the end, so the password is cleared
                    // here.
                    CPasswordSource::Wipe(&password);
                    return m_report.Fail(opened, "the password is not the set's");
                }
                if (Failed(opened)) {
                    // The view still has no open data after this, so the next version tries again
                    // through its own last file. One version that cannot be opened costs only its
                    // own check.
                    ReportUnreadable(view, v, opened, &record);
                    records.push_back(record);
                    continue;
                }
            }
            VO_CHECK(nRet, CheckVersion(view, v, &record, precomputed ? &parallel.Check(v) : nullptr,
                                        precomputed ? &m_memo : nullptr));
            records.push_back(record);
        }
        // The failed check above leaves only the loop over the versions. Without this test a
        // stopped run would go on to ReportStaged and move the start of the next run.
        if (Failed(nRet)) break;
        // Adds up three kinds of decodes: those of the parallel workers, those made while naming
        // damaged blocks, and those of the view's own reader. It must come before CloseData, as it
        // still asks the view's reader.
        m_decoded = parallel.DecodedBlocks() + m_ownDecodes + (view.User() ? view.User()->DecodedBlocks() : 0);
        if (m_staging.Staged()) ReportStaged(view, precomputed);
    } while (false);
    CPasswordSource::Wipe(&password);
    view.CloseData();
    if (ResultCode(nRet) == RC_STOPPED) return m_report.Fail(nRet, "the check was stopped before its end");
    if (Failed(nRet)) return m_report.Fail(nRet, "the check could not run");
    const bool ok = m_problems.empty();
    m_report.Line(ok ? "the image set is sound" : "the image set is damaged");
    nlohmann::json result = {{"ok", ok},
                             {"versions", records},
                             {"problems", m_problems},
                             {"damaged_files", m_damagedFiles},
                             {"leftover_files", m_leftovers},
                             {"backup", m_backup},
                             {"decoded_blocks", m_decoded}};
    if (!version) result["stored_blocks"] = m_memo.Count();
    if (m_staging.Staged()) result["staged"] = m_staged;
    m_report.Result(result);
    return ok ? kExitSuccess : kExitDamage;
}

// Tries the parallel way in a fixed order: collect the distinct blocks, decode them, then check
// each version against the results. `ran` is true only when all steps succeeded. A failure other
// than a stop is not passed on: the method returns success with `ran` false, and Run checks the
// versions one by one.
Result CVerifyJob::CheckThroughMemo(const std::string& set, CImageSetView& view, const std::u16string& password,
                                    uint32_t last, uint32_t threads, CVerifyStages* stages, bool* ran) {
    Result nRet = RC_OK;
    *ran = false;
    do {
        // Loaded before anything can fail, because ReportStaged needs the start position even when
        // the parallel way does not run.
        if (m_staging.Staged())
            m_stateFound = m_staging.Load(StatePath(view), view.Scan().Record().data(), &m_startPosition);
        if (Failed(stages->Open(set, password, 0, last, threads))) break;  // checked one by one
        Result step = stages->Collect(m_memo);
        if (Succeeded(step)) {
            // A staged run begins at the first stored block at or after the
            // position the last run stopped at; past the end, at the first.
            m_decodeFrom = m_memo.IndexAtPosition(m_startPosition);
            // With blocks at positions 100, 500 and 900, a start of 600 gives index 2; a start of
            // 1000 gives 3, the count, and so goes back to 0.
            if (m_decodeFrom == m_memo.Count()) m_decodeFrom = 0;
            // Must be set before the versions are checked. In a staged run a block not decoded yet
            // is skipped, otherwise the limit on the run would mean nothing; in a full run the
            // check that meets it decodes it.
            m_memo.SetDecodeUnknown(!m_staging.Staged());
            step = stages->Decode(m_memo, m_decodeFrom, m_staging.BlocksToDecode(m_memo.Count()), m_staging.Deadline(),
                                  &m_decodedRun);
        }
        if (Succeeded(step)) step = stages->Check(&m_memo);
        if (ResultCode(step) == RC_STOPPED) {
            nRet = step;  // traced where it stopped
            break;
        }
        *ran = Succeeded(step);
    } while (false);
    if (!*ran) stages->Close();
    return nRet;
}

std::string CVerifyJob::StatePath(const CImageSetView& view) {
    return CStagedVerify::StatePath(Utf8(view.Scan().Folder()), Utf8(view.Scan().Name()));
}

// Reports how much of the set a staged run decoded and keeps the position for the next one. `ran`
// is false when the versions were checked one by one, and the decode counters of the parallel run
// are then not used.
void CVerifyJob::ReportStaged(CImageSetView& view, bool ran) {
    const std::string path = StatePath(view);
    const uint64_t stored = m_memo.Count();
    // Checked one by one, every block was decoded: the next run starts where this one did.
    const uint64_t decoded = ran ? m_decodedRun : stored;
    // With 100 stored blocks, a run of 30 from block 90 ends before block 20, whose position is
    // kept. A run that decodes all 100 comes back to the block it began with. The test for an
    // empty memo also keeps the remainder from dividing by 0.
    const uint64_t next =
        !ran || stored == 0 ? m_startPosition : m_memo.Block((m_decodeFrom + m_decodedRun) % stored).position;
    // A set with no stored blocks counts as fully covered, which avoids dividing 0 by 0.
    const double covered = !ran ? 1.0 : stored ? static_cast<double>(decoded) / static_cast<double>(stored) : 1.0;
    if (m_stateFound == CStagedVerify::StateFound::Ignored)
        m_report.Note("note: " + path + " does not describe this set (or is not a file of its own); it is made anew");
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f%%", covered * 100.0);
    std::string text = ran ? "staged: " + std::to_string(decoded) + " of " + std::to_string(stored) +
                                 " stored blocks decoded (" + percent + "), from data position " +
                                 std::to_string(m_startPosition)
                           : std::string("staged: every stored block was decoded");
    text += "; the next run starts at data position " + std::to_string(next);
    m_report.Line(text);
    // Failing to keep the position is only a warning: the verdict on the set stands, and
    // "state_kept" tells a reader of the JSON about it.
    bool kept = m_staging.Save(path, view.Scan().Record().data(), next);
    if (!kept)
        m_report.Warning("where the next run starts could not be kept in " + path + ": " +
                         CHostReport::SystemReason(errno) + "; it starts at the beginning");
    m_staged = {{"decoded_blocks", decoded},
                {"stored_blocks", stored},
                {"covered", covered},
                {"start_position", m_startPosition},
                {"next_position", next},
                {"state", m_stateFound == CStagedVerify::StateFound::Resumed   ? "resumed"
                          : m_stateFound == CStagedVerify::StateFound::Ignored ? "remade"
                                                                               : "new"},
                {"state_kept", kept}};
}

}  // namespace imgmerge::host
