// Base of the tests' stand-ins for the image service: the slots no test
// drives answer "unsupported", so a double spells out only what it plays.
#pragma once

#include "frame/InterfaceImpl.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge::test {

class CStewardDouble : public CInterfaceImpl<ISteward> {
public:
    Result Reserved8() override { return RC_UNSUPPORTED; }
    Result Reserved9() override { return RC_UNSUPPORTED; }
    Result Reserved10() override { return RC_UNSUPPORTED; }
    Result Reserved11() override { return RC_UNSUPPORTED; }
    Result Reserved12() override { return RC_UNSUPPORTED; }
    Result Reserved13() override { return RC_UNSUPPORTED; }
    Result Reserved14() override { return RC_UNSUPPORTED; }
    Result Reserved15() override { return RC_UNSUPPORTED; }
    Result Reserved16() override { return RC_UNSUPPORTED; }
    Result Reserved17() override { return RC_UNSUPPORTED; }
    Result Reserved18() override { return RC_UNSUPPORTED; }
    Result Reserved19() override { return RC_UNSUPPORTED; }
    Result Reserved20() override { return RC_UNSUPPORTED; }
    Result Reserved21() override { return RC_UNSUPPORTED; }
    Result Reserved22() override { return RC_UNSUPPORTED; }
    Result Reserved23() override { return RC_UNSUPPORTED; }
};

}  // namespace imgmerge::test
