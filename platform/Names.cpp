// Named operations: moves, deletes, folders, attributes, existence tests.
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

namespace imgmerge::plat {

namespace {

using fault::Gate;
using fault::Verdict;
using journal::RecordOp;

// Only the owner's write bit counts: a file of mode 0444 is read-only, one of 0644 is not, and a
// folder or link never is. unlink and rename look at the folder's permissions, not the file's, so
// MoveFile and DeleteFile must ask this themselves.
bool IsReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

bool FailForPath(int err, ErrnoContext context, const std::string& path) {
    SetLastErrorForPath(err, context, path);
    return false;
}

// Runs before the operation has touched the disk, so a refusal by the gate leaves every name as it
// was and maps its errno just as a real failure would be.
bool FailByGate(const Gate& gate, ErrnoContext context) {
    SetLastErrorFromErrno(gate.err, context);
    return false;
}

// The change is made; it only counts once the folder's entries are on disk.
bool SyncParent(const std::string& path) {
    if (SyncFolderEntries(ParentFolder(path))) return true;
    SetLastErrorFromErrno(errno, ErrnoContext::Folder);
    return false;
}

// Compares device and inode, so two spellings of one folder count as the same. A failed stat gives
// false, which costs MoveFile no more than a second sync.
bool SameFolder(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Moves without ever replacing: renameat2(RENAME_NOREPLACE), or link + unlink
// where the file system lacks it.  Returns 0 or the errno.
int MoveNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two mean that the flag is not supported here, so the link route is tried. Any other
    // errno, such as EEXIST for a taken target, is the final answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return MoveByLink(from, to);
}

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Only * and ? are wildcards: glob's other special characters are taken literally.
std::string GlobPattern(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        // The backslash makes glob take the character as itself: "a[1]*.img" becomes
        // "a\[1\]*.img", which matches "a[1]x.img" and not "a1x.img".
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// Between the two calls the file has both names, so an interruption there leaves an extra name but
// never a lost file. link works within one file system only, so a move across two fails with its
// errno.
int MoveByLink(const std::string& from, const std::string& to) {
    // link refuses an existing target (EEXIST), so this never replaces either.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    if (unlink(from.c_str()) != 0) {
        // Saved first, because the unlink that undoes the link may overwrite errno.
        const int err = errno;
        (void)unlink(to.c_str());  // back to one name, as before the call
        return err;
    }
    return 0;
}

bool MoveFile(const char16_t* from, const char16_t* to, FolderSync sync) {
    if (!from || !to) return Fail(ERROR_INVALID_PARAMETER);
    const Gate gate = fault::Enter(fault::Op::Move);
    if (gate.verdict != Verdict::Proceed) return FailByGate(gate, ErrnoContext::Move);
    const std::string src = OsPath(from);
    const std::string dst = OsPath(to);

    struct stat st {};
    // Looks at the name itself, so a symbolic link is moved and not its target. The result also
    // gives the journal the device, inode and mode.
    if (lstat(src.c_str(), &st) != 0) return FailForPath(errno, ErrnoContext::Move, src);
    if (IsReadOnlyFile(st)) return Fail(ERROR_ACCESS_DENIED);
    // The source was found a moment ago, so an ENOENT here points to the target's folder; passing
    // dst lets the error become 3 instead of 2.
    if (const int err = MoveNoReplace(src, dst); err != 0) return FailForPath(err, ErrnoContext::Move, dst);
    if (gate.record) journal::AppendNamedOp(RecordOp::Move, src, dst, st.st_dev, st.st_ino, st.st_mode);

    // The move is done by now. A false from here on means that a folder could not be synced, so a
    // caller must not conclude that the file still has its old name.
    bool ok = SyncOrNoteParent(src, sync);
    if (ok && !SameFolder(ParentFolder(src), ParentFolder(dst))) ok = SyncOrNoteParent(dst, sync);
    return ok;
}

bool DeleteFile(const char16_t* path, FolderSync sync) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    const Gate gate = fault::Enter(fault::Op::Delete);
    if (gate.verdict != Verdict::Proceed) return FailByGate(gate, ErrnoContext::File);
    const std::string p = OsPath(path);

    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return FailForPath(errno, ErrnoContext::File, p);
    // Both cases end in error 5 before anything changes; unlink alone would remove a read-only
    // file if its folder is writable.
    if (S_ISDIR(st.st_mode) || IsReadOnlyFile(st)) return Fail(ERROR_ACCESS_DENIED);
    // Comes before unlink, because the inode number is free for reuse as soon as the last name is
    // gone.
    ForgetCreated(p);
    if (unlink(p.c_str()) != 0) return FailForPath(errno, ErrnoContext::File, p);
    if (gate.record) journal::AppendNamedOp(RecordOp::Delete, p, {}, st.st_dev, st.st_ino, st.st_mode);
    return SyncOrNoteParent(p, sync);
}

bool CreateDirectory(const char16_t* path) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    const Gate gate = fault::Enter(fault::Op::CreateDir);
    if (gate.verdict != Verdict::Proceed) return FailByGate(gate, ErrnoContext::Folder);
    const std::string p = OsPath(path);
    // The library's folders (a set's recovery folder) are its own: 0700, as its files are 0600.
    if (mkdir(p.c_str(), 0700) != 0) return FailForPath(errno, ErrnoContext::Folder, p);
    if (gate.record) journal::AppendNamedOp(RecordOp::CreateDir, p);
    // When this fails the folder exists all the same; a second call would then meet it and fail
    // with 183.
    return SyncParent(p);
}

bool RemoveDirectory(const char16_t* path, FolderSync sync) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    const Gate gate = fault::Enter(fault::Op::RemoveDir);
    if (gate.verdict != Verdict::Proceed) return FailByGate(gate, ErrnoContext::Folder);
    const std::string p = OsPath(path);
    if (rmdir(p.c_str()) != 0) return FailForPath(errno, ErrnoContext::Folder, p);
    if (gate.record) journal::AppendNamedOp(RecordOp::RemoveDir, p);
    return SyncOrNoteParent(p, sync);
}

uint32_t GetFileAttributes(const char16_t* path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string p = OsPath(path);
    struct stat st {};
    // Follows links, unlike the lstat calls elsewhere here: a link to a folder reports the
    // folder's attributes, and a dangling link fails.
    if (stat(p.c_str(), &st) != 0) {
        SetLastErrorForPath(errno, ErrnoContext::File, p);
        return INVALID_FILE_ATTRIBUTES;
    }
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    // NORMAL stands alone, for when no other bit is set: a 0644 file gives 0x80, a 0444 file 0x01
    // and a 0555 folder 0x11.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool SetFileAttributes(const char16_t* path, uint32_t attributes) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    const std::string p = OsPath(path);
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return FailForPath(errno, ErrnoContext::File, p);
    // chmod would change whatever a link points at.
    if (S_ISLNK(st.st_mode)) return Fail(ERROR_GEN_FAILURE);
    // Folders keep their permissions: Windows ignores read-only on folders, and
    // taking the write bit off a folder would stop its own entries changing.
    if (S_ISDIR(st.st_mode)) return true;
    const mode_t permissions = st.st_mode & 07777;
    // Setting read-only takes all three write bits, but clearing it gives back the owner's alone:
    // 0666 becomes 0444 and then 0644.
    const mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? permissions & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)
                                                                 : permissions | S_IWUSR;
    if (wanted != permissions && chmod(p.c_str(), wanted) != 0) return FailForPath(errno, ErrnoContext::File, p);
    // The mode is put together from the old file type bits and the new permissions, as st still
    // holds the state before chmod. A call that found nothing to change is recorded too.
    if (fault::IsRecording())
        journal::AppendNamedOp(RecordOp::SetAttributes, p, {}, st.st_dev, st.st_ino, (st.st_mode & ~07777) | wanted);
    return true;
}

bool FindFirstFile(const char16_t* pathOrPattern) {
    if (!pathOrPattern) return Fail(ERROR_INVALID_PARAMETER);
    const std::string p = OsPath(pathOrPattern);
    if (!HasWildcards(p)) {
        struct stat st {};
        // The link itself is enough: a dangling one counts as existing.
        if (lstat(p.c_str(), &st) == 0) return true;
        return FailForPath(errno, ErrnoContext::File, p);
    }
    glob_t matches{};
    // GLOB_PERIOD: a wildcard matches a leading dot, as on Windows.
    const int rc = glob(GlobPattern(p).c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &matches);
    // Taken before globfree, which releases the match list.
    const bool found = rc == 0 && matches.gl_pathc > 0;
    globfree(&matches);
    if (found) return true;
    if (rc == GLOB_NOSPACE) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (rc == GLOB_ABORTED) return Fail(ERROR_ACCESS_DENIED);
    // glob reports no match through its return value and not through errno, so ENOENT is supplied
    // here; it becomes 3 when the pattern's folder is missing, otherwise 2.
    return FailForPath(ENOENT, ErrnoContext::File, p);
}

bool GetNodeKind(const char16_t* path, NodeKind* kind) {
    if (!path || !kind) return Fail(ERROR_INVALID_PARAMETER);
    // "link/" would name what the link points at.
    std::string p = OsPath(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
        // ENOTDIR arises when a file stands where the path needs a folder, as in "a.img/b";
        // nothing can exist below it, so that is Missing too.
        if (errno == ENOENT || errno == ENOTDIR) {
            *kind = NodeKind::Missing;
            return true;
        }
        return FailForPath(errno, ErrnoContext::File, p);
    }
    *kind = S_ISREG(st.st_mode)   ? NodeKind::File
            : S_ISDIR(st.st_mode) ? NodeKind::Folder
            : S_ISLNK(st.st_mode) ? NodeKind::Link
                                  : NodeKind::Other;
    return true;
}

bool IsSameFile(const char16_t* a, const char16_t* b) {
    if (!a || !b) return Fail(ERROR_INVALID_PARAMETER);
    struct stat sa {
    }, sb{};
    // A name that cannot be looked at gives false like two different files do, and the last error
    // is not set for it.
    if (lstat(OsPath(a).c_str(), &sa) != 0 || lstat(OsPath(b).c_str(), &sb) != 0) return false;
    // Testing one mode is enough, since equal device and inode mean the same node. Two names of
    // one folder give false.
    return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool GetLinkCount(const char16_t* path, uint64_t* links) {
    if (!path || !links) return Fail(ERROR_INVALID_PARAMETER);
    const std::string p = OsPath(path);
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return FailForPath(errno, ErrnoContext::File, p);
    *links = st.st_nlink;
    return true;
}

bool ResolveFolder(const char16_t* folder, std::u16string* resolved) {
    if (!folder || !*folder || !resolved) return Fail(ERROR_INVALID_PARAMETER);
    const std::string p = OsPath(folder);
    // With a null buffer realpath allocates the result, which is freed below once it has been
    // converted.
    char* real = realpath(p.c_str(), nullptr);
    if (!real) return FailForPath(errno, ErrnoContext::Folder, p);
    struct stat st {};
    const bool isFolder = stat(real, &st) == 0 && S_ISDIR(st.st_mode);
    *resolved = Utf8ToUtf16(real);
    free(real);
    // realpath resolves plain files as well, so the kind is tested apart. *resolved has already
    // been written at this point, even though the call fails.
    if (!isFolder) return Fail(ERROR_PATH_NOT_FOUND);
    return true;
}

bool SyncFolder(const char16_t* folder) {
    if (!folder) return Fail(ERROR_INVALID_PARAMETER);
    const std::string p = OsPath(folder);
    // Does not take the folder off the deferred list; if it was noted there, SyncDeferredFolders
    // syncs it again.
    if (!SyncFolderEntries(p)) return FailForPath(errno, ErrnoContext::Folder, p);
    return true;
}

}  // namespace imgmerge::plat
