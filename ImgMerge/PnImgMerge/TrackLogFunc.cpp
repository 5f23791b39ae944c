// In progress: the track log is being built; until then every call refuses.
#include "ImgMerge/PnImgMerge/TrackLogFunc.h"

#include "frame/Trace.h"

namespace imgmerge {

// No method reads its arguments or keeps any state, so a null path and a valid one both get
// RC_NOT_READY. A caller must take that as a failure: nothing was recorded, so a file change that
// relies on the record must not go ahead.
Result CTrackLogFunc::CreateLogFile(const char16_t*) { return VO_ERR(RC_NOT_READY); }
Result CTrackLogFunc::CloseLogFile(bool) { return VO_ERR(RC_NOT_READY); }
Result CTrackLogFunc::RecordCreateFileLog(const char16_t*) { return VO_ERR(RC_NOT_READY); }
Result CTrackLogFunc::RecordFileSizeLog(const char16_t*, uint32_t, uint32_t) { return VO_ERR(RC_NOT_READY); }
Result CTrackLogFunc::RecordFileTimeLog(const char16_t*, const uint64_t*) { return VO_ERR(RC_NOT_READY); }
Result CTrackLogFunc::RecordMoveFileLog(const char16_t*, const char16_t*) { return VO_ERR(RC_NOT_READY); }
Result CTrackLogFunc::RecordWriteFileLog(IVoFile*, uint32_t, uint32_t, uint32_t) { return VO_ERR(RC_NOT_READY); }

}  // namespace imgmerge
