// The changes another tracker lists (an LVM thin pool's delta, a driver's
// changed-block list): one extent a line, "OFFSET LENGTH" in bytes, two
// decimal numbers between blanks; lines of blanks only are passed over.
// The whole list is read and checked before a backup writes anything: a line
// that is not two numbers, an extent of no bytes or one that reaches beyond
// the volume refuses the list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CChangedBlocks;

class CChangedExtentsFile {
public:
    CChangedExtentsFile() = delete;

    // The longest line read; a longer one is refused.
    static constexpr size_t kMaxLine = 200;

    // Marks every extent of the list at `path` in `changed`, for a volume of
    // `sizeBytes`.  RC_INVALID_ARG for a list that cannot be used (missing,
    // a folder, a line refused), RC_READ_FAILED when reading it failed,
    // RC_NO_MEMORY; *what says which, naming the line.
    static Result Read(const std::string& path, uint64_t sizeBytes, CChangedBlocks* changed, std::string* what);
    // One line without its end: false unless it is two numbers.
    static bool ParseLine(std::string_view line, uint64_t* offset, uint64_t* length);
    // Why an extent of a volume of `sizeBytes` is refused, or "".
    static std::string RefusedExtent(uint64_t offset, uint64_t length, uint64_t sizeBytes);
};

}  // namespace imgmerge::host
