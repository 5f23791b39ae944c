// Making and reading images against plain sequential file I/O of the same
// bytes, on the same disk, in the same run.
//
//   PlainWrite, PlainRead/{cold,warm}      the baselines
//   PlainWrite/copy                        plain write through a reused 4 MiB buffer
//   MakerWrite/METHOD                      CVoImgMaker + CVoVolNorCreator
//   ReadSectors/METHOD/{cold,warm}         CVoImgUser + ReadSectors, 4 MiB a call
//   ReadBlocks/METHOD/{cold,warm}          GetFirstBlock / ReadBlock / GetNextBlock
//   PlainWrite/end, PlainRead/cold/end     the baselines again, to show drift
//
// METHOD: none, zlib, fastlz, lz4, each also with a password (-aes).  Every
// operation handles the whole volume once per iteration; its throughput
// counts the volume's bytes.  "x_plain" is that throughput divided by the
// plain baseline's of the same kind (1.00: as fast as plain file I/O);
// "x_copy" compares a maker write with PlainWrite/copy, which copies every
// piece into one page-aligned buffer before writing it, as the image
// writer's cache must: the share of the gap that is the library's own.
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

// What one benchmark measured (one entry per repetition).
struct Measured {
    std::vector<double> seconds;
    double resident = -1;      // share of the files in the page cache before the read
    uint64_t fileBytes = 0;    // bytes the write left on disk
};

struct Run {
    std::unique_ptr<CBenchVolume> volume;
    std::string folder;
    bool madeFolder = false;
    std::string plainFile;
    bool plainDirect = false;
    std::unique_ptr<CBenchImage> image;
    std::map<std::string, Measured> measured;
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

// Median throughput of a benchmark already run, 0 when it did not run.
double ThroughputOf(const std::string& name) {
    const auto it = g_run->measured.find(name);
    return it == g_run->measured.end() ? 0 : MibPerSecond(Median(it->second.seconds));
}

template <typename Fn>
double Timed(Fn&& fn, bool* ok) {
    const auto start = std::chrono::steady_clock::now();
    *ok = fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Books one iteration and sets the counters every benchmark shows: this
// run's throughput and its ratios to the baselines (their medians so far).
void Book(benchmark::State& state, const std::string& name, double seconds, const std::string& baseline,
          const std::string& secondBaseline = "") {
    state.SetIterationTime(seconds);
    g_run->measured[name].seconds.push_back(seconds);
    const double mib = MibPerSecond(seconds);
    state.counters["MiB/s"] = mib;
    const double base = baseline.empty() ? 0 : ThroughputOf(baseline);
    if (base > 0) state.counters["x_plain"] = mib / base;
    const double second = secondBaseline.empty() ? 0 : ThroughputOf(secondBaseline);
    if (second > 0) state.counters["x_copy"] = mib / second;
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_run->volume->Size()));
}

bool PrepareRead(const std::vector<std::string>& files, Cache cache, double* resident) {
    const bool ok = cache == Cache::Cold ? DropFromPageCache(files) : LoadIntoPageCache(files);
    *resident = ResidentShare(files);
    return ok;
}

void BookResident(benchmark::State& state, const std::string& name, double resident) {
    g_run->measured[name].resident = resident;
    state.counters["cached%"] = resident * 100;
}

std::string Describe(Result r) {
    char text[96];
    const char* name = ResultCodeName(ResultCode(r));
    std::snprintf(text, sizeof(text), "result 0x%08" PRIX32 " (%s, line %" PRIu32 ")", r, name ? name : "?",
                  ResultLine(r));
    return text;
}

bool EnsurePlainFile() {
    if (TotalFileBytes({g_run->plainFile}) == g_run->volume->Size()) return true;
    return PlainWrite(g_run->plainFile, g_run->volume->Data(), g_run->volume->Size(), nullptr, &g_run->plainDirect);
}

// The image of a method, made (untimed) when the one on disk is another's.
Result EnsureImage(const ImageMethod& method) {
    const ImageMethod* made = g_run->image->Method();
    if (made && std::string(made->name) == method.name) return RC_OK;
    return g_run->image->Make(*g_run->volume, method);
}

void PlainWriteBench(benchmark::State& state, std::string name, bool throughBuffer) {
    CAlignedBuffer buffer(kPlainPieceSize);
    for (auto _ : state) {
        RemoveFiles({g_run->plainFile});
        bool ok = false;
        const double seconds = Timed(
            [&] {
                return PlainWrite(g_run->plainFile, g_run->volume->Data(), g_run->volume->Size(),
                                  throughBuffer ? buffer.Data() : nullptr, &g_run->plainDirect);
            },
            &ok);
        if (!ok) {
            state.SkipWithError("plain write failed");
            return;
        }
        Book(state, name, seconds, "");
    }
    g_run->measured[name].fileBytes = TotalFileBytes({g_run->plainFile});
    SetBytes(state);
}

void PlainReadBench(benchmark::State& state, std::string name, Cache cache, std::string baseline) {
    CAlignedBuffer buffer(kPlainPieceSize);
    const std::vector<std::string> files{g_run->plainFile};
    if (!buffer.Data() || !EnsurePlainFile()) {
        state.SkipWithError("no plain file to read");
        return;
    }
    double resident = 0;
    if (!PrepareRead(files, cache, &resident)) {
        state.SkipWithError("cannot set the page cache up");
        return;
    }
    for (auto _ : state) {
        bool ok = false;
        const double seconds = Timed(
            [&] { return PlainRead(g_run->plainFile, buffer.Data(), g_run->volume->Size(), nullptr); }, &ok);
        if (!ok) {
            state.SkipWithError("plain read failed");
            return;
        }
        Book(state, name, seconds, baseline);
    }
    BookResident(state, name, resident);
    if (!PlainRead(g_run->plainFile, buffer.Data(), g_run->volume->Size(), g_run->volume->Data()))
        state.SkipWithError("plain read back other bytes");
    SetBytes(state);
}

void MakerWriteBench(benchmark::State& state, std::string name, ImageMethod method) {
    for (auto _ : state) {
        g_run->image->Remove();
        Result r = RC_OK;
        bool ok = false;
        const double seconds = Timed(
            [&] {
                r = g_run->image->Make(*g_run->volume, method);
                return Succeeded(r);
            },
            &ok);
        if (!ok) {
            state.SkipWithError(("image maker failed: " + Describe(r)).c_str());
            return;
        }
        Book(state, name, seconds, "PlainWrite", "PlainWrite/copy");
    }
    const uint64_t bytes = TotalFileBytes(g_run->image->Files());
    g_run->measured[name].fileBytes = bytes;
    state.counters["stored%"] = 100.0 * static_cast<double>(bytes) / static_cast<double>(g_run->volume->Size());
    state.counters["files"] = static_cast<double>(g_run->image->Files().size());
    SetBytes(state);
}

void ImageReadBench(benchmark::State& state, std::string name, ImageMethod method, bool bySectors, Cache cache) {
    Result r = EnsureImage(method);
    if (Failed(r)) {
        state.SkipWithError(("cannot make the image to read: " + Describe(r)).c_str());
        return;
    }
    double resident = 0;
    if (!PrepareRead(g_run->image->Files(), cache, &resident)) {
        state.SkipWithError("cannot set the page cache up");
        return;
    }
    const CBenchVolume& volume = *g_run->volume;
    auto read = [&](bool verify) {
        return bySectors ? g_run->image->ReadBySectors(volume, verify) : g_run->image->ReadByBlocks(volume, verify);
    };
    for (auto _ : state) {
        bool ok = false;
        const double seconds = Timed(
            [&] {
                r = read(false);
                return Succeeded(r);
            },
            &ok);
        if (!ok) {
            state.SkipWithError(("read failed: " + Describe(r)).c_str());
            return;
        }
        Book(state, name, seconds, std::string("PlainRead/") + CacheName(cache));
    }
    BookResident(state, name, resident);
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
    Register("PlainWrite", [](benchmark::State& s) { PlainWriteBench(s, "PlainWrite", false); });
    Register("PlainWrite/copy", [](benchmark::State& s) { PlainWriteBench(s, "PlainWrite/copy", true); });
    for (const Cache cache : {Cache::Cold, Cache::Warm}) {
        const std::string name = std::string("PlainRead/") + CacheName(cache);
        Register(name, [name, cache](benchmark::State& s) { PlainReadBench(s, name, cache, ""); });
    }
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
    Register("PlainWrite/end", [](benchmark::State& s) { PlainWriteBench(s, "PlainWrite/end", false); });
    Register("PlainRead/cold/end",
             [](benchmark::State& s) { PlainReadBench(s, "PlainRead/cold/end", Cache::Cold, ""); });
}

// "  512.3 (0.87)" for a throughput and its share of the baseline.
std::string Cell(const std::string& name, const std::string& baseline) {
    const double mib = ThroughputOf(name);
    const double base = ThroughputOf(baseline);
    char text[32];
    if (mib <= 0) std::snprintf(text, sizeof(text), "%15s", "-");
    else if (base <= 0) std::snprintf(text, sizeof(text), "%8.0f (  - )", mib);
    else std::snprintf(text, sizeof(text), "%8.0f (%4.2f)", mib, mib / base);
    return text;
}

std::string ResidentText(const std::string& name) {
    const auto it = g_run->measured.find(name);
    if (it == g_run->measured.end() || it->second.resident < 0) return "-";
    char text[16];
    std::snprintf(text, sizeof(text), "%.0f%%", it->second.resident * 100);
    return text;
}

// The range of page cache shares of the image reads of one cache state.
std::string ResidentRange(Cache cache) {
    double low = 2;
    double high = -1;
    for (const auto& [name, m] : g_run->measured) {
        if ((name.rfind("ReadSectors/", 0) != 0 && name.rfind("ReadBlocks/", 0) != 0) || m.resident < 0) continue;
        if (name.substr(name.size() - 4) != CacheName(cache)) continue;
        low = std::min(low, m.resident);
        high = std::max(high, m.resident);
    }
    if (high < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof(text), low == high ? "%.0f%%" : "%.0f%% to %.0f%%", low * 100, high * 100);
    return text;
}

void PrintSummary() {
    const CBenchVolume& v = *g_run->volume;
    const double mib = static_cast<double>(v.Size()) / (1 << 20);
    auto share = [&](uint64_t bytes) { return 100.0 * static_cast<double>(bytes) / static_cast<double>(v.Size()); };
    std::printf("\n== Making and reading images: summary ==\n");
    std::printf("volume: %.0f MiB (%.0f%% zeros, %.0f%% text-like, %.0f%% random; fixed seed), one zone of %u KiB "
                "blocks, %u KiB units, every unit stored\n",
                mib, share(v.ZeroBytes()), share(v.TextBytes()), share(v.RandomBytes()), CBenchVolume::kBlockSize / 1024,
                CBenchVolume::kUnitSize / 1024);
    std::printf("work folder: %s (%s); plain writes %s, 4 MiB pieces; plain reads buffered, 4 MiB pieces\n",
                g_run->folder.c_str(), FileSystemName(g_run->folder).c_str(),
                g_run->plainDirect ? "unbuffered (O_DIRECT), as the image writer's" : "buffered (no O_DIRECT here)");
    std::printf("plain baseline, MiB/s: write %.0f (through a 4 MiB buffer: %.0f), read cold %.0f (%s cached), "
                "read warm %.0f (%s cached); again at the end: write %.0f, read cold %.0f\n",
                ThroughputOf("PlainWrite"), ThroughputOf("PlainWrite/copy"), ThroughputOf("PlainRead/cold"),
                ResidentText("PlainRead/cold").c_str(), ThroughputOf("PlainRead/warm"),
                ResidentText("PlainRead/warm").c_str(), ThroughputOf("PlainWrite/end"),
                ThroughputOf("PlainRead/cold/end"));
    std::printf("\nMiB/s of volume data (ratio to the plain baseline of the same kind; 1.00 = as fast as plain I/O;\n"
                "\"vs copy\": maker write against the plain write through a 4 MiB buffer)\n");
    std::printf("%-11s %7s %15s %7s %15s %15s %15s %15s\n", "method", "stored", "maker write", "vs copy",
                "sectors cold", "sectors warm", "blocks cold", "blocks warm");
    for (const ImageMethod& method : ImageMethods()) {
        const std::string m = method.name;
        const auto it = g_run->measured.find("MakerWrite/" + m);
        char stored[16] = "-";
        if (it != g_run->measured.end() && it->second.fileBytes)
            std::snprintf(stored, sizeof(stored), "%.1f%%", share(it->second.fileBytes));
        char versusCopy[16] = "-";
        const double copy = ThroughputOf("PlainWrite/copy");
        if (copy > 0 && ThroughputOf("MakerWrite/" + m) > 0)
            std::snprintf(versusCopy, sizeof(versusCopy), "%.2f", ThroughputOf("MakerWrite/" + m) / copy);
        std::printf("%-11s %7s %s %7s %s %s %s %s\n", m.c_str(), stored,
                    Cell("MakerWrite/" + m, "PlainWrite").c_str(), versusCopy,
                    Cell("ReadSectors/" + m + "/cold", "PlainRead/cold").c_str(),
                    Cell("ReadSectors/" + m + "/warm", "PlainRead/warm").c_str(),
                    Cell("ReadBlocks/" + m + "/cold", "PlainRead/cold").c_str(),
                    Cell("ReadBlocks/" + m + "/warm", "PlainRead/warm").c_str());
    }
    std::printf("\npage cache: cold reads began with %s of the image files and %s of the plain file in this machine's "
                "page cache (dropped with posix_fadvise DONTNEED; a virtual disk may still be cached by its host), "
                "warm reads with %s and %s: warm figures measure the code, cold ones the disk as well.\n",
                ResidentRange(Cache::Cold).c_str(), ResidentText("PlainRead/cold").c_str(),
                ResidentRange(Cache::Warm).c_str(), ResidentText("PlainRead/warm").c_str());
    std::printf("writes: the image writer and the plain baseline both write unbuffered where the file system "
                "allows and neither syncs at the end; block CRCs are computed before the timed region.\n");
#ifdef NDEBUG
    std::printf("build: optimised (NDEBUG); a \"Library was built as DEBUG\" warning above is about the packaged "
                "Google Benchmark library, whose loop does not enter these timings (each step is timed by hand).\n");
#else
    std::printf("build: NOT optimised (no NDEBUG): these figures do not stand for a release build.\n");
#endif
}

std::string DefaultFolder(const char* argv0) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0, ec);
    return (exe.parent_path().parent_path() / "work").string();
}

bool SetUpFolder(Run& run, const char* argv0) {
    const char* env = std::getenv("IMGMERGE_BENCH_DIR");
    run.folder = env && *env ? env : DefaultFolder(argv0);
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
    const char* sizeText = std::getenv("BENCH_SIZE_MIB");
    const uint64_t sizeMib = sizeText && *sizeText ? std::strtoull(sizeText, nullptr, 10) : kDefaultSizeMib;
    if (sizeMib == 0 || sizeMib > 64 * 1024) {
        std::fprintf(stderr, "bench: BENCH_SIZE_MIB must be 1 to 65536 (got %s)\n", sizeText);
        return 2;
    }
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
