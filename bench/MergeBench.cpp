// Merges of a backup chain against copying the files they must copy, on the
// same disk, in the same run.
//
//   Merge/incrementals/one-later    versions 1 and 2 (incrementals of 8 %) into an
//                                   incremental; version 3 (1 %) is rebased
//   Merge/incrementals/eight-later  the same range; versions 3..10 (2 % each, 16
//                                   times the one later version's data) are rebased
//   Merge/into-full                 versions 0 (the full backup) and 1 into a full;
//                                   versions 2 and 3 are rebased
//   Merge/into-full/sparse-16x      the same on a volume 16 times as large that
//                                   stores the same blocks (every 16th block)
//   Recovery/incrementals           the first merge crashed right before its commit
//                                   (fault injection, in a child process), rolled back
//
// Every merge runs on a fresh copy of its set, dropped from the page cache,
// and is timed between two plain copies of the selected versions' files
// (read and write in 4 MiB pieces, each file fsynced), each from the same
// page cache state: "x_copy" is the merge's time over the faster copy's
// (1.00: as fast as copying).  The platform layer's counters give what the merge read, wrote,
// and synced; "read_amp" is bytes read over the stored bytes of the new
// version; the peak RSS is the growth of this process's high-water mark
// during the merge.  The rebase is timed from the host's step messages.
//
// Environment: BENCH_SIZE_MIB (volume size, default 1024), IMGMERGE_BENCH_DIR
// (work folder, default BIN/../work; must be on the disk to be measured).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "bench/BenchChain.h"
#include "bench/BenchDisk.h"
#include "bench/BenchVolume.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/image/VoImgUser.h"
#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/IoCounters.h"
#include "platform/Platform.h"

namespace imgmerge::bench {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSeed = 0x5EEDF00D20260117ull;
constexpr uint64_t kDefaultSizeMib = 1024;
constexpr uint32_t kSelectedPermille = 80;    // each incremental of the range: 8 %
constexpr uint32_t kSmallLaterPermille = 10;  // the one small later version: 1 %
constexpr uint32_t kEightLaterPermille = 20;  // eight later versions of 2 %: 16 times that
constexpr uint32_t kSparseSpread = 16;        // the sparse volume: 16 times the size, the same blocks
constexpr const char* kSetName = "merge";

// What one merge cost.
struct Figures {
    double seconds = 0;
    double copySeconds = 0;  // the plain copy timed next to it
    double rebaseSeconds = 0;
    // The phases as the host sees them: analysis and journal set-up before the
    // first step, the copy of the range, the rebase, the commit and clean-up.
    double prepareSeconds = 0, rangeSeconds = 0, finishSeconds = 0;
    plat::io::Counts io;
    uint64_t newVersionBytes = 0;  // stored bytes of the merged version's files
    uint64_t selectedBytes = 0;    // bytes of the selected versions' files
    uint64_t peakRssGrowth = 0;
    uint64_t memoryLimit = 0;  // 32 MiB + 16 bytes per stored block of the range
    double recoverySeconds = 0;
};

struct Scenario {
    const char* name;
    const CBenchChain* chain;
    uint32_t begin, end, kind;
    uint64_t storedBlocks;  // stored blocks of the selected versions
    std::vector<Figures> runs;
    std::string failure;  // why a run failed
};

// Median seconds of a small write and fsync of a file, and of a new name and
// fsync of its folder, on the file system of the run folder.
struct SyncCost {
    double file = 0, folder = 0;
};

struct Run {
    std::string folder;
    bool madeFolder = false;
    std::string runFolder;
    uint64_t volumeBytes = 0;
    std::unique_ptr<CBenchChain> one;     // F, I 8 %, I 8 %, I 1 %
    std::unique_ptr<CBenchChain> eight;   // F, I 8 %, I 8 %, 8 x I 2 %
    std::unique_ptr<CBenchChain> sparse;  // F, I 8 %, I 1 % on a volume 16 times as large
    std::vector<Scenario> scenarios;
    std::vector<Figures> recoveries;
    uint64_t commitCall = 0;  // the mutating call that commits the first merge
    SyncCost syncCost;        // measured once the merges are done
};

Run* g_run = nullptr;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

template <typename Fn>
double Timed(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return Seconds(start, std::chrono::steady_clock::now());
}

std::string Describe(Result r) {
    char text[96];
    const char* name = ResultCodeName(ResultCode(r));
    std::snprintf(text, sizeof(text), "result 0x%08" PRIX32 " (%s, line %" PRIu32 ")", r, name ? name : "?",
                  ResultLine(r));
    return text;
}

// ---- memory -----------------------------------------------------------------

uint64_t StatusKib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, length, key) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
    return 0;
}

// Sets the high-water mark back to the present RSS (Linux 4.0 and later).
bool ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

// ---- the set on disk ----------------------------------------------------------

std::vector<std::string> SetFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".kzi") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// A fresh copy of the chain's set in the run folder, out of the page cache.
bool CopySet(const CBenchChain& chain) {
    std::error_code ec;
    fs::remove_all(g_run->runFolder, ec);
    fs::create_directories(g_run->runFolder, ec);
    if (ec) return false;
    std::vector<std::string> copies;
    for (uint32_t v = 0; v < chain.VersionCount(); ++v) {
        copies.push_back(chain.FileIn(g_run->runFolder, v));
        if (!fs::copy_file(chain.FileOf(v), copies.back(), ec)) return false;
    }
    return DropFromPageCache(copies) && DropFromPageCache(chain.Files()) && SettleFileSystem(g_run->runFolder);
}

// The plain copy of the selected files into the run folder: 4 MiB reads and
// writes, each copy fsynced.
bool PlainCopy(const std::vector<std::string>& files, std::vector<std::string>* made) {
    CAlignedBuffer buffer(kPlainPieceSize);
    if (!buffer.Data()) return false;
    for (const std::string& from : files) {
        made->push_back(g_run->runFolder + "/" + fs::path(from).filename().string() + ".copy");
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(made->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = in >= 0 && out >= 0;
        ssize_t got = 0;
        while (ok && (got = read(in, buffer.Data(), kPlainPieceSize)) > 0)
            ok = write(out, buffer.Data(), static_cast<size_t>(got)) == got;
        ok = ok && got == 0 && fsync(out) == 0;
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (!ok) return false;
    }
    return true;
}

// Seconds of the plain copy of `files` (out of the page cache), the copies
// removed afterwards; 0 when it failed.
double TimePlainCopy(const std::vector<std::string>& files) {
    std::error_code ec;
    fs::create_directories(g_run->runFolder, ec);
    if (!DropFromPageCache(files) || !SettleFileSystem(g_run->runFolder)) return 0;
    std::vector<std::string> copies;
    bool copied = false;
    const double seconds = Timed([&] { copied = PlainCopy(files, &copies); });
    RemoveFiles(copies);
    return copied && SettleFileSystem(g_run->runFolder) ? seconds : 0;
}

// ---- the merge ------------------------------------------------------------------

// When the host heard of each step: the merge, the rebase, the clean-up.
struct StepTimes {
    std::vector<std::chrono::steady_clock::time_point> at;
};

uint32_t StepHost(const void* message, uint32_t size, void* reply, uint32_t replySize, uintptr_t context) {
    uint32_t kind = 0;
    if (size >= hostmsg::kKind + sizeof(kind))
        std::memcpy(&kind, static_cast<const uint8_t*>(message) + hostmsg::kKind, sizeof(kind));
    if (kind == hostmsg::kKindStep)
        reinterpret_cast<StepTimes*>(context)->at.push_back(std::chrono::steady_clock::now());
    const uint32_t answer = 0;
    if (reply && replySize >= hostmsg::kReplyAnswer + sizeof(answer))
        std::memcpy(static_cast<uint8_t*>(reply) + hostmsg::kReplyAnswer, &answer, sizeof(answer));
    return 0;
}

Result RunMerge(const Scenario& s, StepTimes* steps) {
    ComPtr<CVoImgMerger> merger(new (std::nothrow) CVoImgMerger());
    if (!merger) return MakeResult(__LINE__, MODULE_MERGE, RC_NO_MEMORY);
    const std::u16string first = plat::Utf8ToUtf16(s.chain->FileIn(g_run->runFolder, 0));
    Result r = merger->Init(first.c_str(), nullptr, s.kind, s.begin, s.end);
    if (Succeeded(r)) r = merger->SetCallback(&StepHost, reinterpret_cast<uintptr_t>(steps), 0, nullptr);
    if (Succeeded(r)) r = merger->Merge();
    return r;
}

// Bytes of the files of the version that now stands at `begin`.
bool NewVersionBytes(const Scenario& s, uint64_t* bytes) {
    ComPtr<CVoImgUser> user(new (std::nothrow) CVoImgUser());
    if (!user) return false;
    for (const std::string& file : SetFilesIn(g_run->runFolder))
        if (Failed(user->AddImageFile(plat::Utf8ToUtf16(file).c_str()))) return false;
    if (Failed(user->Open(nullptr, 0))) return false;
    uint32_t count = 0;
    (void)user->GetVersionRecords(nullptr, 0, &count);
    std::vector<VoVersionRecord> records(count);
    if (count == 0 || Failed(user->GetVersionRecords(records.data(), count, &count))) return false;
    // The range became one version; every later one is still there.
    if (count != s.chain->VersionCount() - (s.end - s.begin)) return false;
    std::vector<std::string> files;
    for (uint32_t n = records[s.begin].firstFileNumber; n <= records[s.begin].lastFileNumber; ++n)
        files.push_back(g_run->runFolder + "/" + kSetName + "_" + std::to_string(n) + ".kzi");
    (void)user->Close();
    *bytes = TotalFileBytes(files);
    return *bytes > 0;
}

// One iteration: the plain copy, a fresh copy of the set, the merge, the plain copy again.
bool MeasureMerge(Scenario& s, Figures* f, std::string* why) {
    // The plain copy reads the chain's own files: the merge renames the run folder's.
    std::vector<std::string> selected;
    for (uint32_t v = s.begin; v <= s.end; ++v) selected.push_back(s.chain->FileOf(v));
    f->selectedBytes = TotalFileBytes(selected);
    const double copyBefore = TimePlainCopy(selected);
    if (copyBefore <= 0) return *why = "plain copy failed", false;
    if (!CopySet(*s.chain)) return *why = "cannot copy the set", false;

    StepTimes steps;
    Result r = RC_OK;
    const uint64_t rssBefore = StatusKib("VmRSS:");
    const bool peakReset = ResetPeakRss();
    const plat::io::Counts before = plat::io::Snapshot();
    const auto start = std::chrono::steady_clock::now();
    r = RunMerge(s, &steps);
    const auto end = std::chrono::steady_clock::now();
    f->io = plat::io::Since(before);
    const uint64_t peak = StatusKib("VmHWM:");
    if (Failed(r)) return *why = "merge failed: " + Describe(r), false;
    f->seconds = Seconds(start, end);
    f->peakRssGrowth = peakReset && peak > rssBefore ? (peak - rssBefore) << 10 : 0;
    f->memoryLimit = (32ull << 20) + 16 * s.storedBlocks;
    // Steps: the merge, then the rebase, then the clean-up.
    if (steps.at.size() >= 3) {
        f->prepareSeconds = Seconds(start, steps.at[0]);
        f->rangeSeconds = Seconds(steps.at[0], steps.at[1]);
        f->rebaseSeconds = Seconds(steps.at[1], steps.at[2]);
        f->finishSeconds = Seconds(steps.at[2], end);
    }
    if (!NewVersionBytes(s, &f->newVersionBytes)) return *why = "the merged set does not read back", false;
    // Once more after the merge; the faster of the two stands, as a shared
    // disk's stalls would otherwise count for the merge.
    const double copyAfter = TimePlainCopy(selected);
    if (copyAfter <= 0) return *why = "plain copy failed", false;
    f->copySeconds = std::min(copyBefore, copyAfter);
    return true;
}

// ---- the cost of one sync ---------------------------------------------------------

SyncCost MeasureSyncCost() {
    constexpr int kTimes = 32;
    SyncCost cost;
    std::error_code ec;
    fs::create_directories(g_run->runFolder, ec);
    const std::string path = g_run->runFolder + "/sync-probe";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int folder = open(g_run->runFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || folder < 0) return cost;
    std::vector<double> fileTimes, folderTimes;
    uint8_t page[4096] = {};
    for (int i = 0; i < kTimes; ++i) {
        fileTimes.push_back(Timed([&] {
            (void)!pwrite(fd, page, sizeof(page), 0);
            (void)fsync(fd);
        }));
        const std::string name = path + "-" + std::to_string(i);
        folderTimes.push_back(Timed([&] {
            close(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            (void)fsync(folder);
        }));
        fs::remove(name, ec);
    }
    close(fd);
    close(folder);
    fs::remove(path, ec);
    cost.file = Median(fileTimes);
    cost.folder = Median(folderTimes);
    return cost;
}

// ---- the crashed merge -----------------------------------------------------------

// Runs the merge in a child; it crashes before call `crashAt` (0: none), or records its calls to `journal`.
int MergeInChild(const Scenario& s, uint64_t crashAt, const std::string& journal) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!journal.empty() && !plat::fault::StartRecording(journal)) _exit(3);
        if (crashAt) plat::fault::Arm(crashAt, plat::fault::Kind::Crash);
        StepTimes steps;
        const Result r = RunMerge(s, &steps);
        plat::fault::StopRecording();
        _exit(Succeeded(r) ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The mutating call that commits the merge: the last cut of a file (the
// track log's index cut to nothing); calls numbered as fault injection does.
uint64_t CommitCall(const std::vector<plat::journal::Record>& records) {
    using plat::journal::RecordOp;
    uint64_t call = 0, commit = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const RecordOp op = records[i].op;
        if (op == RecordOp::FolderSync || op == RecordOp::SetAttributes) continue;
        // SetFileTime is one call that records the time and its sync.
        if (op == RecordOp::FileSync && i > 0 && records[i - 1].op == RecordOp::SetTime &&
            records[i - 1].ino == records[i].ino)
            continue;
        ++call;
        if (op == RecordOp::SetSize && records[i].size == 0) commit = call;
    }
    return commit;
}

bool FindCommitCall(const Scenario& s, std::string* why) {
    if (!CopySet(*s.chain)) return *why = "cannot copy the set", false;
    const std::string journal = g_run->folder + "/merge-calls.journal";
    const int status = MergeInChild(s, 0, journal);
    std::vector<plat::journal::Record> records;
    const bool read = status == 0 && plat::journal::ReadJournal(journal, &records);
    std::error_code ec;
    fs::remove(journal, ec);
    if (!read) return *why = "the recorded merge failed", false;
    g_run->commitCall = CommitCall(records);
    return g_run->commitCall > 0 || (*why = "no commit found in the merge's calls", false);
}

bool MeasureRecovery(const Scenario& s, Figures* f, std::string* why) {
    if (!CopySet(*s.chain)) return *why = "cannot copy the set", false;
    const std::vector<std::string> before = SetFilesIn(g_run->runFolder);
    if (MergeInChild(s, g_run->commitCall, {}) != plat::fault::kCrashExitCode)
        return *why = "the merge did not crash where it was to", false;
    const std::string index = g_run->runFolder + "/VORecovery/TrackLog.itm";
    std::error_code ec;
    if (fs::file_size(index, ec) == 0 || ec) return *why = "the crashed merge had already committed", false;
    const std::string recoveryFolder = g_run->runFolder + "/VORecovery";
    if (!DropFromPageCache(SetFilesIn(g_run->runFolder)) || !SettleFileSystem(g_run->runFolder))
        return *why = "cannot settle the crashed set", false;
    ComPtr<CVoImgMerger> merger(new (std::nothrow) CVoImgMerger());
    Result r = RC_OK;
    const std::u16string folder = plat::Utf8ToUtf16(g_run->runFolder);
    const plat::io::Counts counted = plat::io::Snapshot();
    f->recoverySeconds = Timed([&] { r = merger->Recovery(folder.c_str()); });
    f->io = plat::io::Since(counted);
    if (Failed(r)) return *why = "recovery failed: " + Describe(r), false;
    const std::vector<std::string> after = SetFilesIn(g_run->runFolder);
    if (after != before || fs::exists(recoveryFolder, ec)) {
        *why = "recovery left another set:";
        for (const auto& entry : fs::recursive_directory_iterator(g_run->runFolder, ec))
            *why += " " + fs::relative(entry.path(), g_run->runFolder).string();
        return false;
    }
    return true;
}

// ---- benchmarks ----------------------------------------------------------------------

void MergeBench(benchmark::State& state, size_t which) {
    Scenario& s = g_run->scenarios[which];
    for (auto _ : state) {
        Figures f;
        std::string why;
        if (!MeasureMerge(s, &f, &why)) {
            s.failure = why;
            state.SkipWithError(why.c_str());
            return;
        }
        s.runs.push_back(f);
        state.SetIterationTime(f.seconds);
        state.counters["x_copy"] = f.seconds / f.copySeconds;
        state.counters["read_amp"] =
            static_cast<double>(f.io.readBytes) / static_cast<double>(std::max<uint64_t>(f.newVersionBytes, 1));
        state.counters["reads"] = static_cast<double>(f.io.readCalls);
        state.counters["writes"] = static_cast<double>(f.io.writeCalls);
        state.counters["fsyncs"] = static_cast<double>(f.io.fileSyncs + f.io.folderSyncs);
        state.counters["rebase%"] = 100 * f.rebaseSeconds / f.seconds;
        state.counters["peak_RSS_MiB"] = static_cast<double>(f.peakRssGrowth) / (1 << 20);
    }
}

void RecoveryBench(benchmark::State& state) {
    const Scenario& s = g_run->scenarios[0];
    for (auto _ : state) {
        std::string why;
        Figures f;
        if ((g_run->commitCall == 0 && !FindCommitCall(s, &why)) || !MeasureRecovery(s, &f, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        g_run->recoveries.push_back(f);
        state.SetIterationTime(f.recoverySeconds);
        if (!s.runs.empty()) state.counters["x_merge"] = f.recoverySeconds / s.runs.back().seconds;
    }
}

template <typename Fn>
void Register(const std::string& name, Fn&& fn) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void RegisterAll(const Run& run) {
    for (size_t i = 0; i < run.scenarios.size(); ++i)
        Register(run.scenarios[i].name, [i](benchmark::State& s) { MergeBench(s, i); });
    Register("Recovery/incrementals", [](benchmark::State& s) { RecoveryBench(s); });
}

// ---- summary ----------------------------------------------------------------------

template <typename Get>
double MedianOf(const std::vector<Figures>& runs, Get get) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(get(f));
    return Median(values);
}

const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& s : g_run->scenarios)
        if (name == s.name && !s.runs.empty()) return &s;
    return nullptr;
}

double MedianSeconds(const Scenario* s) {
    return s ? MedianOf(s->runs, [](const Figures& f) { return f.seconds; }) : 0;
}

void PrintSummary() {
    const double mib = 1 << 20;
    std::printf("\n== Merges: summary ==\n");
    std::printf(
        "volume: %.0f MiB of the bench's mixed content, 64 KiB blocks, LZ4; incrementals of 8 %% in runs of "
        "1 to 16 blocks; work folder %s (%s)\n",
        static_cast<double>(g_run->volumeBytes) / mib, g_run->folder.c_str(), FileSystemName(g_run->folder).c_str());
    std::printf(
        "medians of %zu run(s); every merge starts from a fresh copy of its set out of the page cache, between "
        "two plain copies of its selected files from the same state (the faster one counts)\n\n",
        g_run->scenarios.empty() ? size_t{0} : g_run->scenarios[0].runs.size());
    std::printf("%-30s %9s %8s %8s %7s %8s %8s %8s %7s %9s %9s %8s %8s\n", "merge", "selected", "merge s", "copy s",
                "x_copy", "new MiB", "read_amp", "reads", "writes", "fsyncs", "RSS MiB", "limit", "rebase%");
    for (const Scenario& s : g_run->scenarios) {
        if (s.runs.empty()) {
            if (!s.failure.empty()) std::printf("%-30s failed: %s\n", s.name, s.failure.c_str());
            continue;
        }
        const auto& runs = s.runs;
        const Figures& last = runs.back();
        std::printf("%-30s %8.0fM %8.2f %8.2f %7.2f %8.0f %8.3f %8" PRIu64 " %7" PRIu64 " %4" PRIu64 "+%-4" PRIu64
                    " %9.1f %8.1f %7.1f%%\n",
                    s.name, static_cast<double>(last.selectedBytes) / mib, MedianSeconds(&s),
                    MedianOf(runs, [](const Figures& f) { return f.copySeconds; }),
                    MedianOf(runs, [](const Figures& f) { return f.seconds / f.copySeconds; }),
                    static_cast<double>(last.newVersionBytes) / mib,
                    static_cast<double>(last.io.readBytes) / static_cast<double>(last.newVersionBytes),
                    last.io.readCalls, last.io.writeCalls, last.io.fileSyncs, last.io.folderSyncs,
                    MedianOf(runs, [](const Figures& f) { return static_cast<double>(f.peakRssGrowth); }) / mib,
                    static_cast<double>(last.memoryLimit) / mib,
                    MedianOf(runs, [](const Figures& f) { return 100 * f.rebaseSeconds / f.seconds; }));
    }
    std::printf(
        "\nwhere the time goes (medians, seconds; syncs: the merge's fsyncs at the cost of one measured here, "
        "%.2f ms a file, %.2f ms a folder):\n",
        g_run->syncCost.file * 1e3, g_run->syncCost.folder * 1e3);
    std::printf("%-30s %8s %8s %8s %8s %8s %8s %14s\n", "merge", "prepare", "range", "rebase", "commit", "syncs",
                "copy", "merge-syncs/copy");
    for (const Scenario& s : g_run->scenarios) {
        if (s.runs.empty()) continue;
        auto syncs = [](const Figures& f) {
            return static_cast<double>(f.io.fileSyncs) * g_run->syncCost.file +
                   static_cast<double>(f.io.folderSyncs) * g_run->syncCost.folder;
        };
        std::printf("%-30s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %14.2f\n", s.name,
                    MedianOf(s.runs, [](const Figures& f) { return f.prepareSeconds; }),
                    MedianOf(s.runs, [](const Figures& f) { return f.rangeSeconds; }),
                    MedianOf(s.runs, [](const Figures& f) { return f.rebaseSeconds; }),
                    MedianOf(s.runs, [](const Figures& f) { return f.finishSeconds; }), MedianOf(s.runs, syncs),
                    MedianOf(s.runs, [](const Figures& f) { return f.copySeconds; }),
                    MedianOf(s.runs, [&](const Figures& f) { return (f.seconds - syncs(f)) / f.copySeconds; }));
    }
    std::printf(
        "  (fsyncs: files + folders; x_copy: merge time / copy time; read_amp: bytes read / bytes of the new "
        "version; RSS: growth of the peak during the merge; limit: 32 MiB + 16 B per stored block of the "
        "range)\n\n");
    const Scenario* one = FindScenario("Merge/incrementals/one-later");
    const Scenario* eight = FindScenario("Merge/incrementals/eight-later");
    std::printf("goals (measured, goal):\n");
    for (const char* name : {"Merge/incrementals/one-later", "Merge/into-full"}) {
        if (const Scenario* s = FindScenario(name))
            std::printf("  %-44s %6.2f x copy        (at most 1.00)\n", name,
                        MedianOf(s->runs, [](const Figures& f) { return f.seconds / f.copySeconds; }));
    }
    if (one && eight)
        std::printf("  %-44s %+6.1f %%             (under 10 %%)\n", "eight later versions (16x data) vs one",
                    100 * (MedianSeconds(eight) / MedianSeconds(one) - 1));
    if (eight)
        std::printf("  %-44s %6.1f %% of the merge (under 5 %%)\n", "rebase of eight later versions",
                    MedianOf(eight->runs, [](const Figures& f) { return 100 * f.rebaseSeconds / f.seconds; }));
    if (one && !g_run->recoveries.empty())
        std::printf("  %-44s %6.1f %% of the merge (under 5 %%; %.3f s after a crash at call %" PRIu64
                    ", %.0f+%.0f fsyncs)\n",
                    "recovery of a merge crashed before its commit",
                    100 * MedianOf(g_run->recoveries, [](const Figures& f) { return f.recoverySeconds; }) /
                        MedianSeconds(one),
                    MedianOf(g_run->recoveries, [](const Figures& f) { return f.recoverySeconds; }), g_run->commitCall,
                    MedianOf(g_run->recoveries, [](const Figures& f) { return double(f.io.fileSyncs); }),
                    MedianOf(g_run->recoveries, [](const Figures& f) { return double(f.io.folderSyncs); }));
    std::printf(
        "note: other work on this machine shares its disk and CPUs; compare ratios taken side by side, and "
        "repeat (BENCH_REPETITIONS).\n");
}

// ---- set-up ----------------------------------------------------------------------------

// The image service, loaded from beside the program before the merger asks for it by name.
bool LoadImageService() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const std::string library = (exe.parent_path().parent_path() / "lib" / "libSteward.so").string();
    if (dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL)) return true;
    std::fprintf(stderr, "bench: cannot load %s: %s\n", library.c_str(), dlerror());
    return false;
}

Result BuildChains(Run& run, uint64_t sizeMib) {
    std::fprintf(stderr, "bench: generating the %" PRIu64 " MiB volume and its chains...\n", sizeMib);
    CBenchVolume volume(sizeMib, kSeed);
    if (volume.Size() == 0) return MakeResult(__LINE__, MODULE_MERGE, RC_NO_MEMORY);
    run.volumeBytes = volume.Size();
    const std::string oneFolder = run.folder + "/merge-one", eightFolder = run.folder + "/merge-eight";
    const std::string sparseFolder = run.folder + "/merge-sparse";
    std::error_code ec;
    for (const std::string& folder : {oneFolder, eightFolder, sparseFolder}) fs::create_directories(folder, ec);
    run.sparse = std::make_unique<CBenchChain>(sparseFolder, kSetName, kSparseSpread);
    run.one = std::make_unique<CBenchChain>(oneFolder, kSetName);
    run.eight = std::make_unique<CBenchChain>(eightFolder, kSetName);
    Result r = run.one->AddFull(volume);
    for (uint32_t v = 1; v <= 2 && Succeeded(r); ++v) r = run.one->AddIncremental(volume, kSelectedPermille, kSeed + v);
    // The eight-later chain starts with the same three versions.
    for (uint32_t v = 0; v < 3 && Succeeded(r); ++v)
        if (!fs::copy_file(run.one->FileOf(v), run.one->FileIn(eightFolder, v), ec))
            r = MakeResult(__LINE__, MODULE_MERGE, RC_WRITE_FAILED);
    run.eight->AdoptCopy(3);
    if (Succeeded(r)) r = run.one->AddIncremental(volume, kSmallLaterPermille, kSeed + 3);
    for (uint32_t v = 3; v < 11 && Succeeded(r); ++v)
        r = run.eight->AddIncremental(volume, kEightLaterPermille, kSeed + 100 + v);
    if (Succeeded(r)) r = run.sparse->AddFull(volume);
    if (Succeeded(r)) r = run.sparse->AddIncremental(volume, kSelectedPermille, kSeed + 1);
    if (Succeeded(r)) r = run.sparse->AddIncremental(volume, kSmallLaterPermille, kSeed + 3);
    const uint64_t blocks = volume.BlockCount();
    const uint64_t incremental = blocks * kSelectedPermille / 1000;
    run.scenarios = {
        {"Merge/incrementals/one-later", run.one.get(), 1, 2, BACKUP_INCREMENTAL, 2 * incremental, {}, {}},
        {"Merge/incrementals/eight-later", run.eight.get(), 1, 2, BACKUP_INCREMENTAL, 2 * incremental, {}, {}},
        {"Merge/into-full", run.one.get(), 0, 1, BACKUP_FULL, blocks + incremental, {}, {}},
        {"Merge/into-full/sparse-16x", run.sparse.get(), 0, 1, BACKUP_FULL, blocks + incremental, {}, {}},
    };
    return r;
}

void CleanUp(Run& run) {
    std::error_code ec;
    fs::remove_all(run.runFolder, ec);
    fs::remove_all(run.folder + "/merge-one", ec);
    fs::remove_all(run.folder + "/merge-eight", ec);
    fs::remove_all(run.folder + "/merge-sparse", ec);
    if (run.madeFolder) fs::remove(run.folder, ec);  // only when empty
}

}  // namespace

int Main(int argc, char** argv) {
    uint64_t sizeMib = 0;
    if (!BenchSizeMib(kDefaultSizeMib, &sizeMib)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (!LoadImageService()) return 1;

    Run run;
    g_run = &run;
    run.folder = BenchWorkFolder(argv[0]);
    std::error_code ec;
    if (!fs::exists(run.folder, ec)) run.madeFolder = fs::create_directories(run.folder, ec);
    run.runFolder = run.folder + "/merge-run";
    // Three chains, a copy of one, the plain copy and the merged version.
    const uint64_t needed = (sizeMib << 20) * 5 + (256u << 20);
    if (FreeBytes(run.folder) < needed) {
        std::fprintf(stderr, "bench: %s has %" PRIu64 " MiB free, %" PRIu64 " MiB needed\n", run.folder.c_str(),
                     FreeBytes(run.folder) >> 20, needed >> 20);
        CleanUp(run);
        return 1;
    }
    const Result built = BuildChains(run, sizeMib);
    if (Failed(built)) {
        std::fprintf(stderr, "bench: cannot make the chains: %s\n", Describe(built).c_str());
        CleanUp(run);
        return 1;
    }
    RegisterAll(run);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    run.syncCost = MeasureSyncCost();
    PrintSummary();
    CleanUp(run);
    g_run = nullptr;
    return 0;
}

}  // namespace imgmerge::bench

int main(int argc, char** argv) { return imgmerge::bench::Main(argc, argv); }
