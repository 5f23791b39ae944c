// CFileIndexManager: how the file numbers by which later versions refer to
// earlier ones translate after a merge.  The key is the number of a version's
// last image file; the value the number that reaches its data now.  A key
// keeps its first value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CFileIndexManager {
public:
    // Inserts the pair unless the key is present; returns 0 (0x008 when out of memory).
    Result Add(uint32_t key, uint32_t value);
    // 0x009 for an absent key.
    Result GetFileIndex(uint32_t key, uint32_t* value) const;
    size_t Size() const { return m_indexes.size(); }

private:
    std::map<uint32_t, uint32_t> m_indexes;
};

}  // namespace imgmerge
