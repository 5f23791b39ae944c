// The two exports of libKiln.so: the factory of the disc recorder.
#include "components/Kiln/KilnRecorder.h"
#include "frame/ModuleExports.h"

VO_DEFINE_MODULE_EXPORTS(::imgmerge::IKiln, ::imgmerge::CKilnRecorder, ::imgmerge::kTypeIdKiln)
