// What a recovery may touch: the files directly in the set's folder and in
// its recovery folder, and nothing else.
//
// A journal is read from a folder that others may write into, so every path
// it names is checked before anything is changed: an absolute path whose
// folder is, after "//" is read as "/", exactly the resolved set folder or its
// recovery folder; a plain file name (no "..", no "."); and, where something
// has that name, a regular file (a symbolic link is never followed, and a
// link where a file should be is a refusal).  Paths the merge wrote always
// pass: the merge writes the resolved folder + name.
//
// A set's folder may have been moved or renamed since its journal was written
// (a backup disk mounted elsewhere): when every path of the journal names a
// file of one and the same other folder, and only names a merge gives (image
// files and temporary names of the set, files of its recovery folder), that
// folder is taken as the set's earlier path (SetRecordedFolder) and each path
// is read as the same name here; the checks above then apply to the names here.
#pragma once

#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CRecoveryScope {
public:
    // folder: the set's folder, already resolved (absolute, no link, no
    // trailing separator); recoveryName: the recovery folder's name in it.
    Result Init(const std::u16string& folder, const char16_t* recoveryName);

    // 0x00C when the path lies outside the scope or names something other than
    // a regular file of one name (a hard link is refused as a symbolic link
    // is; `otherName`, when given, may be its second name: a move by link and
    // unlink cut short); a failed look at the path passes its own failure up.
    Result CheckPath(const char16_t* path, const char16_t* otherName = nullptr) const;
    // 0x00C when the path names anything but a regular file of one name (missing is fine).
    static Result CheckOwnFile(const char16_t* path);
    // 0x00C when the path names anything but a folder (missing is fine).
    static Result CheckOwnFolder(const char16_t* path);

    // Whether a journalled path, as written, lies in this folder or its recovery folder.
    bool InScope(const std::u16string& path) const;
    // The set's folder a journalled path names a file of: its folder, or the
    // one above when that is a recovery folder; empty for a relative path or
    // one with "." or "..".
    std::u16string SetFolderOf(const std::u16string& path) const;
    // Whether a journalled path names what a merge names: an image file
    // (".kzi", or its temporary ".T") of the set's folder, or a file of its
    // recovery folder.
    bool NamesASetFile(const std::u16string& path) const;
    // The journal was written for the set in `folder` (absolute): its paths
    // in that folder and its recovery folder are read as the same names here.
    void SetRecordedFolder(const std::u16string& folder);
    const std::u16string& Folder() const { return m_folder; }
    // The path a journalled path names here.
    std::u16string Here(const std::u16string& path) const;

private:
    std::u16string m_folder;
    std::u16string m_recoveryFolder;
    std::u16string m_recoveryName;
    // The folder the journal was written for, when it is not this one.
    std::u16string m_recorded;
    std::u16string m_recordedRecovery;
};

}  // namespace imgmerge
