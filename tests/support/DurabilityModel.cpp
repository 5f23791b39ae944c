/*
 * Works out what a folder holds after a process death or a power loss, by replaying recorded file
 * system calls over a snapshot. Files and folders are kept by index, each with a current state, a
 * durable state and the changes not yet synced; names only point at them, so a moved file keeps
 * its history. Apply advances the current state and a sync makes it durable, and the After
 * functions walk from the root through the state they need. Snapshot must come before Replay, as
 * it sets the root and the inode map. The free functions read, write and compare real folders in
 * the same FolderState form.
 */
#include "support/DurabilityModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace imgmerge::test {

namespace {

using plat::journal::Record;
using plat::journal::RecordOp;

constexpr uint64_t kSector = 512;

// Returns false so that callers can return it directly. The text comes from errno, so code that
// rejects something without a failed system call sets errno first.
bool Failed(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

// The names are sorted because readdir promises no order; walks and the indexes given out then
// repeat from run to run. An empty list with ok set is an empty folder, without it a folder that
// could not be opened.
std::vector<std::string> Names(const std::string& folder, bool* ok) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    *ok = d != nullptr;
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool ReadBytes(const std::string& path, std::vector<uint8_t>* bytes) {
    bytes->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Read straight into a buffer of the file's size; go on past it in case the
    // file grew meanwhile.
    struct stat st {};
    size_t have = 0;
    bytes->resize(fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    for (;;) {
        // A full buffer gets 64 KiB more, also for the read that only finds the end. A file of
        // 3000 bytes fills its 3000, grows the buffer to 68536, reads 0 and is cut back to 3000.
        if (have == bytes->size()) bytes->resize(have + 65536);
        const ssize_t n = read(fd, bytes->data() + have, bytes->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close may change errno, which the caller still needs for its message.
            const int err = errno;
            close(fd);
            bytes->resize(have);
            errno = err;
            return n == 0;
        }
        have += static_cast<size_t>(n);
    }
}

// Fills in the metadata only; the bytes are left empty for the caller. The owner's write bit alone
// decides readOnly.
FileState StateOf(const struct stat& st) {
    FileState f;
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    f.readOnly = (st.st_mode & S_IWUSR) == 0;
    return f;
}

// Keys are paths relative to the top folder: the prefix is empty there and "a/" inside folder a,
// which gives "a/b.txt". On failure the state keeps what was read until then.
bool ReadTree(const std::string& folder, const std::string& prefix, FolderState* state, std::string* error) {
    bool ok = false;
    const std::vector<std::string> names = Names(folder, &ok);
    if (!ok) return Failed(error, "cannot list " + folder);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const std::string rel = prefix + name;
        struct stat st {};
        // lstat does not follow links, so a link is seen as itself and the walk cannot leave the
        // tree through one.
        if (lstat(path.c_str(), &st) != 0) return Failed(error, "cannot stat " + path);
        if (S_ISDIR(st.st_mode)) {
            state->folders.insert(rel);
            if (!ReadTree(path, rel + "/", state, error)) return false;
        } else if (S_ISREG(st.st_mode)) {
            FileState f = StateOf(st);
            if (!ReadBytes(path, &f.bytes)) return Failed(error, "cannot read " + path);
            state->files[rel] = std::move(f);
        } else if (S_ISLNK(st.st_mode)) {
            // A link is its target: what it names must stay as it is.
            FileState f = StateOf(st);
            char target[4096];
            // readlink adds no terminating zero, so the text is built from the returned length.
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            if (n < 0) return Failed(error, "cannot read the link " + path);
            const std::string text = "symbolic link to " + std::string(target, static_cast<size_t>(n));
            f.bytes.assign(text.begin(), text.end());
            state->files[rel] = std::move(f);
        } else {
            errno = EINVAL;
            return Failed(error, "not a file or folder: " + path);
        }
    }
    return true;
}

// A path that is already gone counts as removed. Links are unlinked without touching their
// targets, and children go before their folder because rmdir accepts only an empty one.
bool RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    bool ok = false;
    for (const std::string& name : Names(path, &ok))
        if (!RemoveTree(path + "/" + name)) return false;
    // If the listing failed, the loop above had no names to work on and ok is false, so the folder
    // is not reported as removed.
    return ok && rmdir(path.c_str()) == 0;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A write past the end fills the gap with zeros: 4 bytes at offset 20 of a 10-byte file give 24
// bytes, with 10 to 19 zero. A write of no bytes does not grow the file.
void ApplyWrite(std::vector<uint8_t>* bytes, uint64_t offset, const uint8_t* data, size_t length) {
    if (length == 0) return;
    if (bytes->size() < offset + length) bytes->resize(offset + length, 0);
    std::memcpy(bytes->data() + offset, data, length);
}

int64_t MtimeOf(const Record& r) { return r.mtimeSec * 1000000000LL + r.mtimeNsec; }

std::string Hex(uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

}  // namespace

bool ReadFolderState(const std::string& folder, FolderState* state, std::string* error) {
    *state = FolderState{};
    return ReadTree(folder, "", state, error);
}

bool Materialise(const FolderState& state, const std::string& folder, std::string* error) {
    // Everything inside the target folder is deleted below, so an empty path or the root is
    // refused before anything is touched.
    if (folder.empty() || folder == "/") {
        errno = EINVAL;
        return Failed(error, "refusing to materialise into \"" + folder + "\"");
    }
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return Failed(error, "cannot make " + folder);
    bool ok = false;
    for (const std::string& name : Names(folder, &ok))
        if (!RemoveTree(folder + "/" + name)) return Failed(error, "cannot empty " + folder);
    if (!ok) return Failed(error, "cannot list " + folder);
    // A set orders "a" before "a/b": parents come first.
    for (const std::string& rel : state.folders)
        if (mkdir((folder + "/" + rel).c_str(), 0777) != 0) return Failed(error, "cannot make " + rel);
    for (const auto& [rel, f] : state.files) {
        const std::string path = folder + "/" + rel;
        // The folder was just emptied, so with O_EXCL a name that exists all the same is an error
        // and is not overwritten.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return Failed(error, "cannot create " + path);
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(f.mtimeNs / 1000000000LL),
                                    static_cast<long>(f.mtimeNs % 1000000000LL)}};
        // The order matters: writing after futimens would move the time again, and the write
        // permission is taken away last. Changing the mode leaves the modification time alone.
        const bool written =
            WriteAll(fd, f.bytes) && futimens(fd, times) == 0 && (!f.readOnly || fchmod(fd, 0444) == 0);
        const int err = errno;
        close(fd);
        errno = err;
        if (!written) return Failed(error, "cannot write " + path);
    }
    return true;
}

// Gives one line per difference and an empty string when both states are equal. Each name is
// compared on its own, so one wrong file does not hide another.
std::string Diff(const FolderState& expected, const FolderState& actual) {
    std::ostringstream out;
    for (const std::string& d : expected.folders)
        if (!actual.folders.count(d)) out << "missing folder " << d << "\n";
    for (const std::string& d : actual.folders)
        if (!expected.folders.count(d)) out << "unexpected folder " << d << "\n";
    for (const auto& [name, e] : expected.files) {
        const auto it = actual.files.find(name);
        if (it == actual.files.end()) {
            out << "missing file " << name << " (" << e.bytes.size() << " bytes)\n";
            continue;
        }
        const FileState& a = it->second;
        if (a.bytes.size() != e.bytes.size())
            out << name << ": size " << a.bytes.size() << ", expected " << e.bytes.size() << "\n";
        // Only the common part is compared, which keeps both iterators in range: for 5 expected
        // and 3 actual bytes the size is reported, then the first 3 are compared. Of the differing
        // bytes only the first is named.
        const size_t common = std::min(a.bytes.size(), e.bytes.size());
        const auto mismatch =
            std::mismatch(e.bytes.begin(), e.bytes.begin() + static_cast<ptrdiff_t>(common), a.bytes.begin());
        if (mismatch.first != e.bytes.begin() + static_cast<ptrdiff_t>(common)) {
            const size_t at = static_cast<size_t>(mismatch.first - e.bytes.begin());
            out << name << ": byte " << at << " is " << Hex(*mismatch.second) << ", expected " << Hex(*mismatch.first)
                << "\n";
        }
        if (a.mtimeNs != e.mtimeNs) out << name << ": mtime " << a.mtimeNs << " ns, expected " << e.mtimeNs << "\n";
        if (a.readOnly != e.readOnly)
            out << name << ": " << (a.readOnly ? "read-only" : "writable") << ", expected "
                << (e.readOnly ? "read-only" : "writable") << "\n";
    }
    for (const auto& [name, a] : actual.files)
        if (!expected.files.count(name)) out << "unexpected file " << name << " (" << a.bytes.size() << " bytes)\n";
    return out.str();
}

// ---- the model ---------------------------------------------------------------

bool DurabilityModel::Snapshot(const std::string& folder, std::string* error) {
    *this = DurabilityModel{};
    // Record paths are later compared with root_ as text, so links and relative parts must be
    // resolved here.
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved)) return Failed(error, "cannot resolve " + folder);
    root_ = resolved;
    dirs_.emplace_back();
    rootDir_ = 0;
    return SnapshotFolder(root_, rootDir_, error);
}

// Whatever is found at the start counts as durable, as if it had been synced long before.
bool DurabilityModel::SnapshotFolder(const std::string& path, size_t dirId, std::string* error) {
    bool ok = false;
    const std::vector<std::string> names = Names(path, &ok);
    if (!ok) return Failed(error, "cannot list " + path);
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st {};
        if (lstat(child.c_str(), &st) != 0) return Failed(error, "cannot stat " + child);
        Entry e;
        if (S_ISDIR(st.st_mode)) {
            e = Entry{true, dirs_.size()};
            // The index was taken before this call, so it names the new element. The recursion can
            // add more folders and move the vector's storage, which is why folders are reached by
            // index here and not through a kept reference.
            dirs_.emplace_back();
            if (!SnapshotFolder(child, e.id, error)) return false;
        } else if (S_ISREG(st.st_mode)) {
            FileObject f;
            f.current = StateOf(st);
            if (!ReadBytes(child, &f.current.bytes)) return Failed(error, "cannot read " + child);
            f.durable = f.current;
            e = Entry{false, files_.size()};
            files_.push_back(std::move(f));
            // Calls made through an open handle are matched by device and inode, which stay the
            // same when the file is moved.
            byInode_[{st.st_dev, st.st_ino}] = e.id;
        } else {
            // Links are refused here, although ReadTree accepts them: the model keeps only files
            // and folders.
            errno = EINVAL;
            return Failed(error, "not a file or folder: " + child);
        }
        dirs_[dirId].current[name] = e;
    }
    dirs_[dirId].durable = dirs_[dirId].current;
    return true;
}

bool DurabilityModel::Replay(const std::string& journalPath, std::string* error) {
    std::vector<Record> records;
    if (!plat::journal::ReadJournal(journalPath, &records)) return Failed(error, "cannot read " + journalPath);
    return Replay(records);
}

// Goes on after a problem, so problems_ gathers them from all records; the result is false if it
// holds any, also from an earlier Replay.
bool DurabilityModel::Replay(const std::vector<Record>& records) {
    for (const Record& r : records) Apply(r);
    return problems_.empty();
}

bool DurabilityModel::ResolveFolder(const std::string& absPath, size_t* dirId) const {
    // The root is handled apart because Resolve needs a parent folder and a name, and the root has
    // no parent in the model.
    if (absPath == root_) {
        *dirId = rootDir_;
        return true;
    }
    size_t parent = 0;
    std::string name;
    if (!Resolve(absPath, &parent, &name)) return false;
    const auto it = dirs_[parent].current.find(name);
    if (it == dirs_[parent].current.end() || !it->second.isDir) return false;
    *dirId = it->second.id;
    return true;
}

bool DurabilityModel::Resolve(const std::string& absPath, size_t* dirId, std::string* name) const {
    // The slash check keeps /t/ab from counting as inside /t/a. The length check comes first, so
    // the index is within the string.
    if (absPath.size() <= root_.size() + 1 || absPath.compare(0, root_.size(), root_) != 0 ||
        absPath[root_.size()] != '/')
        return false;
    size_t dir = rootDir_;
    size_t at = root_.size() + 1;
    for (;;) {
        const size_t slash = absPath.find('/', at);
        if (slash == std::string::npos) break;
        const auto it = dirs_[dir].current.find(absPath.substr(at, slash - at));
        if (it == dirs_[dir].current.end() || !it->second.isDir) return false;
        dir = it->second.id;
        at = slash + 1;
    }
    *dirId = dir;
    *name = absPath.substr(at);
    return !name->empty();
}

// Gives null for an inode the model has not seen. The pointer leads into the map, to an index for
// files_.
size_t* DurabilityModel::FileOf(const Record& r) {
    const auto it = byInode_.find({r.dev, r.ino});
    return it == byInode_.end() ? nullptr : &it->second;
}

void DurabilityModel::Apply(const Record& r) {
    size_t dir = 0;
    std::string name;
    switch (r.op) {
    case RecordOp::Write:
    case RecordOp::SetSize:
    case RecordOp::SetTime: {
        // Handle operations on files the model never saw (outside the folder) are not its business.
        const size_t* id = FileOf(r);
        if (!id) break;
        FileObject& f = files_[*id];
        Pending p;
        if (r.op == RecordOp::Write) {
            ApplyWrite(&f.current.bytes, r.offset, r.data.data(), r.data.size());
            p.isWrite = true;
            p.offset = r.offset;
            p.bytes = r.data;
        }
        // The state after the call, as the file reported it.
        f.current.bytes.resize(r.size, 0);
        f.current.mtimeNs = MtimeOf(r);
        f.current.readOnly = (r.mode & S_IWUSR) == 0;
        p.size = r.size;
        // A time change alters no bytes, so it is not queued; it waits in the current state for
        // the next sync of the file.
        if (r.op != RecordOp::SetTime) f.unsynced.push_back(std::move(p));
        break;
    }
    // Makes the contents and metadata durable but not the name, which needs a sync of its folder.
    case RecordOp::FileSync: {
        if (const size_t* id = FileOf(r)) {
            FileObject& f = files_[*id];
            // Bytes change only through pending writes and size changes: a
            // sync of a file without any keeps its bytes (no copy of them).
            if (f.unsynced.empty()) {
                f.durable.mtimeNs = f.current.mtimeNs;
                f.durable.readOnly = f.current.readOnly;
            } else {
                f.durable = f.current;
                f.unsynced.clear();
            }
        }
        break;
    }
    case RecordOp::Create: {
        FileObject f;
        f.current.mtimeNs = MtimeOf(r);
        f.current.readOnly = (r.mode & S_IWUSR) == 0;
        f.current.bytes.resize(r.size, 0);
        // The new file counts as durable at once, but its name does not: until the folder is
        // synced, a power loss can still make it vanish.
        f.durable = f.current;
        const size_t id = files_.size();
        files_.push_back(std::move(f));
        // A system may give the inode number of a deleted file to a new one. The assignment then
        // replaces the old index, so later records reach the new file.
        byInode_[{r.dev, r.ino}] = id;
        // A file made outside the folder is kept without a name, so that its contents are known if
        // it is moved in later.
        if (Resolve(r.path, &dir, &name)) dirs_[dir].Set(name, Entry{false, id});
        break;
    }
    case RecordOp::Move: {
        Entry moved;
        bool known = false;
        // Stands for a source outside the folder. No index equals it, so such a move is not taken
        // for one within a single folder.
        size_t from = SIZE_MAX;
        if (Resolve(r.path, &dir, &name)) {
            from = dir;
            auto& entries = dirs_[dir].current;
            const auto it = entries.find(name);
            if (it == entries.end()) {
                problems_.push_back("move of an unknown entry " + r.path);
                break;
            }
            // Copied before Erase, which invalidates the iterator.
            moved = it->second;
            dirs_[dir].Erase(name);
            known = true;
        } else if (const size_t* id = FileOf(r)) {
            moved = Entry{false, *id};
            known = true;
        }
        // If the target lies outside the folder, nothing is added and only the removal of the old
        // name remains.
        if (Resolve(r.path2, &dir, &name)) {
            if (!known) {
                problems_.push_back("moved in from outside, bytes unknown: " + r.path + " -> " + r.path2);
                break;
            }
            // A move within one folder arrives whole or not at all.
            dirs_[dir].Set(name, moved, dir == from);
        }
        break;
    }
    // Only the name goes. The object stays in its vector, because the durable entries may still
    // point at it until the folder is synced.
    case RecordOp::Delete:
    case RecordOp::RemoveDir:
        if (Resolve(r.path, &dir, &name)) dirs_[dir].Erase(name);
        break;
    case RecordOp::CreateDir:
        if (Resolve(r.path, &dir, &name)) {
            const size_t id = dirs_.size();
            dirs_.emplace_back();
            dirs_[dir].Set(name, Entry{true, id});
        }
        break;
    // Makes the names in this one folder durable; the contents of its files and the entries of its
    // subfolders keep their own state.
    case RecordOp::FolderSync:
        if (ResolveFolder(r.path, &dir)) {
            dirs_[dir].durable = dirs_[dir].current;
            dirs_[dir].unsynced.clear();
        }
        break;
    case RecordOp::SetAttributes: {
        // The bit is inode metadata: it becomes durable with the file's next fsync.
        size_t* id = FileOf(r);
        // A record whose inode is unknown is looked up by its path; folders are left out, as the
        // bit is kept for files only.
        if (!id && Resolve(r.path, &dir, &name)) {
            const auto it = dirs_[dir].current.find(name);
            if (it != dirs_[dir].current.end() && !it->second.isDir) id = &it->second.id;
        }
        if (id) files_[*id].current.readOnly = (r.mode & S_IWUSR) == 0;
        break;
    }
    default: problems_.push_back("unknown journal record " + std::to_string(static_cast<uint32_t>(r.op))); break;
    }
}

// Builds one possible content after a power loss: the durable state plus a random part of the
// unsynced changes, applied in their order. Each is decided on its own, so a later write can
// arrive without an earlier one. The time and the read-only bit stay at their durable values.
FileState DurabilityModel::TornContent(const FileObject& f, std::mt19937_64* rng) const {
    FileState s = f.durable;
    for (const Pending& p : f.unsynced) {
        if (!p.isWrite) {
            if ((*rng)() & 1) s.bytes.resize(p.size, 0);
            continue;
        }
        // Each 512-byte sector of the write reaches the disk or does not.
        uint64_t at = p.offset;
        const uint64_t end = p.offset + p.bytes.size();
        while (at < end) {
            // Cuts the write at sector boundaries: 600 bytes at offset 500 become 500 to 511, 512
            // to 1023 and 1024 to 1099, each with its own chance.
            const uint64_t next = std::min(end, (at / kSector + 1) * kSector);
            if ((*rng)() & 1) ApplyWrite(&s.bytes, at, p.bytes.data() + (at - p.offset), next - at);
            at = next;
        }
    }
    return s;
}

std::map<std::string, DurabilityModel::Entry> DurabilityModel::TornEntries(const DirObject& d,
                                                                           std::mt19937_64* rng) const {
    std::map<std::string, Entry> entries = d.durable;
    // Unlike file contents, changes to a folder arrive in order: with three pending groups the
    // first 0, 1, 2 or 3 are applied, so a later one is not seen without those before it.
    const size_t arrived = d.unsynced.empty() ? 0 : (*rng)() % (d.unsynced.size() + 1);
    for (size_t i = 0; i < arrived; ++i) {
        // A group is applied as a whole; a name without an entry stands for a removal.
        for (const auto& [name, e] : d.unsynced[i]) {
            if (e) entries[name] = *e;
            else entries.erase(name);
        }
    }
    return entries;
}

// Follows only names that exist in the chosen view, so a file or subfolder whose name was not
// durable is missing with all it holds, even if its bytes were synced.
void DurabilityModel::Collect(View view, size_t dirId, const std::string& prefix, std::mt19937_64* rng,
                              FolderState* out) const {
    const DirObject& d = dirs_[dirId];
    const std::map<std::string, Entry> torn = view == View::Torn ? TornEntries(d, rng) : std::map<std::string, Entry>{};
    for (const auto& [name, e] : view == View::Current ? d.current : view == View::Torn ? torn : d.durable) {
        const std::string rel = prefix + name;
        if (e.isDir) {
            out->folders.insert(rel);
            Collect(view, e.id, rel + "/", rng, out);
            continue;
        }
        const FileObject& f = files_[e.id];
        switch (view) {
        case View::Current: out->files[rel] = f.current; break;
        case View::Durable: out->files[rel] = f.durable; break;
        case View::Torn: out->files[rel] = TornContent(f, rng); break;
        }
    }
}

// The system keeps what a dead process had already written, so synced or not, the current state is
// the result. Without a snapshot there is no root and the state is empty.
FolderState DurabilityModel::AfterProcessDeath() const {
    FolderState s;
    if (!dirs_.empty()) Collect(View::Current, rootDir_, "", nullptr, &s);
    return s;
}

// The strictest outcome: nothing that was not synced has arrived.
FolderState DurabilityModel::AfterPowerLoss() const {
    FolderState s;
    if (!dirs_.empty()) Collect(View::Durable, rootDir_, "", nullptr, &s);
    return s;
}

// The same seed on the same model gives the same result, so a failing outcome can be repeated;
// other seeds reach other mixtures of lost and arrived changes.
FolderState DurabilityModel::AfterTornPowerLoss(uint64_t seed) const {
    FolderState s;
    std::mt19937_64 rng(seed);
    if (!dirs_.empty()) Collect(View::Torn, rootDir_, "", &rng, &s);
    return s;
}

}  // namespace imgmerge::test
