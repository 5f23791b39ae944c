// In progress: recovery is being built; until then it refuses.
#include "ImgMerge/PnImgMerge/MergeRecoveryer.h"

#include "frame/Trace.h"

namespace imgmerge {

struct CMergeRecoveryer::LogFiles {};

CMergeRecoveryer::CMergeRecoveryer() = default;
CMergeRecoveryer::~CMergeRecoveryer() = default;

Result CMergeRecoveryer::Init(const char16_t*) { return VO_ERR(RC_NOT_READY); }
Result CMergeRecoveryer::NeedToRecovery(bool*) { return VO_ERR(RC_NOT_READY); }
Result CMergeRecoveryer::Recovery() { return VO_ERR(RC_NOT_READY); }
Result CMergeRecoveryer::GetFilePath(uint32_t, char16_t*, uint32_t) const { return VO_ERR(RC_NOT_READY); }

}  // namespace imgmerge
