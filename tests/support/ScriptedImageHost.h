// A host image callback for tests of the image maker: it names file n
// "FOLDER/fN.kzi", gives it host value 500 + n and, per file number, the size
// limit and media identifier a test scripts; it records every request and
// counts the final notifications.  Write failures (kinds 4 and 6) are given up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/file/VoImgCallback.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge::test {

struct ScriptedImageHost {
    static constexpr uint32_t kHostValueBase = 500;

    std::string folder;
    std::vector<uint64_t> limits;    // size limit per file number (0 past the end)
    std::vector<uint32_t> mediaIds;  // media per file number (no media past the end)
    std::vector<VoFileRequest> asked;
    uint32_t finalNotifications = 0;
    uint32_t failedWrites = 0;

    static Result Call(uintptr_t context, uint32_t kind, void* data);
    uintptr_t Context() { return reinterpret_cast<uintptr_t>(this); }
    std::string File(uint32_t n) const { return folder + "/f" + std::to_string(n) + ".kzi"; }
    // The paths of the files asked for, in order.
    std::vector<std::string> Files() const;
};

}  // namespace imgmerge::test
