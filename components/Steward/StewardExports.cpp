// The two exports of libSteward.so: the factory of the image service.
#include "components/Steward/Steward.h"
#include "frame/ModuleExports.h"

VO_DEFINE_MODULE_EXPORTS(::imgmerge::ISteward, ::imgmerge::CSteward, ::imgmerge::kTypeIdSteward)
