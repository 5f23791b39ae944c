/*
 * Answers the image maker's file requests from a test's script and keeps a record of them for the
 * test to check. Call gets the host object back from the context value, so the object must stay in
 * place while a maker holds that value.
 */
#include "support/ScriptedImageHost.h"

#include <cstring>

#include "platform/Platform.h"

namespace imgmerge::test {

Result ScriptedImageHost::Call(uintptr_t context, uint32_t kind, void* data) {
    auto* self = reinterpret_cast<ScriptedImageHost*>(context);
    if (kind != kImgCallbackNextFile) {
        ++self->failedWrites;
        return MakeResult(__LINE__, MODULE_MERGE, RC_WRITE_FAILED);
    }
    auto* request = static_cast<VoFileRequest*>(data);
    if (request->fileNumber == kNoMoreFiles) {
        ++self->finalNotifications;
        return RC_OK;
    }
    // Copied before the answer is filled in, so the record shows the request as it arrived, even
    // one refused for its path length.
    self->asked.push_back(*request);
    const uint32_t n = request->fileNumber;
    const std::u16string path = plat::Utf8ToUtf16(self->File(n));
    // Equality is refused too, since the terminator needs one more unit.
    if (path.size() >= sizeof(request->path) / sizeof(char16_t)) return MakeResult(__LINE__, MODULE_MERGE, RC_BAD_PATH);
    std::memcpy(request->path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    request->hostValue = kHostValueBase + n;
    request->sizeLimit = n < self->limits.size() ? self->limits[n] : 0;
    request->mediaId = n < self->mediaIds.size() ? self->mediaIds[n] : kNoMedia;
    std::memset(request->mediaDescription, static_cast<int>('A' + n % 26), sizeof(request->mediaDescription));
    return RC_OK;
}

std::vector<std::string> ScriptedImageHost::Files() const {
    std::vector<std::string> files;
    for (const VoFileRequest& r : asked) files.push_back(File(r.fileNumber));
    return files;
}

}  // namespace imgmerge::test
