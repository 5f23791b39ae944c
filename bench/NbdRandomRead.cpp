// bench_nbd_random: 4 KiB reads at random aligned offsets of an NBD export,
// from several connections at once, each checked against a file that holds
// the bytes the export should serve.
//
//   bench_nbd_random URI FILE READS_PER_CONNECTION CONNECTIONS
//
// Prints "reads seconds reads/s mismatches"; exit 1 when a read fails or
// differs from FILE.
#include <fcntl.h>
#include <libnbd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kReadBytes = 4096;

struct Totals {
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> mismatches{0};
    std::atomic<bool> failed{false};
};

void ReadAtRandom(const char* uri, int file, uint64_t count, uint64_t seed, Totals& totals) {
    nbd_handle* nbd = nbd_create();
    if (!nbd || nbd_connect_uri(nbd, uri) == -1) {
        std::fprintf(stderr, "bench_nbd_random: %s\n", nbd_get_error());
        totals.failed = true;
        if (nbd) nbd_close(nbd);
        return;
    }
    const int64_t size = nbd_get_size(nbd);
    // A failed size query gives -1, and that or an export below 4096 bytes gives 0 pages, so the
    // loop is skipped and rnd() % pages never divides by zero. A partial last page is never read:
    // 10000 bytes make 2 pages, so the offsets are 0 and 4096.
    const uint64_t pages = size > 0 ? static_cast<uint64_t>(size) / kReadBytes : 0;
    std::mt19937_64 rnd(seed);
    std::vector<char> got(kReadBytes), want(kReadBytes);
    for (uint64_t i = 0; i < count && pages > 0; ++i) {
        const uint64_t offset = rnd() % pages * kReadBytes;
        // A failed read ends this connection only; the other threads go on, and main turns the
        // shared flag into exit code 1.
        if (nbd_pread(nbd, got.data(), kReadBytes, offset, 0) == -1) {
            std::fprintf(stderr, "bench_nbd_random: read at %llu: %s\n", static_cast<unsigned long long>(offset),
                         nbd_get_error());
            totals.failed = true;
            break;
        }
        // pread takes its offset as an argument and moves no shared file position, so all the
        // threads can use one descriptor. A file shorter than the export gives a short read here,
        // which counts as a mismatch.
        if (pread(file, want.data(), kReadBytes, static_cast<off_t>(offset)) != kReadBytes ||
            std::memcmp(got.data(), want.data(), kReadBytes) != 0)
            ++totals.mismatches;
        // Counts each read the export answered, mismatching ones included.
        ++totals.reads;
    }
    nbd_shutdown(nbd, 0);
    nbd_close(nbd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_nbd_random URI FILE READS_PER_CONNECTION CONNECTIONS\n");
        return 2;
    }
    const int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        std::perror(argv[2]);
        return 2;
    }
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const unsigned connections = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    Totals totals;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Each connection gets its own seed (1000, 1001, ...), so the threads read different
    // sequences, while a run with the same arguments repeats the same offsets. The clock is
    // already running, so connecting is part of the measured time.
    for (unsigned c = 0; c < connections; ++c)
        threads.emplace_back(ReadAtRandom, argv[1], file, count, 1000 + c, std::ref(totals));
    // The threads use both file and totals, so they must all end before the descriptor is closed
    // and the counts are printed.
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(file);
    std::printf("%llu %.3f %.0f %llu\n", static_cast<unsigned long long>(totals.reads.load()), seconds,
                seconds > 0 ? static_cast<double>(totals.reads.load()) / seconds : 0.0,
                static_cast<unsigned long long>(totals.mismatches.load()));
    return totals.failed || totals.mismatches ? 1 : 0;
}
