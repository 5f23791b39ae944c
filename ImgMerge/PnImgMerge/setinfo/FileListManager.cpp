/*
 * Stores image file paths by version: both AddToFileListManager overloads collect the paths of
 * their blocks and pass them to AddFileList, and GetFileList reads them back. The paths are kept
 * as strings of their own, so the records and request blocks need not outlive the manager.
 */
#include "ImgMerge/PnImgMerge/setinfo/FileListManager.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>

#include "frame/Trace.h"

namespace imgmerge {

namespace {

// A path field of 272 units, up to its terminator.
std::u16string PathOf(const char16_t* field) {
    // A field without a terminator is read to its full length and not beyond.
    return std::u16string(field, std::find(field, field + kPathUnits, u'\0'));
}

// The path of a (packed) file request block.
std::u16string PathOf(const VoFileRequest& request) {
    char16_t path[kPathUnits];
    std::memcpy(path, reinterpret_cast<const uint8_t*>(&request) + offsetof(VoFileRequest, path), sizeof path);
    return PathOf(path);
}

}  // namespace

Result CFileListManager::AddFileList(uint32_t key, const PathList& paths) {
    Result nRet = RC_OK;
    do {
        // Tested explicitly because emplace would ignore a duplicate key without reporting it.
        if (m_lists.count(key) != 0) VO_FAIL(nRet, RC_INVALID_ARG);
        try {
            m_lists.emplace(key, paths);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CFileListManager::GetFileList(uint32_t key, PathList* paths) const {
    Result nRet = RC_OK;
    do {
        if (!paths) VO_FAIL(nRet, RC_INVALID_ARG);
        const auto found = m_lists.find(key);
        if (found == m_lists.end()) VO_FAIL(nRet, RC_INVALID_ARG);
        try {
            // Existing entries stay in place, so a caller can gather several versions into one
            // list, in the order of its calls.
            paths->insert(paths->end(), found->second.begin(), found->second.end());
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CFileListManager::AddToFileListManager(const ImgRecordList& records) {
    Result nRet = RC_OK;
    do {
        if (records.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        PathList paths;
        try {
            for (const ImageRecord* record : records) paths.push_back(PathOf(record->path));
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // Records numbered 3, 4 and 5 are stored under 5 alone; asking for 3 or 4 fails with
        // RC_INVALID_ARG.
        VO_CHECK(nRet, AddFileList(records.back()->fileNumber, paths));
    } while (false);
    return nRet;
}

Result CFileListManager::AddToFileListManager(const std::vector<VoFileRequest>& requests) {
    Result nRet = RC_OK;
    do {
        if (requests.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        PathList paths;
        try {
            for (const VoFileRequest& request : requests) paths.push_back(PathOf(request));
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, AddFileList(requests.back().fileNumber, paths));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
