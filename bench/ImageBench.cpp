// Making and reading images against plain sequential file I/O of the same
// bytes, on the same disk, in the same run.
//
//   PlainWrite, PlainWrite/copy            plain write, and through a reused 4 MiB buffer
//   PlainRead/{cold,warm}                  plain read
//   MakerWrite/METHOD                      CVoImgMaker + CVoVolNorCreator
//   ReadSectors/METHOD/{cold,warm}         CVoImgUser + ReadSectors, 4 MiB a call
//   ReadBlocks/METHOD/{cold,warm}          GetFirstBlock / ReadBlock / GetNextBlock
//
// METHOD: none, zlib, fastlz, lz4, each also with a password (-aes).  Every
// operation handles the whole volume once per iteration; throughputs count
// the volume's bytes.  Each image step is timed right after the plain
// operation of its kind, on the same disk and page cache state, and
// "x_plain" is the plain time divided by the image step's time (1.00: as
// fast as plain file I/O): a shared machine's drift touches both alike.
// "x_copy" compares a maker write with the plain write through a reused
// page-aligned buffer, which an unbuffered writer with a cache cannot avoid.
// The "Time" column is the image step alone; the "CPU" column is the whole
// iteration's, plain step and page cache set-up included.
//
// Reads: "cold" drops the files from the page cache first (posix_fadvise
// DONTNEED), "warm" reads them in first; "cached%" is the share of the files
// resident in the page cache when the timed read began (mincore).  Every read
// is checked against the volume afterwards, outside the timed region.
//
// Environment: BENCH_SIZE_MIB (volume size, default 1024), IMGMERGE_BENCH_DIR
// (work folder, default BIN/../work; must be on the disk to be measured).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchImage.h"
#include "bench/BenchVolume.h"

namespace imgmerge::bench {

namespace {

constexpr uint64_t kSeed = 0x5EEDF00D20260117ull;
constexpr uint64_t kDefaultSizeMib = 1024;

enum class Cache { Cold, Warm };
const char* CacheName(Cache cache) { return cache == Cache::Cold ? "cold" : "warm"; }

// The plain operations every ratio is taken against.
enum class Plain { Write, WriteCopy, ReadCold, ReadWarm };
constexpr Plain kPlainKinds[] = {Plain::Write, Plain::WriteCopy, Plain::ReadCold, Plain::ReadWarm};
const char* PlainName(Plain kind) {
    switch (kind) {
    case Plain::Write: return "write";
    case Plain::WriteCopy: return "write through a 4 MiB buffer";
    case Plain::ReadCold: return "read cold";
    default: return "read warm";
    }
}
Plain PlainReadOf(Cache cache) { return cache == Cache::Cold ? Plain::ReadCold : Plain::ReadWarm; }

// What one image benchmark measured, one entry per iteration.
struct Measured {
    std::vector<double> seconds;
    std::vector<double> ratio;      // to the plain operation timed next to it
    std::vector<double> ratioCopy;  // writes: to the plain write through a buffer
    double resident = -1;           // reads: share of the files in the page cache at the start
    uint64_t fileBytes = 0;         // writes: bytes left on disk
};

// Every timing of one plain operation, wherever it was taken.
struct PlainPool {
    std::vector<double> seconds;
    double residentLow = 2;
    double residentHigh = -1;
};

struct Run {
    std::unique_ptr<CBenchVolume> volume;
    std::string folder;
    bool madeFolder = false;
    std::string plainFile;
    bool plainDirect = false;
    std::unique_ptr<CBenchImage> image;
    std::map<std::string, Measured> measured;
    std::map<Plain, PlainPool> plain;
};

Run* g_run = nullptr;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MibPerSecond(double seconds) {
    return seconds > 0 ? static_cast<double>(g_run->volume->Size()) / (1 << 20) / seconds : 0;
}

template <typename Fn>
double Timed(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_run->volume->Size()));
}

bool PrepareRead(const std::vector<std::string>& files, Cache cache, double* resident) {
    const bool ok = cache == Cache::Cold ? DropFromPageCache(files) : LoadIntoPageCache(files);
    *resident = ResidentShare(files);
    return ok;
}

std::string Describe(Result r) {
    char text[96];
    const char* name = ResultCodeName(ResultCode(r));
    std::snprintf(text, sizeof(text), "result 0x%08" PRIX32 " (%s, line %" PRIu32 ")", r, name ? name : "?",
                  ResultLine(r));
    return text;
}

// One timed plain operation; 0 when it failed.  Reads set the page cache up
// as the image read next to them does and report what was resident.
double TimePlain(Plain kind, double* resident = nullptr) {
    Run& run = *g_run;
    static CAlignedBuffer buffer(kPlainPieceSize);
    if (!buffer.Data()) return 0;
    bool ok = false;
    double seconds = 0;
    if (kind == Plain::Write || kind == Plain::WriteCopy) {
        RemoveFiles({run.plainFile});
        if (!SettleFileSystem(run.folder)) return 0;
        uint8_t* through = kind == Plain::WriteCopy ? buffer.Data() : nullptr;
        seconds = Timed(
            [&] { ok = PlainWrite(run.plainFile, run.volume->Data(), run.volume->Size(), through, &run.plainDirect); });
    } else {
        if (TotalFileBytes({run.plainFile}) != run.volume->Size() &&
            !PlainWrite(run.plainFile, run.volume->Data(), run.volume->Size(), nullptr, &run.plainDirect))
            return 0;
        double share = 0;
        if (!PrepareRead({run.plainFile}, kind == Plain::ReadCold ? Cache::Cold : Cache::Warm, &share)) return 0;
        seconds = Timed([&] { ok = PlainRead(run.plainFile, buffer.Data(), run.volume->Size(), nullptr); });
        if (ok && resident) *resident = share;
        PlainPool& pool = run.plain[kind];
        pool.residentLow = std::min(pool.residentLow, share);
        pool.residentHigh = std::max(pool.residentHigh, share);
    }
    if (!ok) return 0;
    run.plain[kind].seconds.push_back(seconds);
    return seconds;
}

// The plain baselines on their own, each checked once against the volume.
void PlainBench(benchmark::State& state, Plain kind) {
    double resident = -1;
    for (auto _ : state) {
        const double seconds = TimePlain(kind, &resident);
        if (seconds <= 0) {
            state.SkipWithError("plain file I/O failed");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["MiB/s"] = MibPerSecond(seconds);
    }
    if (resident >= 0) state.counters["cached%"] = resident * 100;
    CAlignedBuffer buffer(kPlainPieceSize);
    if (!buffer.Data() || !PlainRead(g_run->plainFile, buffer.Data(), g_run->volume->Size(), g_run->volume->Data()))
        state.SkipWithError("the plain file holds other bytes");
    SetBytes(state);
}

// The image of a method, made (untimed) when the one on disk is another's.
Result EnsureImage(const ImageMethod& method) {
    const ImageMethod* made = g_run->image->Method();
    if (made && std::string(made->name) == method.name) return RC_OK;
    return g_run->image->Make(*g_run->volume, method);
}

// Each iteration times the plain write, the plain write through a buffer,
// then the image maker, so that all three see the disk in the same state.
void MakerWriteBench(benchmark::State& state, std::string name, ImageMethod method) {
    Measured& m = g_run->measured[name];
    for (auto _ : state) {
        const double plain = TimePlain(Plain::Write);
        const double copy = TimePlain(Plain::WriteCopy);
        g_run->image->Remove();
        Result r = RC_OK;
        if (!SettleFileSystem(g_run->folder)) {
            state.SkipWithError("cannot sync the work folder's file system");
            return;
        }
        const double seconds = Timed([&] { r = g_run->image->Make(*g_run->volume, method); });
        if (Failed(r) || plain <= 0 || copy <= 0) {
            state.SkipWithError(Failed(r) ? ("image maker failed: " + Describe(r)).c_str() : "plain write failed");
            return;
        }
        state.SetIterationTime(seconds);
        m.seconds.push_back(seconds);
        m.ratio.push_back(plain / seconds);
        m.ratioCopy.push_back(copy / seconds);
        state.counters["MiB/s"] = MibPerSecond(seconds);
        state.counters["plain_MiB/s"] = MibPerSecond(plain);
        state.counters["x_plain"] = plain / seconds;
        state.counters["x_copy"] = copy / seconds;
    }
    m.fileBytes = TotalFileBytes(g_run->image->Files());
    state.counters["stored%"] = 100.0 * static_cast<double>(m.fileBytes) / static_cast<double>(g_run->volume->Size());
    state.counters["files"] = static_cast<double>(g_run->image->Files().size());
    SetBytes(state);
}

// Each iteration times a plain read of the same cache state, then the image read.
void ImageReadBench(benchmark::State& state, std::string name, ImageMethod method, bool bySectors, Cache cache) {
    Result r = EnsureImage(method);
    if (Failed(r)) {
        state.SkipWithError(("cannot make the image to read: " + Describe(r)).c_str());
        return;
    }
    const CBenchVolume& volume = *g_run->volume;
    auto read = [&](bool verify) {
        return bySectors ? g_run->image->ReadBySectors(volume, verify) : g_run->image->ReadByBlocks(volume, verify);
    };
    Measured& m = g_run->measured[name];
    for (auto _ : state) {
        double plainResident = 0;
        const double plain = TimePlain(PlainReadOf(cache), &plainResident);
        double resident = 0;
        if (plain <= 0 || !PrepareRead(g_run->image->Files(), cache, &resident)) {
            state.SkipWithError("plain read or page cache set-up failed");
            return;
        }
        const double seconds = Timed([&] { r = read(false); });
        if (Failed(r)) {
            state.SkipWithError(("read failed: " + Describe(r)).c_str());
            return;
        }
        state.SetIterationTime(seconds);
        m.seconds.push_back(seconds);
        m.ratio.push_back(plain / seconds);
        m.resident = resident;
        state.counters["MiB/s"] = MibPerSecond(seconds);
        state.counters["plain_MiB/s"] = MibPerSecond(plain);
        state.counters["x_plain"] = plain / seconds;
        state.counters["cached%"] = resident * 100;
        state.counters["plain_cached%"] = plainResident * 100;
    }
    if (Failed(r = read(true))) state.SkipWithError(("read back other bytes: " + Describe(r)).c_str());
    SetBytes(state);
}

template <typename Fn>
void Register(const std::string& name, Fn&& fn) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void RegisterAll() {
    Register("PlainWrite", [](benchmark::State& s) { PlainBench(s, Plain::Write); });
    Register("PlainWrite/copy", [](benchmark::State& s) { PlainBench(s, Plain::WriteCopy); });
    Register("PlainRead/cold", [](benchmark::State& s) { PlainBench(s, Plain::ReadCold); });
    Register("PlainRead/warm", [](benchmark::State& s) { PlainBench(s, Plain::ReadWarm); });
    for (const ImageMethod& method : ImageMethods()) {
        const std::string write = std::string("MakerWrite/") + method.name;
        Register(write, [write, method](benchmark::State& s) { MakerWriteBench(s, write, method); });
        for (const bool bySectors : {true, false}) {
            for (const Cache cache : {Cache::Cold, Cache::Warm}) {
                const std::string name =
                    std::string(bySectors ? "ReadSectors/" : "ReadBlocks/") + method.name + "/" + CacheName(cache);
                Register(name, [name, method, bySectors, cache](benchmark::State& s) {
                    ImageReadBench(s, name, method, bySectors, cache);
                });
            }
        }
    }
}

const Measured* Find(const std::string& name) {
    const auto it = g_run->measured.find(name);
    return it == g_run->measured.end() || it->second.seconds.empty() ? nullptr : &it->second;
}

// "  512 (0.87)": median throughput and median ratio to the plain operation
// timed next to it.
std::string Cell(const std::string& name) {
    const Measured* m = Find(name);
    char text[32];
    if (!m) std::snprintf(text, sizeof(text), "%15s", "-");
    else std::snprintf(text, sizeof(text), "%8.0f (%4.2f)", MibPerSecond(Median(m->seconds)), Median(m->ratio));
    return text;
}

std::string Percent(double share) {
    char text[16];
    std::snprintf(text, sizeof(text), "%.0f%%", share * 100);
    return text;
}

std::string Range(double low, double high) {
    if (high < 0) return "-";
    return low == high ? Percent(low) : Percent(low) + " to " + Percent(high);
}

// The range of page cache shares of the image reads of one cache state.
std::string ImageResidentRange(Cache cache) {
    double low = 2;
    double high = -1;
    for (const auto& [name, m] : g_run->measured) {
        if (m.resident < 0 || name.substr(name.size() - 4) != CacheName(cache)) continue;
        low = std::min(low, m.resident);
        high = std::max(high, m.resident);
    }
    return Range(low, high);
}

std::string PlainResidentRange(Cache cache) {
    const PlainPool& pool = g_run->plain[PlainReadOf(cache)];
    return Range(pool.residentLow, pool.residentHigh);
}

void PrintPlainLine(Plain kind) {
    const PlainPool& pool = g_run->plain[kind];
    if (pool.seconds.empty()) return;
    const auto [fastest, slowest] = std::minmax_element(pool.seconds.begin(), pool.seconds.end());
    std::printf("  plain %-29s %6.0f MiB/s median, %.0f to %.0f over %zu runs\n", PlainName(kind),
                MibPerSecond(Median(pool.seconds)), MibPerSecond(*slowest), MibPerSecond(*fastest),
                pool.seconds.size());
}

void PrintSummary() {
    const CBenchVolume& v = *g_run->volume;
    const double mib = static_cast<double>(v.Size()) / (1 << 20);
    auto share = [&](uint64_t bytes) { return 100.0 * static_cast<double>(bytes) / static_cast<double>(v.Size()); };
    std::printf("\n== Making and reading images: summary ==\n");
    std::printf(
        "volume: %.0f MiB (%.0f%% zeros, %.0f%% text-like, %.0f%% random; fixed seed), one zone of %u KiB "
        "blocks, %u KiB units, every unit stored\n",
        mib, share(v.ZeroBytes()), share(v.TextBytes()), share(v.RandomBytes()), CBenchVolume::kBlockSize / 1024,
        CBenchVolume::kUnitSize / 1024);
    std::printf("work folder: %s (%s); plain writes %s, 4 MiB pieces; plain reads buffered, 4 MiB pieces\n",
                g_run->folder.c_str(), FileSystemName(g_run->folder).c_str(),
                g_run->plainDirect ? "unbuffered (O_DIRECT), as the image writer's" : "buffered (no O_DIRECT here)");
    std::printf("plain baselines (timed next to every image step, and once on their own):\n");
    for (const Plain kind : kPlainKinds) PrintPlainLine(kind);
    std::printf(
        "\nMiB/s of volume data (median ratio to the plain operation of the same kind timed next to it;\n"
        "1.00 = as fast as plain file I/O; \"vs copy\": maker write against the plain write through a 4 MiB "
        "buffer)\n");
    std::printf("%-11s %7s %15s %7s %15s %15s %15s %15s\n", "method", "stored", "maker write", "vs copy",
                "sectors cold", "sectors warm", "blocks cold", "blocks warm");
    for (const ImageMethod& method : ImageMethods()) {
        const std::string m = method.name;
        const Measured* write = Find("MakerWrite/" + m);
        char stored[16] = "-";
        char versusCopy[16] = "-";
        if (write && write->fileBytes) std::snprintf(stored, sizeof(stored), "%.1f%%", share(write->fileBytes));
        if (write) std::snprintf(versusCopy, sizeof(versusCopy), "%.2f", Median(write->ratioCopy));
        std::printf("%-11s %7s %s %7s %s %s %s %s\n", m.c_str(), stored, Cell("MakerWrite/" + m).c_str(), versusCopy,
                    Cell("ReadSectors/" + m + "/cold").c_str(), Cell("ReadSectors/" + m + "/warm").c_str(),
                    Cell("ReadBlocks/" + m + "/cold").c_str(), Cell("ReadBlocks/" + m + "/warm").c_str());
    }
    std::printf(
        "\npage cache: cold reads began with %s of the image files and %s of the plain file in this machine's "
        "page cache (dropped with posix_fadvise DONTNEED; the host of a virtual disk may still cache it), "
        "warm reads with %s and %s: warm figures measure the code, cold ones the disk as well.\n",
        ImageResidentRange(Cache::Cold).c_str(), PlainResidentRange(Cache::Cold).c_str(),
        ImageResidentRange(Cache::Warm).c_str(), PlainResidentRange(Cache::Warm).c_str());
    std::printf(
        "writes: the image writer and the plain baseline both write unbuffered where the file system "
        "allows and both sync the file at the end; each starts on a synced file system (syncfs after the old "
        "files were deleted); block CRCs are computed before the timed region.\n");
#ifdef NDEBUG
    std::printf(
        "build: optimised (NDEBUG); a \"Library was built as DEBUG\" warning above is about the packaged "
        "Google Benchmark library, whose loop does not enter these timings (each step is timed by hand).\n");
#else
    std::printf("build: NOT optimised (no NDEBUG): these figures do not stand for a release build.\n");
#endif
}

bool SetUpFolder(Run& run, const char* argv0) {
    run.folder = BenchWorkFolder(argv0);
    std::error_code ec;
    if (!std::filesystem::exists(run.folder, ec)) {
        run.madeFolder = std::filesystem::create_directories(run.folder, ec);
        if (ec) {
            std::fprintf(stderr, "bench: cannot make the work folder %s: %s\n", run.folder.c_str(),
                         ec.message().c_str());
            return false;
        }
    }
    run.plainFile = run.folder + "/plain-volume.bin";
    run.image = std::make_unique<CBenchImage>(run.folder, "bench-image");
    return true;
}

void CleanUp(Run& run) {
    if (run.image) run.image->Remove();
    RemoveFiles({run.plainFile});
    std::error_code ec;
    if (run.madeFolder) std::filesystem::remove(run.folder, ec);  // only when empty
}

}  // namespace

int Main(int argc, char** argv) {
    uint64_t sizeMib = 0;
    if (!BenchSizeMib(kDefaultSizeMib, &sizeMib)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    Run run;
    g_run = &run;
    if (!SetUpFolder(run, argv[0])) return 1;
    // The plain file and one image at a time, with room to spare.
    const uint64_t needed = (sizeMib << 20) * 23 / 10 + (64u << 20);
    if (FreeBytes(run.folder) < needed) {
        std::fprintf(stderr, "bench: %s has %" PRIu64 " MiB free, %" PRIu64 " MiB needed\n", run.folder.c_str(),
                     FreeBytes(run.folder) >> 20, needed >> 20);
        CleanUp(run);
        return 1;
    }
    std::fprintf(stderr, "bench: generating the %" PRIu64 " MiB volume...\n", sizeMib);
    run.volume = std::make_unique<CBenchVolume>(sizeMib, kSeed);
    if (run.volume->Size() == 0) {
        std::fprintf(stderr, "bench: no memory for a %" PRIu64 " MiB volume\n", sizeMib);
        CleanUp(run);
        return 1;
    }
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    CleanUp(run);
    g_run = nullptr;
    return 0;
}

}  // namespace imgmerge::bench

int main(int argc, char** argv) { return imgmerge::bench::Main(argc, argv); }
