// Where a path lies on an optical disc: the mount point of its file system
// stands in for the drive letter, and the rest of the path is the file's
// place on the disc.  The pure parts are apart so that they can be checked
// against mount tables of machines other than this one.
#pragma once

#include <cstdint>
#include <string>

namespace imgmerge::plat {

// The absolute form of a path that may not exist yet: its nearest existing
// folder with links and dot names resolved, the rest appended as written.
std::string CanonicalPath(const std::string& path);

// True when `path` is `folder` or lies below it; *rest is the part below,
// without a leading separator ("" for the folder itself).
bool PathBelow(const std::string& path, const std::string& folder, std::string* rest);

// From the text of /proc/self/mountinfo: the place of the canonical `path`
// on the file system that holds it, that is the root of the mount joined with
// the part below its mount point, without a leading separator.  The mount
// with the longest mount point wins, the later line when two are equal (it
// hides the earlier one).  False when no line holds the path.
bool PlaceOnMountedFileSystem(const std::string& mountinfo, const std::string& path, std::string* place);

// True when a folder was set with SetOpticalFolderForTesting and `path` lies
// in it; *recorder and *rest (both may be null) then describe it.
bool InOpticalTestFolder(const std::string& path, uint32_t* recorder, std::string* rest);

}  // namespace imgmerge::plat
