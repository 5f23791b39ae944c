// The exports of libImgMerge.so: the factory of the merger, and whether its
// merges keep stored blocks in place.
#include "frame/ModuleExports.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "ImgMerge/PnImgMerge/merge/InPlaceMerge.h"
#include "imgmerge/ImgMerge.h"

VO_DEFINE_MODULE_EXPORTS(::imgmerge::IVoImgMerger, ::imgmerge::CVoImgMerger, ::imgmerge::kTypeIdImgMerger)

IMGMERGE_EXPORT void ImgMergeKeepStoredRunsInPlace(uint32_t keep) { ::imgmerge::CInPlaceMerge::SetEnabled(keep != 0); }
