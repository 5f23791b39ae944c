#include "tools/imgmerge/engine/MergeJob.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "ImgMerge/PnImgMerge/model/InPlaceRule.h"
#include "frame/Trace.h"
#include "imagelib/format/DataIndexTable.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/BlockHashFile.h"
#include "tools/imgmerge/engine/CopyCheck.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/MergerLibrary.h"
#include "tools/imgmerge/engine/RollBack.h"
#include "tools/imgmerge/engine/SizeText.h"
#include "tools/imgmerge/engine/VerifyJob.h"

namespace imgmerge::host {

namespace {

namespace fs = std::filesystem;

constexpr size_t kDamagedNamed = 10;

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }
std::string Num(uint64_t n) { return std::to_string(n); }

uint32_t LibraryKind(BackupKind kind) { return static_cast<uint32_t>(kind); }

// A step text as the library sent it, without what a terminal would act on.
std::string StepText(const uint8_t* message) {
    std::u16string text;
    for (uint32_t i = 0; i < kPathUnits; ++i) {
        char16_t unit = 0;
        std::memcpy(&unit, message + hostmsg::kStepText + i * 2, 2);
        if (!unit) break;
        text += unit < 0x20 || unit == 0x7F ? u'?' : unit;
    }
    return Utf8(text);
}

}  // namespace

CMergeJob::~CMergeJob() { CPasswordSource::Wipe(&m_password); }

BackupKind CMergeJob::DefaultKind(const CImageSetView& view, uint32_t begin, uint32_t end) {
    bool differential = false;
    for (uint32_t v = begin; v <= end; ++v) {
        if (view.VersionKind(v) == BackupKind::Full) return BackupKind::Full;
        differential = differential || view.VersionKind(v) == BackupKind::Differential;
    }
    return differential ? BackupKind::Differential : BackupKind::Incremental;
}

std::string CMergeJob::RangeProblem(const CImageSetView& view, uint32_t begin, uint32_t end, BackupKind kind) {
    const auto count = static_cast<uint32_t>(view.Versions().size());
    const std::string versions = "the set has versions 0 to " + Num(count - 1);
    if (begin >= count) return versions + "; --begin " + Num(begin) + " is not one of them";
    if (end >= count) return versions + "; --end " + Num(end) + " is not one of them";
    if (begin > end)
        return "--begin " + Num(begin) + " comes after --end " + Num(end) +
               "; a range runs from the older "
               "version to the newer";
    if (kind == BackupKind::Full) {
        bool holdsFull = false;
        for (uint32_t v = begin; v <= end; ++v) holdsFull = holdsFull || view.VersionKind(v) == BackupKind::Full;
        if (!holdsFull)
            return "versions " + Num(begin) + " to " + Num(end) +
                   " hold no full backup, so they cannot become one; "
                   "include a full backup in the range or merge into an incremental or differential";
    } else if (begin == 0) {
        return "version 0 starts the set: a range that begins there can only become a full backup, not " +
               BackupKindWithArticle(kind) + " one";
    }
    // One version merged with nothing would only rewrite its files.
    if (begin == end) return "a merge takes two or more versions; --begin and --end both name version " + Num(begin);
    return {};
}

uint32_t CMergeJob::FirstReadVersion(const CImageSetView& view, uint32_t begin, uint32_t end, BackupKind kind) {
    if (kind != BackupKind::Differential) return begin;
    for (uint32_t v = begin; v <= end; ++v)
        if (view.VersionKind(v) == BackupKind::Differential) return begin;
    // A differential result holds every block changed since the last full:
    // the earlier versions back to a differential (kept) or the full (not).
    uint32_t first = begin;
    for (uint32_t v = begin; v-- > 0;) {
        if (view.VersionKind(v) == BackupKind::Full) break;
        first = v;
        if (view.VersionKind(v) == BackupKind::Differential) break;
    }
    return first;
}

CMergeJob::Listing CMergeJob::ListFiles() const {
    Listing files;
    std::error_code ec;
    const std::string folder = Utf8(m_view.Scan().Folder());
    const std::string prefix = Utf8(m_view.Scan().Name()) + "_";
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !entry.is_regular_file(ec)) continue;
        if (!name.ends_with(".kzi") && !name.ends_with(".T")) continue;
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        files[name] = {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
    }
    return files;
}

int CMergeJob::Prepare() {
    Result nRet = m_view.Open(m_request.set);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        return m_report.Fail(nRet, ResultCode(nRet) == RC_FILE_NOT_FOUND
                                       ? "no image set " + m_request.set + " was found"
                                       : "cannot read the image set " + m_request.set);
    }
    if (m_view.ChainDamaged()) {
        for (const std::string& text : m_view.ChainDamageTexts()) m_report.Note(text);
        return m_report.Refuse("damage", kExitDamage, CImageSetView::kChainMergeRefusal);
    }
    const BackupKind kind =
        m_request.kind.value_or(m_request.begin <= m_request.end && m_request.end < m_view.Versions().size()
                                    ? DefaultKind(m_view, m_request.begin, m_request.end)
                                    : BackupKind::Full);
    if (const std::string problem = RangeProblem(m_view, m_request.begin, m_request.end, kind); !problem.empty())
        return m_report.Misuse(problem);
    m_plan.kind = kind;
    m_plan.firstRead = FirstReadVersion(m_view, m_request.begin, m_request.end, kind);
    m_versionsBefore = static_cast<uint32_t>(m_view.Versions().size());

    // Every file the merge reads or rewrites must be there, and nothing a
    // killed backup left may stand where the merge puts its new files.
    for (const ImageSetRejectedFile& r : m_view.Scan().Rejected()) {
        if (r.reason != ImageSetRejectedFile::kUnfinished) continue;
        return m_report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_VERSION_OUT_OF_RANGE),
                             "the file " + Utf8(r.path) +
                                 " belongs to no complete version (a backup that never "
                                 "finished left it); move it away, with any later file of the set, before merging");
    }
    for (uint32_t n : m_view.MissingFiles()) {
        uint32_t owner = 0;
        for (uint32_t v = 0; v < m_versionsBefore; ++v)
            if (n >= m_view.Versions()[v].firstFileNumber && n <= m_view.Versions()[v].lastFileNumber) owner = v;
        if (owner < m_plan.firstRead) continue;  // only referred to, never read
        return m_report.Refuse("damage", kExitDamage,
                               "image file number " + Num(n) + " (of version " + Num(owner) + ") is missing: " +
                                   Utf8(CImageSetScan::ImageFilePath(m_view.Scan().Folder(), m_view.Scan().Name(), n)) +
                                   "; the merge needs it, and nothing was changed");
    }

    if (m_view.IsProtected()) {
        nRet = m_passwords.Get("Password of the image set " + Utf8(m_view.Scan().Name()), false, &m_password);
        if (!m_passwords.Warning().empty()) m_report.Warning(m_passwords.Warning());
        if (Failed(nRet)) {
            if (ResultCode(nRet) == RC_INVALID_ARG) return m_report.Misuse(m_passwords.Problem());
            return m_report.Fail(nRet, m_passwords.Problem());
        }
    } else if (m_passwords.Given()) {
        m_report.Warning("the set has no password; the password given is not used");
    }
    // Through the newest version: the plan reads the range and every later version.
    nRet = m_view.OpenData(m_password, false, static_cast<uint32_t>(m_view.Versions().size() - 1));
    if (ResultCode(nRet) == RC_PASSWORD_MISMATCH) return m_report.Fail(nRet, "the password is not the set's");
    if (Failed(nRet)) return m_report.Fail(nRet, "cannot read the data of the image set " + m_request.set);

    // A merge that keeps its stored blocks in place copies none: none is read to check it.
    m_plan.inPlace = m_request.inPlace && MayKeepInPlace();
    m_progress.Begin(m_request.check && !m_plan.inPlace ? "check" : "plan", 0, "blocks");
    nRet = PlanCopy();
    if (Succeeded(nRet) && m_plan.inPlace) {
        ChooseInPlace();
        // Compaction copies after all: the blocks it copies are checked first.
        if (!m_plan.inPlace && m_request.check) {
            const std::vector<MergeFileShare> files = m_plan.rangeFiles;
            const BackupKind kind = m_plan.kind;
            const uint32_t firstRead = m_plan.firstRead;
            m_plan = MergePlan();
            m_plan.kind = kind;
            m_plan.firstRead = firstRead;
            m_plan.compacts = true;
            nRet = PlanCopy();
            m_plan.rangeFiles = files;
        }
    }
    if (Succeeded(nRet)) nRet = PlanLater();
    m_progress.End();
    m_view.CloseData();
    // The check's zone tables and read buffers are gone: their pages go back
    // before the merge builds its own.
    plat::ReturnFreeMemory();
    if (ResultCode(nRet) == RC_STOPPED) return m_report.Fail(nRet, "the merge was stopped before it changed anything");
    if (Failed(nRet)) {
        const std::string what = m_what.empty() ? "cannot read the versions to merge" : m_what;
        // Records that do not hold together are damage, whatever they would have cost.
        if (ResultCode(nRet) == RC_BAD_DATA)
            return m_report.Damage(nRet, what + " (the set is damaged: run imgmerge verify); nothing was changed");
        return m_report.Fail(nRet, what);
    }
    if (m_damagedCount) {
        std::string text = Num(m_damagedCount) +
                           " block(s) the merge would copy are damaged, and a merge deletes "
                           "their only other copy; nothing was changed:";
        nlohmann::json blocks = nlohmann::json::array();
        for (const Damaged& d : m_damaged) {
            text += "\n  version " + Num(d.version) + ", " + (d.file.empty() ? "no file" : d.file) + ": volume " +
                    Num(d.volume) + " zone " + Num(d.zone) + " block " + Num(d.block) + " (" +
                    CHostReport::CodeText(d.result) + ")";
        }
        if (m_damagedCount > m_damaged.size())
            text += "\n  ... and " + Num(m_damagedCount - m_damaged.size()) + " more";
        return m_report.Refuse("damage", kExitDamage, text);
    }
    return CheckSpace();
}

uint64_t MergePlan::RangeData() const {
    uint64_t bytes = 0;
    for (const MergeFileShare& f : rangeFiles) bytes += f.dataBytes;
    return bytes;
}

uint64_t MergePlan::RangeDead() const {
    uint64_t bytes = 0;
    for (const MergeFileShare& f : rangeFiles) bytes += f.DeadBytes();
    return bytes;
}

// The merger's own rule, so that the plan says what the merge will do.
bool CMergeJob::MayKeepInPlace() const {
    return RangeMayStayInPlace(static_cast<uint32_t>(m_plan.kind), m_request.begin, m_request.end,
                               m_view.Versions().size(), [&](size_t v) {
                                   return m_view.VersionKind(static_cast<uint32_t>(v)) == BackupKind::Incremental;
                               });
}

void CMergeJob::ChooseInPlace() {
    // Kept in place the range's files hold the dead bytes on; past the
    // threshold the merge copies, which writes the live blocks alone.
    const uint64_t data = m_plan.RangeData(), dead = m_plan.RangeDead();
    if (data > 0 && dead * 100 > data * uint64_t{m_request.compactPercent}) {
        m_plan.inPlace = false;
        m_plan.compacts = true;
    }
}

Result CMergeJob::PlanCopy() {
    Result nRet = RC_OK;
    do {
        // The range's files, by file number.
        std::map<uint32_t, size_t> rangeFile;
        m_plan.rangeFiles.clear();
        for (const ImageSetFile& file : m_view.Scan().Files()) {
            if (file.zone.versionNumber < m_request.begin || file.zone.versionNumber > m_request.end) continue;
            rangeFile[file.zone.fileNumber] = m_plan.rangeFiles.size();
            m_plan.rangeFiles.push_back({fs::path(Utf8(file.path)).filename().string(), file.zone.dataLength, 0});
        }
        const bool checking = m_request.check && !m_plan.inPlace;
        VO_CHECK(nRet, m_view.ShowVersion(m_request.end));
        uint32_t volumes = 0;
        VO_CHECK(nRet, m_view.VolumeCount(&volumes));
        // The blocks to copy are checked in batches, each read with a read per run of neighbours.
        CCopyCheck check;
        uint32_t volume = 0, zone = 0;
        if (checking)
            VO_CHECK(nRet, check.Init(m_view, m_password, [&](const VoDataIndexRecord& r, Result failure) {
                NoteDamaged(volume, zone, r, failure);
            }));
        uint64_t walked = 0;
        for (volume = 0; volume < volumes && Succeeded(nRet); ++volume) {
            ComPtr<IVoVolNorAccessor> accessor;
            VO_CHECK(nRet, m_view.VolumeAccessor(volume, &accessor));
            std::vector<VoBlockZoneInfo> zones;
            VO_CHECK(nRet, CImageSetView::VolumeZones(accessor.Get(), &zones));
            auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor.Get());
            if (!source) VO_FAIL(nRet, RC_NO_OBJECT);
            for (zone = 0; zone < zones.size() && Succeeded(nRet); ++zone) {
                VoBlockZoneInfo info{};
                const CDataIndexTable* table = nullptr;
                VO_CHECK(nRet, source->GetZoneTable(zone, &info, &table));
                // A table wholly in block order is walked where it lies: looking a
                // block up in it never reorders it.  Any other is copied first, as
                // reading a block through the accessor may re-sort it under the walk.
                std::vector<VoDataIndexRecord> copied;
                const bool inPlace =
                    table->CurrentOrder() == CDataIndexTable::Order::ByBlock && table->SortedCount() == table->Count();
                if (!inPlace) copied.assign(table->Records(), table->Records() + table->Count());
                const VoDataIndexRecord* const first = inPlace ? table->Records() : copied.data();
                const size_t count = table->Count();
                m_plan.indexBytes += count * sizeof(VoDataIndexRecord);
                m_progress.SetTotal(walked + count);
                check.Begin(accessor.Get(), zone, info);
                for (const VoDataIndexRecord& r : std::span(first, count)) {
                    VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
                    m_progress.Update(++walked);
                    const ImageSetFile* file = m_view.FileAtPosition(r.position);
                    const uint32_t version = file ? file->zone.versionNumber : 0;
                    // Only bytes a file holds count towards the space the copy needs: a
                    // stored size beyond them is damage, never a reason to ask for more.
                    const bool held =
                        file && r.storedSize <= file->zone.dataLength - (r.position - file->zone.firstPosition);
                    if (const auto in = file ? rangeFile.find(file->zone.fileNumber) : rangeFile.end();
                        held && in != rangeFile.end())
                        m_plan.rangeFiles[in->second].liveBytes += r.storedSize;
                    if (file && version < m_plan.firstRead) continue;  // the result keeps referring to it
                    ++m_plan.copyBlocks;
                    if (held) m_plan.copyBytes += r.storedSize;
                    if (!checking && (held || !file)) continue;
                    if (!file) {
                        NoteDamaged(volume, zone, r, MakeResult(__LINE__, MODULE_MERGE, RC_NOT_PRESENT));
                        continue;
                    }
                    if (!held) {
                        NoteDamaged(volume, zone, r, MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA));
                        continue;
                    }
                    VO_CHECK(nRet, check.Add(r));
                }
                if (Succeeded(nRet) && checking) VO_CHECK(nRet, check.Flush());
            }
        }
    } while (false);
    return nRet;
}

void CMergeJob::NoteDamaged(uint32_t volume, uint32_t zone, const VoDataIndexRecord& r, Result failure) {
    ++m_damagedCount;
    if (m_damaged.size() >= kDamagedNamed) return;
    const ImageSetFile* file = m_view.FileAtPosition(r.position);
    const uint32_t version = file ? file->zone.versionNumber : 0;
    m_damaged.push_back({volume, zone, r.blockNumber, version, file ? Utf8(file->path) : "", failure});
}

Result CMergeJob::PlanLater() {
    Result nRet = RC_OK;
    do {
        for (uint32_t version = m_request.end + 1; version < m_versionsBefore && Succeeded(nRet); ++version) {
            const VoVersionRecord& record = m_view.Versions()[version];
            m_plan.laterFiles += record.lastFileNumber - record.firstFileNumber + 1;
            VO_CHECK(nRet, m_view.ShowVersion(version));
            uint32_t volumes = 0;
            VO_CHECK(nRet, m_view.VolumeCount(&volumes));
            for (uint32_t v = 0; v < volumes && Succeeded(nRet); ++v) {
                ComPtr<IVoVolNorAccessor> accessor;
                VO_CHECK(nRet, m_view.VolumeAccessor(v, &accessor));
                std::vector<VoBlockZoneInfo> zones;
                VO_CHECK(nRet, CImageSetView::VolumeZones(accessor.Get(), &zones));
                // Loading the zones checked each count against the records of its data index.
                for (const VoBlockZoneInfo& zone : zones)
                    m_plan.laterIndexBytes += uint64_t{zone.blockCount} * sizeof(VoDataIndexRecord);
            }
        }
    } while (false);
    return nRet;
}

int CMergeJob::CheckSpace() {
    const std::string folder = Utf8(m_view.Scan().Folder());
    struct statvfs fsInfo {};
    if (statvfs(folder.c_str(), &fsInfo) != 0)
        return m_report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_SYSTEM_CALL_FAILED),
                             "cannot learn the free space of " + folder);
    m_plan.freeBytes = static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
    // The new version's blocks and indexes (also kept once more while the
    // later versions are rebased), and for every later file its rewritten
    // indexes and tail with their before-images in the journal.
    const uint64_t limit = m_view.FileSizeLimit() ? m_view.FileSizeLimit() : m_view.MaxFileSize();
    // Kept in place, the merge writes heads and tails alone.
    const uint64_t copy = m_plan.inPlace ? 0 : m_plan.copyBytes;
    const uint64_t newFiles = m_plan.inPlace ? 0 : 1 + (limit ? copy / limit : 0);
    const uint64_t merged = m_plan.inPlace ? kFileOverhead : copy + 2 * m_plan.indexBytes + newFiles * kFileOverhead;
    const uint64_t later = 2 * m_plan.laterIndexBytes + m_plan.laterFiles * 2 * kFileOverhead;
    const uint64_t need = merged + later;
    m_plan.needBytes = need + need * kMarginPercent / 100 + kMarginBytes;
    if (m_plan.needBytes <= m_plan.freeBytes) return kExitSuccess;
    return m_report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_DISK_FULL),
                         "the folder " + folder + " has " + CSizeText::Format(m_plan.freeBytes) +
                             " free and the merge "
                             "needs about " +
                             CSizeText::Format(m_plan.needBytes) + " (" + CSizeText::Format(merged) +
                             " for the merged version, " + CSizeText::Format(later) +
                             " for the later versions and their "
                             "journal, and a margin); nothing was changed");
}

uint32_t CMergeJob::HostMessage(const void* message, uint32_t messageSize, void*, uint32_t, uintptr_t context) {
    auto* self = reinterpret_cast<CMergeJob*>(context);
    if (!self || !message || messageSize < kHostMessageSize) return MakeResult(__LINE__, MODULE_MERGE, RC_INVALID_ARG);
    const auto* block = static_cast<const uint8_t*>(message);
    uint32_t kind = 0;
    std::memcpy(&kind, block + hostmsg::kKind, sizeof kind);
    if (kind == hostmsg::kKindStep) {
        std::lock_guard<std::mutex> lock(self->m_stepLock);
        self->m_steps.push_back(StepText(block));
        return RC_OK;
    }
    if (kind == hostmsg::kKindDiskFull) {
        // Nobody is at hand to free space: give up, and the merge is rolled back.
        self->m_diskFull.store(true);
        return MakeResult(__LINE__, MODULE_MERGE, RC_DISK_FULL);
    }
    return RC_OK;
}

void CMergeJob::ShowSteps() {
    std::vector<std::string> steps;
    {
        std::lock_guard<std::mutex> lock(m_stepLock);
        steps.swap(m_steps);
    }
    for (const std::string& step : steps) {
        // The line is cleared for the step's text and goes on where it was.
        m_progress.End();
        m_report.Note("imgmerge " + m_report.Command() + ": " + step);
        m_progress.Begin("merge", m_plan.copyBytes, "bytes");
        m_progress.Update(m_shownBytes);
    }
}

int CMergeJob::RunMerger() {
    CMergerLibrary library;
    std::string problem;
    Result nRet = library.Load(&problem);
    if (Failed(nRet)) return m_report.Fail(nRet, problem);
    IVoImgMerger* merger = library.Merger();
    // Set for every merge: a prune runs several in one process.
    if (!library.KeepStoredRunsInPlace(m_plan.inPlace) && m_plan.inPlace)
        return m_report.Fail(MakeResult(__LINE__, MODULE_MERGE, RC_UNSUPPORTED),
                             "the merger cannot keep stored blocks in place; nothing was changed");
    const uint32_t hostBlock[kHostBlockWords] = {};
    nRet = merger->SetCallback(&CMergeJob::HostMessage, reinterpret_cast<uintptr_t>(this), 0, hostBlock);
    if (Failed(nRet)) return m_report.Fail(nRet, "the merger does not take this program's message function");
    const std::u16string image =
        plat::Utf8ToUtf16(fs::absolute(Utf8(m_view.NewestLastFile().path)).lexically_normal().string());
    nRet = merger->Init(image.c_str(), m_password.empty() ? nullptr : m_password.c_str(), LibraryKind(m_plan.kind),
                        m_request.begin, m_request.end);
    if (Failed(nRet))
        return m_report.Fail(nRet, "the merger refuses versions " + Num(m_request.begin) + " to " + Num(m_request.end) +
                                       "; nothing was changed");

    m_before = ListFiles();
    const auto start = std::chrono::steady_clock::now();
    // The worker says when Merge has returned, so that its time is the merge's own.
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    Result merged = RC_OK;
    m_progress.Begin("merge", m_plan.copyBytes, "bytes");
    std::thread worker([&] {
        // Ctrl-C and SIGTERM go to the polling thread: they cut its wait short.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        merged = merger->Merge();
        {
            std::lock_guard<std::mutex> lock(doneLock);
            done = true;
        }
        doneSignal.notify_one();
    });
    bool stopAsked = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(doneLock);
            // A signal ends the wait at once (its handler interrupts it), so that
            // the stop reaches a short merge before it commits, not a poll later.
            const auto woken = [&] { return done || (CInterruptFlag::Requested() && !stopAsked); };
            doneSignal.wait_for(lock, std::chrono::milliseconds(kPollMs), woken);
            if (done) break;
        }
        if (CInterruptFlag::Requested() && !stopAsked) {
            stopAsked = true;
            merger->Stop(0);  // seen at the merge's next progress report
        }
        ShowSteps();
        uint8_t info[progress::kSize] = {};
        if (Succeeded(merger->GetProgressInfo(info))) {
            uint32_t percent = 0;
            std::memcpy(&percent, info + progress::kPercent, sizeof percent);
            m_shownBytes = m_plan.copyBytes * std::min(percent, 100u) / 100;
            m_progress.Update(m_shownBytes);
        }
    }
    worker.join();
    ShowSteps();
    m_progress.End();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (Succeeded(merged)) {
        if (stopAsked) m_report.Warning("the stop came after the merge had committed: the merge is done");
        return Finish(seconds);
    }

    // Undo it at once from its journal; the journal stays when that fails.
    const std::string folder = Utf8(m_view.Scan().Folder());
    const bool diskFull = m_diskFull.load() || ResultCode(merged) == RC_DISK_FULL;
    // A stop may end the merge through a failure it cut short (a write retry
    // no longer waited out): it is still the stop that ended it.
    const bool stopped = ResultCode(merged) == RC_STOPPED || stopAsked;
    const Result ended = stopped ? MakeResult(__LINE__, MODULE_MERGE, RC_STOPPED) : merged;
    const std::string cause = stopped    ? "the merge was stopped"
                              : diskFull ? "the disk of " + folder + " filled up during the merge"
                                         : "the merge failed";
    // The merger journals before its first change: without a journal there is
    // nothing to roll back.
    if (!CRollBack::HasLeftovers(folder))
        return m_report.Fail(ended, cause + " before it had changed anything; the set is as it was");
    m_report.Note("imgmerge " + m_report.Command() + ": " + cause + "; rolling it back");
    RollBackOutcome outcome;
    std::string rollProblem;
    const Result rolled = CRollBack::Run(folder, merger, &outcome, &rollProblem);
    if (Failed(rolled)) {
        const std::string fix = diskFull || ResultCode(rolled) == RC_DISK_FULL
                                    ? "free space in " + folder
                                    : "fix what keeps the files of " + folder + " from being written (see the trace)";
        m_report.Fail(ended, cause);
        return m_report.Refuse("rollback", kExitNotRolledBack,
                               "the roll-back could not finish either (" + CHostReport::CodeText(rolled) +
                                   "): the set "
                                   "is half-merged and its journal is kept; " +
                                   fix + ", then run imgmerge recover " + folder);
    }
    return m_report.Fail(ended, cause + "; it was rolled back and the set is as it was");
}

int CMergeJob::Finish(double seconds) {
    const Listing after = ListFiles();
    nlohmann::json created = nlohmann::json::array(), deleted = nlohmann::json::array();
    uint64_t sizeBefore = 0, sizeAfter = 0;
    const auto same = [](const Listing& listing, const std::string& name, const Listed& file) {
        const auto found = listing.find(name);
        return found != listing.end() && found->second.inode == file.inode;
    };
    for (const auto& [name, file] : m_before) {
        sizeBefore += file.size;
        if (!same(after, name, file)) deleted.push_back(name);
    }
    for (const auto& [name, file] : after) {
        sizeAfter += file.size;
        if (!same(m_before, name, file)) created.push_back(name);
    }
    const uint64_t freed = sizeBefore > sizeAfter ? sizeBefore - sizeAfter : 0;
    uint32_t versions = 0;
    CImageSetView merged;
    if (Succeeded(merged.Open(Utf8(m_view.Scan().Folder() + u"/" + m_view.Scan().Name())))) {
        versions = static_cast<uint32_t>(merged.Versions().size());
        KeepBlockHashes(merged);
    }
    const std::string name = Utf8(m_view.Scan().Name());
    // A merge that kept the range's files made and deleted none: it copied nothing.
    const bool inPlace = m_request.inPlace && created.empty() && deleted.empty();
    const uint64_t copiedBytes = inPlace ? 0 : m_plan.copyBytes, copiedBlocks = inPlace ? 0 : m_plan.copyBlocks;
    char line[512];
    std::snprintf(line, sizeof line,
                  "merged versions %u to %u of %s into version %u (%s): %u version(s) now; %s copied in %llu "
                  "block(s)%s, %zu file(s) made, %zu deleted, %s freed, in %.1f s",
                  m_request.begin, m_request.end, name.c_str(), m_request.begin, BackupKindName(m_plan.kind), versions,
                  CSizeText::Format(copiedBytes).c_str(), static_cast<unsigned long long>(copiedBlocks),
                  inPlace ? " (stored blocks kept in place)" : "", created.size(), deleted.size(),
                  CSizeText::Format(freed).c_str(), seconds);
    m_report.Line(line);
    std::error_code ec;
    if (fs::exists(CRollBack::RecoveryFolder(Utf8(m_view.Scan().Folder())), ec))
        m_report.Warning("the merge left its recovery folder behind; the next mutating command removes it");
    int status = kExitSuccess;
    if (m_request.verify) status = Verify();
    m_report.Result({{"set", name},
                     {"folder", Utf8(m_view.Scan().Folder())},
                     {"range", {m_request.begin, m_request.end}},
                     {"kind", BackupKindName(m_plan.kind)},
                     {"version", m_request.begin},
                     {"versions", versions},
                     {"bytes_copied", copiedBytes},
                     {"blocks_copied", copiedBlocks},
                     {"in_place", inPlace},
                     {"files_created", created},
                     {"files_deleted", deleted},
                     {"bytes_freed", freed},
                     {"seconds", seconds},
                     {"verified", m_request.verify ? nlohmann::json(status == kExitSuccess) : nlohmann::json()}});
    return status;
}

// A version restores as before when it lies after the range (renumbered) or
// is its newest (merged): the hashes of the newest version and of the last full
// still hold for it, under its new record.  Those of a version merged away go.
void CMergeJob::KeepBlockHashes(CImageSetView& merged) {
    const std::string folder = Utf8(m_view.Scan().Folder()), name = Utf8(m_view.Scan().Name());
    const auto& before = m_view.Versions();
    const uint32_t shift = m_request.end - m_request.begin;
    for (const std::string& path : {BlockHashPath(folder, name), FullBlockHashPath(folder, name)}) {
        BlockHashKey key{};
        if (!ReadBlockHashKey(path, &key)) continue;
        const auto described = std::find_if(before.begin(), before.end(), [&key](const VoVersionRecord& record) {
            return std::memcmp(&record, &key.version, sizeof record) == 0;
        });
        if (described == before.end()) continue;  // describes no version: never believed anyway
        const auto version = static_cast<uint32_t>(described - before.begin());
        if (version < m_request.begin) continue;  // untouched
        if (version < m_request.end) {
            std::error_code ec;
            fs::remove(path, ec);  // its version is gone
            continue;
        }
        const uint32_t now = version - shift;
        if (now < merged.Versions().size()) (void)RenumberBlockHashes(path, *described, merged.Versions()[now]);
    }
    // A full made of the newest versions is the full the next differential
    // builds on, and the newest version's hashes are its own.
    BlockHashKey newest{};
    if (m_plan.kind == BackupKind::Full && m_request.begin < merged.Versions().size() &&
        ReadBlockHashKey(BlockHashPath(folder, name), &newest) &&
        std::memcmp(&newest.version, &merged.Versions()[m_request.begin], sizeof newest.version) == 0)
        (void)CopyBlockHashes(BlockHashPath(folder, name), FullBlockHashPath(folder, name));
    DeriveFullBlockHashes(merged, folder, name);
}

namespace {

// Hands `visit` the records of the first zone of every volume of `version`,
// in block order: a table in that order already is walked where it lies, any
// other is copied and sorted first.
template <typename Visit>
bool ForEachVolumeInBlockOrder(CImageSetView& view, const std::u16string& password, uint32_t version, Visit&& visit) {
    if (Failed(view.OpenData(password, false, version))) return false;
    const Result walked = view.ForEachZoneTable(
        [&](uint32_t volume, IVoVolNorAccessor*, uint32_t zone, const VoBlockZoneInfo&,
            const CDataIndexTable& table) -> Result {
            if (zone != 0) return VO_MAKE(RC_UNSUPPORTED);  // the hash file knows one zone per volume
            std::vector<VoDataIndexRecord> sorted;
            const bool inOrder =
                table.CurrentOrder() == CDataIndexTable::Order::ByBlock && table.SortedCount() == table.Count();
            if (!inOrder) {
                sorted.assign(table.Records(), table.Records() + table.Count());
                std::sort(sorted.begin(), sorted.end(), [](const VoDataIndexRecord& a, const VoDataIndexRecord& b) {
                    return a.blockNumber < b.blockNumber;
                });
            }
            visit(volume, std::span<const VoDataIndexRecord>(inOrder ? table.Records() : sorted.data(), table.Count()));
            return Result{RC_OK};
        },
        [](uint32_t, Result) {});
    view.CloseData();
    return Succeeded(walked);
}

bool SameStoredBlock(const VoDataIndexRecord& a, const VoDataIndexRecord& b) {
    return a.blockNumber == b.blockNumber && a.position == b.position && a.storedSize == b.storedSize &&
           a.plainSize == b.plainSize && a.dataCrc == b.dataCrc;
}

}  // namespace

// A full merged from the oldest versions is a version no backup hashed; but a
// block the newest version holds by the full's own record is the full's stored
// block, and the newest version's hash of it is the full's.  Those become the
// hashes of the full, so that the next differential decodes nothing but, at
// most, a block the newer versions stored anew with the full's CRC.
void CMergeJob::DeriveFullBlockHashes(CImageSetView& merged, const std::string& folder, const std::string& name) {
    const uint32_t full = m_request.begin;
    const auto& versions = merged.Versions();
    BlockHashKey key{};
    std::vector<std::vector<VoDataIndexRecord>> ofNewest;
    CBlockHashReader newest;
    CBlockHashWriter derived;
    do {
        if (m_plan.kind != BackupKind::Full || versions.size() <= full + 1u) break;
        // Only hashes that describe the newest version as it now stands.
        if (!ReadBlockHashKey(BlockHashPath(folder, name), &key) ||
            std::memcmp(&key.version, &versions.back(), sizeof key.version) != 0)
            break;
        // The newest version's records are copied; the full's are walked
        // where they lie, against them, once the view shows the full.
        const bool copied = ForEachVolumeInBlockOrder(merged, m_password, static_cast<uint32_t>(versions.size() - 1),
                                                      [&](uint32_t volume, std::span<const VoDataIndexRecord> records) {
                                                          ofNewest.resize(volume + 1);
                                                          ofNewest[volume].assign(records.begin(), records.end());
                                                      });
        if (!copied) break;
        uint64_t entries = 0;
        for (const auto& records : ofNewest) entries += records.size();
        if (!newest.Open(BlockHashPath(folder, name), key, entries) || !derived.Create(FullBlockHashPath(folder, name)))
            break;
        uint32_t fullVolumes = 0;
        bool matched = true;
        const bool walked =
            ForEachVolumeInBlockOrder(merged, m_password, full,
                                      [&](uint32_t v, std::span<const VoDataIndexRecord> records) {
                                          fullVolumes = v + 1;
                                          if (v >= ofNewest.size()) {
                                              matched = false;
                                              return;
                                          }
                                          size_t n = 0;
                                          for (const VoDataIndexRecord& record : records) {
                                              while (n < ofNewest[v].size() &&
                                                     ofNewest[v][n].blockNumber < record.blockNumber)
                                                  ++n;
                                              BlockHash hash{};
                                              if (n < ofNewest[v].size() && SameStoredBlock(record, ofNewest[v][n]) &&
                                                  newest.Find(v, record.blockNumber, &hash))
                                                  derived.Add(v, record.blockNumber, hash);
                                          }
                                      });
        BlockHashKey fullKey = key;
        fullKey.version = versions[full];
        // Only a speed-up: without the file the next differential compares by decoding.
        if (!walked || !matched || fullVolumes != ofNewest.size() || derived.Broken() ||
            !derived.Commit(fullKey, fullVolumes))
            derived.Abandon();
    } while (false);
}

int CMergeJob::Verify() {
    // The verify's own lines go to standard error, beside the merge's.  One
    // run over the whole set asks for the password (if it must) once.
    CHostReport quiet("verify", false, stderr, stderr);
    CProgressLine line(ProgressMode::Never, false);
    const std::string set = Utf8(m_view.Scan().Folder() + u"/" + m_view.Scan().Name());
    const int status = CVerifyJob(quiet, line, m_passwords).Run(set, std::nullopt);
    if (status != kExitSuccess) return m_report.Refuse("damage", status, "the merged set does not verify (see above)");
    m_report.Note("imgmerge " + m_report.Command() + ": the merged set verifies");
    return kExitSuccess;
}

int CMergeJob::PlanOnly(const MergeRequest& request) {
    m_request = request;
    return Prepare();
}

int CMergeJob::Run(const MergeRequest& request) {
    m_request = request;
    if (const int status = Prepare(); status != kExitSuccess) return status;
    return RunMerger();
}

}  // namespace imgmerge::host
