// The durability journal: what the layer appends while recording
// (platform/FaultInjection.h), and how a test reads it back.
//
// One record per completed operation, each written with one writev(2) at
// once so that everything issued before a crash is in the file.  A record is
// a fixed head followed by its first path, its second path and its data
// bytes.  Paths of named operations are absolute (the folder resolved with
// realpath, then the last name); handle operations carry the file's device
// and inode and its state after the operation (size, last-write time, mode).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace imgmerge::plat::journal {

enum class RecordOp : uint32_t {
    Write = 1,           // ino, offset, data (the bytes that reached the file)
    SetSize = 2,         // ino, size
    SetTime = 3,         // ino, mtime
    FileSync = 4,        // ino: the file's data and metadata are durable
    Create = 5,          // path, ino: a new, empty file
    Move = 6,            // path -> path2, ino
    Delete = 7,          // path, ino
    CreateDir = 8,       // path
    RemoveDir = 9,       // path
    FolderSync = 10,     // path: the folder's entries are durable
    SetAttributes = 11,  // path, ino, mode
};

constexpr uint32_t kRecordMagic = 0x4E524A44;  // "DJRN"

struct RecordHead {
    uint32_t magic;
    uint32_t op;
    uint64_t totalBytes;  // head + paths + data
    uint32_t pathBytes;
    uint32_t path2Bytes;
    uint64_t dataBytes;
    uint64_t dev;
    uint64_t ino;
    uint64_t offset;
    uint64_t size;  // the file's size after the operation
    int64_t mtimeSec;
    int64_t mtimeNsec;
    uint32_t mode;
    uint32_t reserved;
};
static_assert(sizeof(RecordHead) == 88);

struct Record {
    RecordOp op{};
    std::string path, path2;
    std::vector<uint8_t> data;
    uint64_t dev = 0, ino = 0, offset = 0, size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0;
    uint32_t mode = 0;
};

// Reads every complete record; a torn last record is dropped.  False with
// errno when the file cannot be read.
bool ReadJournal(const std::string& path, std::vector<Record>* records);

// ---- the layer's side (only called while recording) --------------------------
// A handle operation: device, inode and state are taken from the open file.
void AppendHandleOp(RecordOp op, int fd, uint64_t offset = 0, const void* data = nullptr, uint64_t dataBytes = 0);
// A named operation on `path` (and `path2` for a move); `dev`/`ino`/`mode` of
// the file concerned where known.
void AppendNamedOp(RecordOp op, const std::string& path, const std::string& path2 = {}, uint64_t dev = 0,
                   uint64_t ino = 0, uint32_t mode = 0);
// Absolute form of a path whose folder exists: realpath(folder) + "/" + name.
std::string AbsolutePath(const std::string& path);

}  // namespace imgmerge::plat::journal
