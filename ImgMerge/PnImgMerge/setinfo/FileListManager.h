// CFileListManager: the image file paths of each earlier version and of the
// new one, keyed by the number of the version's last image file (the second
// word of an image record, the first word of a file request block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "imagelib/file/VoImgCallback.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CFileListManager {
public:
    using PathList = std::vector<std::u16string>;

    // Inserts a copy of the list; 0x009 for a key already present (the first list stays).
    Result AddFileList(uint32_t key, const PathList& paths);
    // Appends the key's paths to *paths; 0x009 for an absent key.
    Result GetFileList(uint32_t key, PathList* paths) const;
    // The paths of one version's records, keyed by its last record's file number.
    Result AddToFileListManager(const ImgRecordList& records);
    // The paths of the new files, keyed by the last block's file number.
    Result AddToFileListManager(const std::vector<VoFileRequest>& requests);
    size_t Size() const { return m_lists.size(); }

private:
    std::map<uint32_t, PathList> m_lists;
};

}  // namespace imgmerge
