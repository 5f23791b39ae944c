// The journal the tests of one program hand down to the parts they drive:
// one track log, as a merger owns one.  The parts never look for it; each
// test gives it to them.
#pragma once

#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogBatch.h"

namespace imgmerge::test {

inline CMergeTrackLog& TestJournal() {
    static CMergeTrackLog* log = new CMergeTrackLog();  // lives to the end of the program
    return *log;
}

}  // namespace imgmerge::test

namespace imgmerge {
using test::TestJournal;
}  // namespace imgmerge
