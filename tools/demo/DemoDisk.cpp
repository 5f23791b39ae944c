// The demo's disk image: a synthetic volume that looks like a used file
// system (files of text, of records and of incompressible data scattered over
// the volume, free space left zero), changed step by step the way a disk in
// use changes (edits in place, new files, deleted files, rewritten files).
//
//   imgmerge-demo-disk make FILE SIZE SEED   a new disk image; FILE.layout keeps its files
//   imgmerge-demo-disk change FILE STEP      the changes of step STEP (1, 2, ...)
//   imgmerge-demo-disk compare A B           "<bytes that differ> <64 KiB blocks that differ>"
//
// Everything follows from SEED and STEP, so equal runs make equal disks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kCompareBlock = 64 * 1024;

// splitmix64: small, fast and good enough for test content.
struct Random {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
    uint64_t Between(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
};

enum Kind : int { kText = 0, kRecords = 1, kRandom = 2 };

struct File {
    uint64_t offset;  // page aligned
    uint64_t length;  // whole pages
    int kind;
};

struct Disk {
    uint64_t size = 0;
    uint64_t seed = 0;
    std::vector<File> files;
};

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "imgmerge-demo-disk: %s\n", what.c_str());
    std::exit(1);
}

bool SaveLayout(const std::string& image, const Disk& disk) {
    std::ofstream out(image + ".layout", std::ios::trunc);
    out << disk.size << ' ' << disk.seed << '\n';
    for (const File& f : disk.files) out << f.offset << ' ' << f.length << ' ' << f.kind << '\n';
    return static_cast<bool>(out);
}

Disk LoadLayout(const std::string& image) {
    std::ifstream in(image + ".layout");
    Disk disk;
    if (!(in >> disk.size >> disk.seed)) Die("no layout beside " + image);
    File f{};
    while (in >> f.offset >> f.length >> f.kind) disk.files.push_back(f);
    return disk;
}

// Content of a file: text lines, fixed-size records, or random bytes.
void FillContent(int kind, Random& rnd, std::vector<uint8_t>* bytes) {
    static const char* const kWords[] = {"volume", "block", "backup", "version", "image", "merge", "sector", "the",
                                         "of",     "data",  "a",      "file",    "set",   "index", "chain",  "disk"};
    uint8_t* p = bytes->data();
    const size_t n = bytes->size();
    if (kind == kRandom) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            const uint64_t v = rnd.Next();
            std::memcpy(p + i, &v, 8);
        }
        return;
    }
    if (kind == kRecords) {
        uint64_t id = rnd.Next() % 100000;
        for (size_t i = 0; i < n; i += 64) {
            char record[65];
            std::memset(record, ' ', sizeof record);
            std::snprintf(record, sizeof record, "%010llu|%08llx|customer-%05llu|balance=%07llu",
                          static_cast<unsigned long long>(id++), static_cast<unsigned long long>(rnd.Next() >> 32),
                          static_cast<unsigned long long>(rnd.Below(50000)),
                          static_cast<unsigned long long>(rnd.Below(10000000)));
            // Padded to 64 bytes with blanks and a line end, every byte set.
            record[std::strlen(record)] = ' ';
            record[63] = '\n';
            std::memcpy(p + i, record, std::min<size_t>(64, n - i));
        }
        return;
    }
    size_t i = 0;
    while (i < n) {
        const char* w = kWords[rnd.Below(sizeof kWords / sizeof kWords[0])];
        const size_t len = std::strlen(w);
        for (size_t k = 0; k < len && i < n; ++k) p[i++] = static_cast<uint8_t>(w[k]);
        if (i < n) p[i++] = rnd.Below(12) == 0 ? '\n' : ' ';
    }
}

int OpenImage(const std::string& image, int flags) {
    const int fd = open(image.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot open " + image + ": " + std::strerror(errno));
    return fd;
}

void WriteAt(int fd, uint64_t offset, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) Die(std::string("write failed: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

void WriteFile(int fd, const File& f, Random& rnd) {
    std::vector<uint8_t> bytes(f.length);
    FillContent(f.kind, rnd, &bytes);
    WriteAt(fd, f.offset, bytes);
}

// A free, page-aligned place of `length` bytes, or false.
bool FindFree(const Disk& disk, uint64_t length, Random& rnd, uint64_t* offset) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const uint64_t pages = disk.size / kPage;
        const uint64_t at = rnd.Below(pages - length / kPage) * kPage;
        bool clear = true;
        for (const File& f : disk.files)
            if (at < f.offset + f.length && f.offset < at + length) clear = false;
        if (clear) {
            *offset = at;
            return true;
        }
    }
    return false;
}

void AddFile(Disk* disk, int fd, Random& rnd, uint64_t minLength, uint64_t maxLength) {
    const uint64_t length = rnd.Between(minLength / kPage, maxLength / kPage) * kPage;
    uint64_t offset = 0;
    if (!FindFree(*disk, length, rnd, &offset)) return;
    const File f{offset, length, static_cast<int>(rnd.Below(3))};
    WriteFile(fd, f, rnd);
    disk->files.push_back(f);
}

int Make(const std::string& image, uint64_t size, uint64_t seed) {
    if (size < 16 * kPage * 256 || size % kPage) Die("a size of at least 16 MiB, a multiple of 4 KiB");
    Disk disk;
    disk.size = size;
    disk.seed = seed;
    Random rnd{seed};
    const int fd = OpenImage(image, O_RDWR | O_CREAT | O_TRUNC);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) Die("cannot size " + image);
    // The start of the volume: its own metadata, structured.
    disk.files.push_back({0, 1 << 20, kRecords});
    WriteFile(fd, disk.files.back(), rnd);
    // About half the volume in use.
    uint64_t used = 1 << 20;
    while (used < size / 2) {
        const size_t before = disk.files.size();
        AddFile(&disk, fd, rnd, 16 * 1024, 4 << 20);
        if (disk.files.size() == before) break;
        used += disk.files.back().length;
    }
    close(fd);
    if (!SaveLayout(image, disk)) Die("cannot write the layout");
    return 0;
}

int Change(const std::string& image, uint64_t step) {
    Disk disk = LoadLayout(image);
    Random rnd{disk.seed * 1000003 + step};
    const int fd = OpenImage(image, O_RDWR);
    // Small edits in place: a word here, a record there.
    for (int i = 0; i < 40 && !disk.files.empty(); ++i) {
        const File& f = disk.files[rnd.Below(disk.files.size())];
        const uint64_t length = rnd.Between(1, 512);
        std::vector<uint8_t> bytes(length);
        FillContent(kRandom, rnd, &bytes);
        const uint64_t at = f.offset + rnd.Below(f.length - std::min(length, f.length));
        WriteAt(fd, at, bytes);
    }
    // A file rewritten whole, one deleted (its space zeroed), two new ones.
    if (disk.files.size() > 2) {
        const size_t i = 1 + rnd.Below(disk.files.size() - 1);
        WriteFile(fd, disk.files[i], rnd);
    }
    if (disk.files.size() > 2) {
        const size_t i = 1 + rnd.Below(disk.files.size() - 1);
        WriteAt(fd, disk.files[i].offset, std::vector<uint8_t>(disk.files[i].length, 0));
        disk.files.erase(disk.files.begin() + static_cast<long>(i));
    }
    AddFile(&disk, fd, rnd, 64 * 1024, 1 << 20);
    AddFile(&disk, fd, rnd, 16 * 1024, 256 * 1024);
    if (fsync(fd) != 0) Die("cannot sync " + image);
    close(fd);
    if (!SaveLayout(image, disk)) Die("cannot write the layout");
    return 0;
}

int Compare(const std::string& a, const std::string& b) {
    const int fa = OpenImage(a, O_RDONLY), fb = OpenImage(b, O_RDONLY);
    std::vector<uint8_t> ba(kCompareBlock), bb(kCompareBlock);
    uint64_t bytes = 0, blocks = 0;
    for (uint64_t at = 0;; at += kCompareBlock) {
        const ssize_t na = pread(fa, ba.data(), kCompareBlock, static_cast<off_t>(at));
        const ssize_t nb = pread(fb, bb.data(), kCompareBlock, static_cast<off_t>(at));
        if (na < 0 || nb < 0) Die("read failed");
        if (na == 0 && nb == 0) break;
        const size_t n = static_cast<size_t>(std::max(na, nb));
        if (na < static_cast<ssize_t>(n)) std::fill(ba.begin() + na, ba.begin() + static_cast<long>(n), 0);
        if (nb < static_cast<ssize_t>(n)) std::fill(bb.begin() + nb, bb.begin() + static_cast<long>(n), 0);
        if (std::memcmp(ba.data(), bb.data(), n) == 0) continue;
        ++blocks;
        for (size_t i = 0; i < n; ++i) bytes += ba[i] != bb[i];
    }
    close(fa);
    close(fb);
    std::printf("%llu %llu\n", static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(blocks));
    return 0;
}

uint64_t Number(const char* text) {
    char* end = nullptr;
    uint64_t v = std::strtoull(text, &end, 10);
    if (end && (*end == 'M' || *end == 'm')) v <<= 20, ++end;
    if (!end || *end) Die(std::string("not a number: ") + text);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && argc == 5) return Make(argv[2], Number(argv[3]), Number(argv[4]));
    if (command == "change" && argc == 4) return Change(argv[2], Number(argv[3]));
    if (command == "compare" && argc == 4) return Compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: imgmerge-demo-disk make FILE SIZE SEED | change FILE STEP | compare A B\n");
    return 2;
}
