// The message that tells the host which step of the merge has begun, with the
// step's text from the language file.
#pragma once

#include <cstdint>

#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

enum class MergeStep : uint32_t {
    Merge,   // the selected versions are merged
    Modify,  // later versions are rebased
    Delete,  // temporary files are deleted
};

class CMergeStepMessage {
public:
    CMergeStepMessage() = delete;

    static constexpr const char16_t* kSection = u"ImgMerge";
    static constexpr uint32_t kTextUnits = 1024;    // the text as read
    static constexpr uint32_t kMaxSentUnits = 271;  // what the message holds, terminator aside

    static const char16_t* Key(MergeStep step);
    static const char16_t* DefaultText(MergeStep step);

    // Sends the step's message (kind 14) unless the host asked for quiet.
    // Returns the host's answer; the merge run ignores it.
    static Result SendStepMessage(const IHostLink& host, MergeStep step);
};

}  // namespace imgmerge
