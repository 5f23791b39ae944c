// Recovery over damaged track logs, data streams, split indexes and
// transaction files (layout: fuzz/support/RecoveryFuzzInput.h).  Recovery
// must never crash, must change a file of the set only as a record of the log
// allows (delete what was created, move back what was moved, resize, re-time,
// rewrite journalled ranges), must leave everything as it was when it refuses
// the log as untrustworthy (code 0x00C), and must leave no recovery folder
// when it succeeds.  A log with a record naming a path outside the folder
// (read as the folder's own names when every record names a set file of one
// other folder: the set's folder moved) must be refused with nothing
// changed, and the folder beside the set's, a file in it included, stays
// untouched; no file grows past the largest size a file had or a size record
// gives.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "ImgMerge/PnImgMerge/journal/RecoveryScope.h"
#include "ImgMerge/PnImgMerge/journal/SimpleFileSpliter.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "imagelib/format/LittleEndian.h"
#include "platform/Platform.h"
#include "support/RecoveryFuzzInput.h"

using namespace imgmerge;
namespace rf = imgmerge::fuzz::recovery;

namespace {

constexpr int64_t kFileTimeSec = 1600000000;
// Files a record may make larger than this are not looked at: the check reads
// every file whole.
constexpr uint64_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr long kFileTimeNsec = 500000000;

struct FileView {
    uint64_t size = 0;
    std::vector<uint8_t> bytes;  // the first kMaxFileBytes of them
    int64_t mtimeSec = 0;        // a record may set any time: kept apart, no product to overflow
    int64_t mtimeNsec = 0;
    bool operator==(const FileView&) const = default;
};
using Tree = std::map<std::string, FileView>;  // relative path -> file ("dir/" for folders)

// The folder beside the set's, with a file that no record may reach.
const std::string& Outside();

const std::string& Root() {
    static const std::string root = [] {
        char shm[] = "/dev/shm/imf-XXXXXX";
        char tmp[] = "/tmp/////imf-XXXXXX";  // the same length where /dev/shm is missing
        const char* made = mkdtemp(shm);
        if (!made) made = mkdtemp(tmp);
        if (!made || std::string(made).size() != rf::kRootChars) abort();
        // The folder goes at exit; its name is kept where no destructor reaches.
        static char kept[rf::kRootChars + 1];
        std::memcpy(kept, made, sizeof(kept));
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return std::string(made);
    }();
    return root;
}

const std::string& Outside() {
    static const std::string outside = [] {
        const std::string path = Root() + "-outside";
        static char kept[rf::kRootChars + 16];
        std::snprintf(kept, sizeof(kept), "%s", path.c_str());
        if (mkdir(kept, 0700) != 0) abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return path;
    }();
    return outside;
}

void Empty(const std::string& folder) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(e.path(), ec);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {kFileTimeSec, kFileTimeNsec}};
    const bool ok = done == bytes.size() && futimens(fd, times) == 0;
    close(fd);
    return ok;
}

Tree ReadTree(const std::string& root) {
    Tree tree;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().string().substr(root.size() + 1);
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) abort();
        if (S_ISDIR(st.st_mode)) {
            tree[rel + "/"] = FileView{};
            continue;
        }
        FileView f;
        f.mtimeSec = st.st_mtim.tv_sec;
        f.mtimeNsec = st.st_mtim.tv_nsec;
        f.size = static_cast<uint64_t>(st.st_size);
        f.bytes.resize(static_cast<size_t>(std::min<uint64_t>(f.size, kMaxFileBytes)));
        const int fd = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || pread(fd, f.bytes.data(), f.bytes.size(), 0) != static_cast<ssize_t>(f.bytes.size())) abort();
        close(fd);
        tree[rel] = std::move(f);
    }
    return tree;
}

// What the log allows Recovery to do, read the way Recovery reads it.
struct Allowed {
    std::set<std::string> created;                                             // type 0: may be deleted
    std::set<std::pair<std::string, std::string>> moved;                       // type 3: (old, new)
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges;  // type 4
    std::map<std::string, uint64_t> sizes;                                     // type 1: the smallest recorded size
    std::set<std::string> retimed;                                             // types 1, 2, 4
    bool escapes = false;                                                      // a path outside the set's folder
    uint64_t largestSize = 0;                                                  // the largest size a type 1 record holds

    // A before-image that reaches past `end`.
    bool ReachesPast(const std::string& path, uint64_t end) const {
        const auto it = ranges.find(path);
        if (it == ranges.end()) return false;
        for (const auto& [offset, length] : it->second)
            if (length > 0 && offset + length > end) return true;
        return false;
    }

    bool InRange(const std::string& path, uint64_t at) const {
        const auto it = ranges.find(path);
        if (it == ranges.end()) return false;
        for (const auto& [offset, length] : it->second)
            if (at >= offset && at - offset < length) return true;
        return false;
    }
    // A byte may differ from what it was when a range covers it, or when the
    // file was cut below it and grown again.
    bool MayChange(const std::string& path, uint64_t at) const {
        if (InRange(path, at)) return true;
        const auto it = sizes.find(path);
        return it != sizes.end() && at >= it->second;
    }
};

// The path of a path field relative to the root, or "" when it is not a
// plain name below the root (Recovery is then not run: it would act outside).
std::u16string PathField(const uint8_t* field, bool* terminated) {
    std::u16string path;
    *terminated = false;
    for (uint32_t i = 0; i < kPathUnits; ++i) {
        const char16_t c = static_cast<char16_t>(field[2 * i] | field[2 * i + 1] << 8);
        if (c == 0) {
            *terminated = true;
            break;
        }
        path.push_back(c);
    }
    return path;
}

// A path as the folder reads it: when the set's folder moved, the names it
// had are its own (the scope says so; what it allows is checked below).
bool RelativePath(const CRecoveryScope& scope, const uint8_t* field, std::string* rel, bool* terminated) {
    const std::string p = plat::Utf16ToUtf8(scope.Here(PathField(field, terminated)));
    const std::string prefix = Root() + "/";
    if (p.compare(0, prefix.size(), prefix) != 0) return false;
    *rel = p.substr(prefix.size());
    if (rel->empty()) return false;
    size_t at = 0;
    for (;;) {
        const size_t slash = rel->find('/', at);
        const std::string part = rel->substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

// The records of the log up to its first entry of zeros (where Recovery's
// reading ends), each with the bytes of its header that could be read.
template <typename Visit>
void ForEachRecord(const rf::Input& in, CSimpleFileSpliter& stream, Visit visit) {
    const std::vector<uint8_t>& index = in.bytes[0];
    for (size_t i = 0; i + kTrackIndexEntryBytes <= index.size(); i += kTrackIndexEntryBytes) {
        if (std::all_of(index.begin() + i, index.begin() + i + kTrackIndexEntryBytes, [](uint8_t b) { return !b; }))
            break;
        const TrackLogIndexEntry e = DecodeTrackLogEntry(index.data() + i);
        const uint32_t header = e.type == TRACK_MOVE_FILE    ? kTrackMoveRecordBytes
                                : e.type == TRACK_WRITE_FILE ? kTrackWriteHeaderBytes
                                : e.type <= TRACK_FILE_TIME  ? kTrackSizeRecordBytes
                                                             : 0;
        if (header == 0 || e.offset > static_cast<uint64_t>(INT64_MAX)) continue;
        uint8_t record[kTrackMoveRecordBytes] = {};
        uint32_t read = 0;
        uint64_t at = 0;
        // Type 0 records are 544 bytes: what follows them is not looked at.
        const uint32_t want = e.type == TRACK_CREATE_FILE ? kTrackCreateRecordBytes : header;
        if (Failed(stream.Seek(static_cast<int64_t>(e.offset), VO_SEEK_BEGIN, &at)) ||
            Failed(stream.Read(record, want, &read)) || read != want)
            continue;
        visit(e, record);
    }
}

Allowed ReadAllowed(const rf::Input& in, uint32_t pieceSize) {
    Allowed a;
    CSimpleFileSpliter stream;
    stream.SetMaxFileSize(pieceSize, nullptr);
    const std::u16string folder = plat::Utf8ToUtf16(Root() + "/VORecovery");
    if (!in.present[0] || Failed(stream.Open(folder.c_str(), kTrackLogStreamPrefix, kTrackLogStreamExtension)))
        return a;
    CRecoveryScope scope;
    if (Failed(scope.Init(plat::Utf8ToUtf16(Root()), u"VORecovery"))) abort();
    // A log of one other folder's set files is read as this folder's.
    std::set<std::u16string> folders;
    bool allHere = true, setNames = true;
    ForEachRecord(in, stream, [&](const TrackLogIndexEntry& e, const uint8_t* record) {
        for (uint32_t k = 0; k < (e.type == TRACK_MOVE_FILE ? 2u : 1u); ++k) {
            bool terminated = false;
            const std::u16string path = PathField(record + k * kTrackPathBytes, &terminated);
            allHere = allHere && scope.InScope(path);
            setNames = setNames && scope.NamesASetFile(path);
            folders.insert(scope.SetFolderOf(path));
        }
    });
    if (!allHere && setNames && folders.size() == 1 && !folders.begin()->empty())
        scope.SetRecordedFolder(*folders.begin());
    ForEachRecord(in, stream, [&](const TrackLogIndexEntry& e, const uint8_t* record) {
        std::string p1, p2;
        bool t1 = false, t2 = true;
        const bool in1 = RelativePath(scope, record, &p1, &t1);
        bool in2 = true;
        if (e.type == TRACK_MOVE_FILE) in2 = RelativePath(scope, record + kTrackPathBytes, &p2, &t2);
        if (!t1 || !t2) return;  // Recovery refuses a path without terminator
        if (!in1 || !in2) {
            a.escapes = true;
            return;
        }
        switch (e.type) {
        case TRACK_CREATE_FILE: a.created.insert(p1); break;
        case TRACK_FILE_SIZE: {
            const uint64_t size = LoadLe64(record + kTrackPathBytes);
            a.largestSize = std::max(a.largestSize, size);
            auto [it, fresh] = a.sizes.emplace(p1, size);
            if (!fresh && size < it->second) it->second = size;
            a.retimed.insert(p1);
            break;
        }
        case TRACK_FILE_TIME: a.retimed.insert(p1); break;
        case TRACK_MOVE_FILE: a.moved.emplace(p1, p2); break;
        case TRACK_WRITE_FILE:
            a.ranges[p1].emplace_back(LoadLe64(record + kTrackPathBytes), LoadLe32(record + kTrackPathBytes + 8));
            a.retimed.insert(p1);
            break;
        default: break;
        }
    });
    return a;
}

[[noreturn]] void Violation(const std::string& what, const std::string& path, Result r) {
    std::fprintf(stderr, "recovery_fuzz: %s: %s (result 0x%08X)\n", what.c_str(), path.c_str(), r);
    abort();
}

bool InLogFolder(const std::string& rel) { return rel.rfind("VORecovery/", 0) == 0 || rel == "VORecovery/"; }

void CheckChanges(const Tree& before, const Tree& after, const Allowed& allowed, Result r) {
    for (const auto& [path, was] : before) {
        if (InLogFolder(path) || path.back() == '/') continue;
        const auto now = after.find(path);
        if (now == after.end()) {
            bool movedBack = false;
            for (const auto& [oldName, newName] : allowed.moved) movedBack |= newName == path;
            if (!allowed.created.count(path) && !movedBack) Violation("file deleted without a record", path, r);
            continue;
        }
        const FileView& is = now->second;
        // Only a before-image that reaches past the old end may grow a file.
        if (is.size != was.size && !allowed.sizes.count(path) && !allowed.ReachesPast(path, was.size))
            Violation("size changed without a record", path, r);
        const size_t common = std::min(was.bytes.size(), is.bytes.size());
        for (size_t i = 0; i < common; ++i)
            if (was.bytes[i] != is.bytes[i] && !allowed.MayChange(path, i))
                Violation("byte " + std::to_string(i) + " changed outside every journalled range", path, r);
        if ((is.mtimeSec != was.mtimeSec || is.mtimeNsec != was.mtimeNsec) && !allowed.retimed.count(path))
            Violation("last-write time changed without a record", path, r);
    }
    // No file grows past what a merge could have written: the largest size
    // a file had, or a size record gives.
    uint64_t largest = allowed.largestSize;
    for (const auto& [path, was] : before) largest = std::max(largest, was.size);
    for (const auto& [path, is] : after)
        if (!InLogFolder(path) && is.size > largest) Violation("file grew past every size it could have had", path, r);
    for (const auto& [path, is] : after) {
        if (InLogFolder(path) || before.count(path)) continue;
        bool movedIn = false;
        for (const auto& [oldName, newName] : allowed.moved) movedIn |= oldName == path && before.count(newName);
        if (!movedIn) Violation("file appeared without a record", path, r);
    }
}

Result Recover(const std::string& root) {
    CMergeRecoveryer recoveryer;
    const std::u16string path = plat::Utf8ToUtf16(root);
    Result r = recoveryer.Init(path.c_str());
    bool need = false;
    if (Succeeded(r)) r = recoveryer.NeedToRecovery(&need);
    if (Succeeded(r) && need) r = recoveryer.Recovery();
    return r;
}

void NoSleep(uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > rf::kMaxInput) return 0;
    plat::SetSleepFunction(NoSleep);
    const std::string& root = Root();
    rf::Input in = rf::Decode(data, size);
    const uint32_t pieceSize = in.pieceSize & 0x7FFFFFFFu ? in.pieceSize & 0x7FFFFFFFu : kTrackStreamPieceBytes;

    Empty(root);
    bool logFolder = (in.pieceSize & 0x80000000u) != 0;
    for (size_t k = 0; k < rf::kSectionCount; ++k) logFolder |= in.present[k] && rf::kSections[k].logFile;
    if (logFolder && mkdir((root + "/VORecovery").c_str(), 0755) != 0) abort();
    for (size_t k = 0; k < rf::kSectionCount; ++k) {
        if (!in.present[k]) continue;
        rf::ReplaceRoot(&in.bytes[k], rf::kSeedRoot, root);
        if (!WriteFile(root + "/" + rf::kSections[k].path, in.bytes[k])) abort();
    }

    CMergeTrackLog::SetStreamPieceSize(pieceSize);
    const Allowed allowed = ReadAllowed(in, pieceSize);
    // A file beside the set's folder, where escaping records point.
    const std::string& outside = Outside();
    Empty(outside);
    if (!WriteFile(outside + "/victim", {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'})) abort();

    const Tree before = ReadTree(root), outsideBefore = ReadTree(outside);
    const Result r = Recover(root);
    const Tree after = ReadTree(root);

    if (!(ReadTree(outside) == outsideBefore)) Violation("a file outside the set's folder changed", outside, r);
    if (allowed.escapes && (Succeeded(r) || !(before == after)))
        Violation("a record naming a path outside the folder was not refused", root, r);
    if (ResultCode(r) == RC_BAD_DATA && !(before == after)) Violation("an untrusted log changed files", root, r);
    if (Succeeded(r) && std::filesystem::exists(root + "/VORecovery")) Violation("recovery folder left", root, r);
    CheckChanges(before, after, allowed, r);
    return 0;
}
