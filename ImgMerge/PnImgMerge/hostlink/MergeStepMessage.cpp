/*
 * Sends the host one message per merge step, its text read from the language file with a built-in
 * English default handed along. Nothing is kept between calls; the host link supplies the quiet
 * flag, the header and the transport.
 */
#include "ImgMerge/PnImgMerge/hostlink/MergeStepMessage.h"

#include <cstring>

#include "Utility/mod.IniFile/IniFile.h"
#include "imgmerge/VoImgMerger.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Units of `text` that fit the message: a longer text is cut, never inside a
// surrogate pair.
size_t SentUnits(const char16_t* text) {
    size_t units = plat::U16Length(text);
    if (units <= CMergeStepMessage::kMaxSentUnits) return units;
    units = CMergeStepMessage::kMaxSentUnits;
    // With 300 units the cut falls after text[270]; if that is a high surrogate, its other half
    // would be lost, so 270 units are sent.
    if (IsHighSurrogate(text[units - 1])) --units;
    return units;
}

}  // namespace

const char16_t* CMergeStepMessage::Key(MergeStep step) {
    switch (step) {
    case MergeStep::Merge: return u"STEP_VO_IMG_MERGE_MERGE";
    case MergeStep::Modify: return u"STEP_VO_IMG_MERGE_MODIFY";
    case MergeStep::Delete: return u"STEP_VO_IMG_MERGE_DELETE";
    }
    return nullptr;
}

const char16_t* CMergeStepMessage::DefaultText(MergeStep step) {
    switch (step) {
    case MergeStep::Merge: return u"Merge selected backup images.";
    case MergeStep::Modify: return u"Modify related backup images.";
    case MergeStep::Delete: return u"Delete temporary files.";
    }
    return nullptr;
}

Result CMergeStepMessage::SendStepMessage(const IHostLink& host, MergeStep step) {
    Result nRet = RC_OK;
    do {
        if (host.IsQuiet()) break;
        const char16_t* key = Key(step);
        // Key and DefaultText cover the same steps, so this one test also rules out a null default
        // text below.
        if (!key) VO_FAIL(nRet, RC_INVALID_ARG);
        char16_t text[kTextUnits] = {};
        ReadIniString(kSection, key, DefaultText(step), text, kTextUnits, nullptr);

        uint8_t message[kHostMessageSize] = {};
        host.BuildMessageHeader(message, hostmsg::kKindStep);
        // No terminator is copied: the zero-filled block already supplies it.
        std::memcpy(message + hostmsg::kStepText, text, SentUnits(text) * sizeof(char16_t));
        uint32_t answer = 0;
        VO_CHECK(nRet, host.SendMessage(message, &answer));
        // The send worked; now the host's own answer is judged as a Result and passed back.
        VO_CHECK(nRet, answer);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
