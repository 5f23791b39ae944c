/*
 * Holds a map from old to current file numbers, which Add fills and GetFileIndex reads.
 */
#include "ImgMerge/PnImgMerge/setinfo/FileIndexManager.h"

#include <exception>

#include "frame/Trace.h"

namespace imgmerge {

Result CFileIndexManager::Add(uint32_t key, uint32_t value) {
    Result nRet = RC_OK;
    do {
        try {
            // A present key is left alone and still counts as success: after Add(5, 3) and Add(5,
            // 7), 5 maps to 3.
            m_indexes.emplace(key, value);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CFileIndexManager::GetFileIndex(uint32_t key, uint32_t* value) const {
    Result nRet = RC_OK;
    do {
        if (!value) VO_FAIL(nRet, RC_INVALID_ARG);
        const auto found = m_indexes.find(key);
        if (found == m_indexes.end()) VO_FAIL(nRet, RC_INVALID_ARG);
        *value = found->second;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
