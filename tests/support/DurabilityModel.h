// What a folder would look like after a crash or a power loss.
//
// A test takes a snapshot of the folder under test, runs the code with the
// platform layer recording its mutating operations into a journal (kept
// outside that folder; platform/FaultInjection.h), and then asks the model for
// the folder state that
//   (a) a process death leaves: everything issued survives;
//   (b) a power loss leaves: file data and metadata as of each file's last
//       fsync, folder entries as of each folder's last sync;
//   (c) a power loss leaves when, besides what (b) keeps, a random subset
//       (seeded) of the unsynced data changes reached the disk, writes torn
//       at 512-byte boundaries of the file, and each folder's unsynced entry
//       changes reached it up to a random point, in the order they were made
//       (a journalling file system commits them in order, at times of its
//       own choosing).
// The state can be written into a folder (Materialise) so that a recovery runs
// on it, and two states compare with a readable diff.
//
// Files are followed by their inode, so writes through open handles, moves and
// deletes of open files are modelled exactly; folder last-write times are not.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/DurabilityJournal.h"

namespace imgmerge::test {

struct FileState {
    std::vector<uint8_t> bytes;  // its size is the file's size
    int64_t mtimeNs = 0;         // last-write time, ns since 1970
    bool readOnly = false;       // no owner write bit
    bool operator==(const FileState&) const = default;
};

// A folder tree by relative path ("a", "sub/b").
struct FolderState {
    std::map<std::string, FileState> files;
    std::set<std::string> folders;
    bool operator==(const FolderState&) const = default;
};

// Reads the tree below `folder`.  False with a message on failure.
bool ReadFolderState(const std::string& folder, FolderState* state, std::string* error = nullptr);
// Empties `folder` (made when missing) and writes the state into it: folders,
// file bytes, last-write times, read-only bits.
bool Materialise(const FolderState& state, const std::string& folder, std::string* error = nullptr);
// One line per difference ("missing file x", "y: byte 512 is 0x00, expected
// 0x41"...); empty when the states are equal.
std::string Diff(const FolderState& expected, const FolderState& actual);

class DurabilityModel {
public:
    // Records the folder as it is before the run.
    bool Snapshot(const std::string& folder, std::string* error = nullptr);
    // Replays a journal written while the run recorded; may be called once per snapshot.
    bool Replay(const std::string& journalPath, std::string* error = nullptr);
    bool Replay(const std::vector<plat::journal::Record>& records);

    FolderState AfterProcessDeath() const;
    FolderState AfterPowerLoss() const;
    FolderState AfterTornPowerLoss(uint64_t seed) const;

    // What the model could not follow (e.g. a file moved in from elsewhere
    // whose bytes it never saw); empty for an exact model.
    const std::vector<std::string>& Problems() const { return problems_; }
    const std::string& Root() const { return root_; }

private:
    struct Pending {
        bool isWrite = false;
        uint64_t offset = 0;  // write
        std::vector<uint8_t> bytes;
        uint64_t size = 0;  // size change
    };
    struct FileObject {
        FileState current, durable;
        std::vector<Pending> unsynced;  // data changes since the last fsync, in order
    };
    struct Entry {
        bool isDir = false;
        size_t id = 0;
    };
    struct DirObject {
        std::map<std::string, Entry> current, durable;
        // Changes of entries since the last sync, in order, each one or more
        // edits that arrive together (a move within the folder): a name set,
        // or gone (nullopt).
        using Edit = std::pair<std::string, std::optional<Entry>>;
        std::vector<std::vector<Edit>> unsynced;
        void Set(const std::string& name, const Entry& e, bool withLast = false) {
            current[name] = e;
            Note(Edit{name, e}, withLast);
        }
        void Erase(const std::string& name) {
            current.erase(name);
            Note(Edit{name, std::nullopt}, false);
        }
        void Note(Edit edit, bool withLast) {
            if (!withLast || unsynced.empty()) unsynced.emplace_back();
            unsynced.back().push_back(std::move(edit));
        }
    };
    enum class View { Current, Durable, Torn };

    bool SnapshotFolder(const std::string& path, size_t dirId, std::string* error);
    // Folder and last name of an absolute path below the root (through current entries).
    bool Resolve(const std::string& absPath, size_t* dirId, std::string* name) const;
    bool ResolveFolder(const std::string& absPath, size_t* dirId) const;
    size_t* FileOf(const plat::journal::Record& r);
    void Apply(const plat::journal::Record& r);
    void Collect(View view, size_t dirId, const std::string& prefix, std::mt19937_64* rng, FolderState* out) const;
    FileState TornContent(const FileObject& f, std::mt19937_64* rng) const;
    std::map<std::string, Entry> TornEntries(const DirObject& d, std::mt19937_64* rng) const;

    std::string root_;
    size_t rootDir_ = 0;
    std::vector<FileObject> files_;
    std::vector<DirObject> dirs_;
    std::map<std::pair<uint64_t, uint64_t>, size_t> byInode_;
    std::vector<std::string> problems_;
};

}  // namespace imgmerge::test
