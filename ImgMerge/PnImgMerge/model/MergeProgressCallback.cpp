/*
 * Progress arrives as a count of work done, is scaled against the total set beforehand and goes to
 * the progress function as a whole percent, whose failure is handed back to the caller.
 */
#include "ImgMerge/PnImgMerge/model/MergeProgressCallback.h"

#include "frame/Trace.h"

namespace imgmerge {

void CMergeProgressCallback::Reset() {
    m_total = 0;
    m_lastPercent = 0;
    m_function = nullptr;
    m_context = 0;
}

Result CMergeProgressCallback::SetTotal(uint64_t total) {
    m_total = total;
    return RC_OK;
}

Result CMergeProgressCallback::SetProcessCallback(MergeProcessFn fn, uintptr_t context) {
    Result nRet = RC_OK;
    do {
        if (!fn) VO_FAIL(nRet, RC_INVALID_ARG);
        m_function = fn;
        m_context = context;
    } while (false);
    return nRet;
}

Result CMergeProgressCallback::ExecProcessCallback(uint64_t done) {
    Result nRet = RC_OK;
    do {
        if (!m_function || m_total == 0) break;
        // Above 100 when the estimate was short; the receiver clamps it.
        const uint64_t percent = done * 100 / m_total;
        if (percent == m_lastPercent) break;
        // Stored before the call, so a percent whose report failed is not sent again. With a total
        // of 300, done 2 gives 0 and stays silent, while done 3 reports 1.
        m_lastPercent = percent;
        VO_CHECK(nRet, m_function(m_context, percent));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
