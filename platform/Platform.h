// The one seam through which the library touches the operating system.
//
// The code above this layer was designed against Windows calls; each function
// here behaves the way that code relies on: the same success/failure shape, a
// thread-local "last error" in Windows numbering, moves that never replace,
// the read-only attribute enforced for every user, durable creates/moves/
// deletes.  Every mutating call also passes the fault-injection hooks
// (platform/FaultInjection.h).
#pragma once

#include <ctime>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace imgmerge::plat {

// ---- Windows error numbers the library tests -------------------------------
enum WinError : uint32_t {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_HANDLE_DISK_FULL = 39,
    ERROR_BAD_NETPATH = 53,
    ERROR_NETNAME_DELETED = 64,
    ERROR_FILE_EXISTS = 80,
    ERROR_CANNOT_MAKE = 82,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_DISK_FULL = 112,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_IO_DEVICE = 1117,
};

uint32_t GetLastError();
void SetLastError(uint32_t error);

// Which kind of call failed: EEXIST is 80 for files, 183 for folders and moves.
enum class ErrnoContext { File, Folder, Move };
// The one errno -> Windows error table.
uint32_t MapErrno(int err, ErrnoContext context);
void SetLastErrorFromErrno(int err, ErrnoContext context);
// The errno behind the last error, for a message in the system's words; 0
// when the last error was set without one.
int GetLastErrno();

// ---- text -----------------------------------------------------------------
size_t U16Length(const char16_t* s);
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

// ---- open files -------------------------------------------------------------
using FileHandle = int;
constexpr FileHandle kInvalidHandle = -1;

enum class Access { Read, ReadWrite };

// When a call that creates, moves or deletes a name makes the folder's new
// entries durable.  Deferred leaves it to a later SyncDeferredFolders (a
// batch of changes in one folder then costs one sync), or to nobody, for
// files that need not outlive a crash: the caller decides, and must sync
// before anything relies on the entry.
enum class FolderSync {
    Now,       // the folder is synced before the call returns
    Deferred,  // the folder is noted for SyncDeferredFolders
};
enum class Creation {
    OpenExisting,  // fails with 2 when missing
    OpenAlways,    // opens, or creates when missing (a create for the hooks)
    CreateNew,     // fails with 80 when present (O_CREAT|O_EXCL: a race ends in a refusal)
};

// Opens a file; kInvalidHandle and the last error on failure.  A symbolic
// link at the path is never followed (ELOOP: 31, general failure); files
// made here are mode 0600.  `unbuffered`
// asks for O_DIRECT; where the file system refuses it the file is opened
// buffered, and an unaligned transfer on a direct handle quietly goes
// buffered too.  Opening a read-only file for writing fails with 5.
// `sync` applies to a file the call creates.
FileHandle CreateFile(const char16_t* path, Access access, Creation creation, bool unbuffered,
                      FolderSync sync = FolderSync::Now);
bool CloseHandle(FileHandle h);
// Reads at the handle's position; a short read at the end is a success.
bool ReadFile(FileHandle h, void* buffer, uint32_t length, uint32_t* read);
// Reads at `offset` without moving the handle's position (one call where a
// seek and a read would be two); a short read at the end is a success.
bool ReadFileAt(FileHandle h, uint64_t offset, void* buffer, uint32_t length, uint32_t* read);
// Writes at the handle's position until every byte is written or an error
// comes (EINTR retried inside).  *written holds what reached the file.
bool WriteFile(FileHandle h, const void* buffer, uint32_t length, uint32_t* written);
// method: 0 from the beginning, 1 from the current position, 2 from the end.
bool SetFilePointerEx(FileHandle h, int64_t distance, uint32_t method, uint64_t* newPosition);
bool GetFileSizeEx(FileHandle h, uint64_t* size);
// Cuts or extends the file at the handle's position; growth is allocated so
// that a full disk shows here, not at a later write.
bool SetEndOfFile(FileHandle h);
// fsync.  A failure is final: it is reported and never retried.
bool FlushFileBuffers(FileHandle h);
// Last-write time as a FILETIME (100 ns units since 1601-01-01 UTC).
bool GetFileTime(FileHandle h, uint64_t* lastWrite);
// Sets the last-write time (access time untouched), then fsyncs the file.
bool SetFileTime(FileHandle h, uint64_t lastWrite);
// True when the handle does unbuffered (O_DIRECT) I/O.
bool IsUnbuffered(FileHandle h);
// True when the path names a file this process created (by device and inode,
// the link not followed): a clean-up removes only files it made itself.
bool WasCreatedHere(const char16_t* path);

// ---- names ------------------------------------------------------------------
// Never replaces an existing target (fails with 183, target untouched); the
// source's and the target's folders are synced afterwards (or noted).
bool MoveFile(const char16_t* from, const char16_t* to, FolderSync sync = FolderSync::Now);
// Deletes a file (5 when read-only) and syncs its folder (or notes it).
bool DeleteFile(const char16_t* path, FolderSync sync = FolderSync::Now);
// 183 when it exists already; the parent folder is synced.
bool CreateDirectory(const char16_t* path);
bool RemoveDirectory(const char16_t* path, FolderSync sync = FolderSync::Now);

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// The read-only attribute is the owner's write permission bit.
uint32_t GetFileAttributes(const char16_t* path);
bool SetFileAttributes(const char16_t* path, uint32_t attributes);

// Existence test for a path or a glob pattern: true when something matches;
// false with last error 2 (or 3) when nothing does, another error otherwise.
bool FindFirstFile(const char16_t* pathOrPattern);

// What a path names, without following a symbolic link at it.
enum class NodeKind { Missing, File, Folder, Link, Other };
// False with the last error when the path cannot be looked at (a missing
// path or a missing folder of it is NodeKind::Missing, not a failure).
bool GetNodeKind(const char16_t* path, NodeKind* kind);
// Two names of one file (same device and inode, neither followed).
bool IsSameFile(const char16_t* a, const char16_t* b);
// The number of names (hard links) of what the path names, not followed.
// False with the last error, also for a missing path.
bool GetLinkCount(const char16_t* path, uint64_t* links);
// The folder with every symbolic link and "." / ".." resolved, absolute,
// without a trailing separator ("/" for the root).  False with the last error.
bool ResolveFolder(const char16_t* folder, std::u16string* resolved);

// Syncs a folder's entries (after the library's own creates, moves, deletes).
bool SyncFolder(const char16_t* folder);
// Syncs every folder a FolderSync::Deferred call noted since the last time,
// once each, and forgets them.  Every one is tried; false with the last
// error of the first that failed (a failed sync is final, never retried).
bool SyncDeferredFolders();
// Whether a deferred call noted a folder that is not synced yet.
bool HasDeferredFolders();

// ---- where a path lives -----------------------------------------------------
// True when the file system holding the path (or its nearest existing parent)
// is a network file system.
bool IsNetworkPath(const char16_t* path);
// True when the block device behind the path's file system sits on a USB bus.
bool IsUsbPath(const char16_t* path);
// True when the path's file system is mounted from an optical device (/dev/sr*);
// its number is the recorder number.
bool IsOpticalPath(const char16_t* path, uint32_t* recorder);
// The path's place on its optical disc: the part below the mount point,
// without a leading separator ("set/disk_0.kzi").  False when the path is not
// on an optical file system or names the mount point itself.
bool OpticalDiscPath(const char16_t* path, std::u16string* discPath);
// Tests: `folder` counts as the mount point of optical recorder `recorder`
// (nullptr or "" again: no such folder).  Not while other threads ask.
void SetOpticalFolderForTesting(const char16_t* folder, uint32_t recorder);

// ---- memory, time -------------------------------------------------------------
// Page-aligned memory (the write cache).
void* VirtualAlloc(size_t size);
void VirtualFree(void* p, size_t size);
// Hands the heap's free pages back to the system: a stage whose many buffers
// were freed leaves the pages it touched counted against the process until then.
void ReturnFreeMemory();

uint32_t GetTickCount();  // steady clock, milliseconds

struct SystemTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
void GetLocalTime(SystemTime* time);
// The same, and the offset from UTC that the local time has at that moment
// (seconds east of UTC), both from one reading of the clock.
void GetLocalTime(SystemTime* time, int32_t* utcOffsetSeconds);

uint64_t FileTimeFromTimespec(const timespec& ts);
timespec TimespecFromFileTime(uint64_t fileTime);

// Sleep goes through a replaceable function so that tests never wait out a
// 15-second retry.
using SleepFunction = void (*)(uint32_t milliseconds);
void Sleep(uint32_t milliseconds);
// Installs a replacement (nullptr restores the real sleep); returns the previous one.
SleepFunction SetSleepFunction(SleepFunction fn);
// A stop cuts the waits of this copy of the layer short: after CutSleeps(true)
// a real Sleep at work returns within 50 ms and every later one at once, until
// CutSleeps(false).  What waited (a write retry) goes on as after any wait.
// Safe to call from a signal handler.
void CutSleeps(bool cut);
bool SleepsCut();

// ---- profiles -------------------------------------------------------------------
// INI lookup on a UTF-8 file: copies the value (or the default) into the
// buffer, NUL-terminated and cut to fit; returns the units copied.
uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                                 char16_t* buffer, uint32_t bufferUnits, const char16_t* file);

}  // namespace imgmerge::plat
