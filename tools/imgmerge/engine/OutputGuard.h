// What the program writes outside a set's own files, checked against the set
// before anything is opened for writing: a restore's output, and the folder a
// backup writes into against the volumes it reads.
//
// The files that belong to a set in its folder are the image files of any
// set (".kzi") and a merge's temporaries (".T"), the hidden lock, hash and
// backup record files (".NAME.lock", ".imgmerge.lock", ".NAME.hashes", ".NAME.verify" and their
// temporary, ".NAME.backup"), the recovery folder VORecovery and its files,
// and the folder itself.  A path is refused when it is one of them, reaches
// one through links or "..", is the same inode (a hard link), or names such
// a file in the folder that is not there yet.
//
// A path that would block an open (a FIFO, a socket, a character device) or
// that is a folder is refused from its stat(), before it is opened.  A block
// device given as an output is opened O_EXCL, which Linux refuses (EBUSY)
// while it holds a mounted file system; the claim is held until the guard is
// emptied, so that nothing mounts it while the restore writes.  A block device
// given as a volume is refused when the set's folder lies on its file system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class COutputGuard {
public:
    COutputGuard() = default;
    ~COutputGuard() { Uninit(); }
    COutputGuard(const COutputGuard&) = delete;
    COutputGuard& operator=(const COutputGuard&) = delete;

    // Learns what belongs to the sets of `folder`; a folder that does not
    // exist yet holds nothing, and lies on the file system of its nearest
    // existing parent.
    void Init(const std::string& folder);
    void Uninit();

    // A restore's output (not "-").  RC_INVALID_ARG with one sentence in
    // *what when it is refused; RC_OK also for a path that does not exist.
    Result CheckOutput(const std::string& path, std::string* what);
    // A backup's volume.  RC_INVALID_ARG with one sentence in *what when it is
    // refused; RC_OK also for a path that does not exist (the backup says so).
    Result CheckVolume(const std::string& path, std::string* what) const;

    // Whether a name in a set's folder is one of the files a set keeps there.
    static bool BelongsToSet(const std::string& leaf);

private:
    struct Member {
        dev_t dev = 0;
        ino_t ino = 0;
        std::string path;
        bool folder = false;
    };
    void Add(const std::string& path);
    const Member* Find(dev_t dev, ino_t ino) const;
    // "the folder of an image set", "one of an image set's own files".
    std::string Describe(const Member& m) const;
    // "ROLE is ...", "ROLE is a hard link to PATH, ...", "ROLE leads through a link to PATH, ...".
    std::string Reaches(const std::string& role, const std::string& path, const Member& m, bool throughLink) const;
    // "ROLE is a FIFO (named pipe), neither a file nor a block device", or ""
    // for a file or a block device.
    static std::string KindProblem(const std::string& role, mode_t mode);
    Result ClaimDevice(const std::string& path, std::string* what);
    // The device whose file system holds the folder, and those it is made of.
    std::vector<dev_t> FolderDevices() const;

    std::string m_folder;
    dev_t m_folderDev = 0;  // of the folder, or of its nearest existing parent
    bool m_folderKnown = false;
    std::vector<Member> m_members;
    int m_claim = -1;  // a block device output opened O_EXCL
};

}  // namespace imgmerge::host
