// The two exports of libScribe.so: the factory of the logger.
#include "components/Scribe/ScribeLog.h"
#include "frame/ModuleExports.h"

VO_DEFINE_MODULE_EXPORTS(::imgmerge::ILog, ::imgmerge::CScribeLog, ::imgmerge::kTypeIdLog)
