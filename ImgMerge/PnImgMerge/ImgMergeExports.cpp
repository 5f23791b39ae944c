// The two exports of libImgMerge.so: the factory of the merger.
#include "frame/ModuleExports.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"

VO_DEFINE_MODULE_EXPORTS(::imgmerge::IVoImgMerger, ::imgmerge::CVoImgMerger, ::imgmerge::kTypeIdImgMerger)
