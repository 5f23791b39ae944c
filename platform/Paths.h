// Path helpers the layer's units share (not part of the layer's API).
#pragma once

#include <string>

#include "platform/Platform.h"

namespace imgmerge::plat {

// The path as the operating system takes it (UTF-8); "" for nullptr.
std::string OsPath(const char16_t* path);
// Folder part of a path: "." for a bare name, "/" for a name in the root.
std::string ParentFolder(const std::string& path);
// Maps errno of a failed call on `path`.  ENOENT is 3 rather than 2 when a
// folder of the path is missing, as Windows tells the two apart.
void SetLastErrorForPath(int err, ErrnoContext context, const std::string& path);
// fsync of a folder's entries; records it when recording.  False with errno.
bool SyncFolderEntries(const std::string& folder);
// The folder of `path`: synced now (false with the last error), or noted for
// SyncDeferredFolders.
bool SyncOrNoteParent(const std::string& path, FolderSync sync);

// The move of file systems without RENAME_NOREPLACE: link, then unlink the
// old name.  Never replaces; returns 0 or the errno.
int MoveByLink(const std::string& from, const std::string& to);

// Before a file goes: it is no longer one this process made (its inode
// number may come back with another file).
void ForgetCreated(const std::string& path);

}  // namespace imgmerge::plat
