// Interface of the logging component "Scribe" (type id 0x6000).
#pragma once

#include "imgmerge/VoCommon.h"

namespace imgmerge {

constexpr uint32_t kTypeIdLog = 0x6000;

struct IMGMERGE_INTERFACE ILog : IVOCommon {
    // slot 4: sets the lowest level that is written (default 1: everything)
    virtual Result SetLevel(uint32_t level) = 0;
    // slot 5: pushes what was written to the file
    virtual Result Flush() = 0;
    // slot 6: printf-style trace with a UTF-16 format: %S narrow string,
    // %s UTF-16 string, %d / %u / %x / %X with width and zero flag, %%.
    virtual Result Trace(uint32_t level, uint32_t module, const char16_t* format, ...) = 0;
};

}  // namespace imgmerge
