/*
 * Gathers the stored blocks of a zone into runs that are contiguous in one image file, so that a
 * single read serves several appends. Add either extends the current run or first copies it out;
 * Flush copies what remains after the last Add. Both go through CopyRun, which reads the run into
 * a shared buffer and passes each block to the creator and then to the done callback. Begin must
 * succeed before the first Add.
 */
#include "ImgMerge/PnImgMerge/merge/StoredRunCopier.h"

#include <exception>

#include "frame/Trace.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "imagelib/volume/VoVolNorCreator.h"

namespace imgmerge {

Result CStoredRunCopier::Begin(CVoVolNorAccessor* accessor, IVoVolNorCreator* creator, uint32_t zone, uint32_t target,
                               uint32_t blockLimit, BlockDoneFn done, uintptr_t context) {
    Result nRet = RC_OK;
    do {
        if (!accessor || !creator || !done || blockLimit == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        m_run.clear();  // what a zone that failed left is not copied
        m_accessor = accessor;
        m_creator = creator;
        m_zone = zone;
        m_target = target;
        m_blockLimit = blockLimit;
        m_done = done;
        m_context = context;
        m_runBytes = 0;
    } while (false);
    return nRet;
}

bool CStoredRunCopier::Joins(const VoDataIndexRecord& record) const {
    // Needs a non-empty run; Add checks that first.
    const uint64_t start = m_run.front().position;
    // The first test keeps the unsigned subtraction from wrapping. With a start of 1000 and 300
    // bytes gathered, only position 1300 joins.
    if (record.position < start || record.position - start != m_runBytes) return false;  // not back to back
    const uint64_t bytes = m_runBytes + record.storedSize;
    return bytes <= m_runLimit && m_accessor->IsStoredSpanInOneFile(start, bytes);
}

Result CStoredRunCopier::Add(const VoDataIndexRecord& record) {
    Result nRet = RC_OK;
    do {
        if (!m_accessor) VO_FAIL(nRet, RC_NOT_READY);
        // A block that cannot be read on its own fails where its own read would:
        // after every block before it.
        if (record.storedSize == 0 || record.storedSize > m_blockLimit) {
            VO_CHECK(nRet, Flush());
            VO_FAIL(nRet, record.storedSize == 0 ? RC_BAD_DATA : RC_NO_MEMORY);
        }
        // An empty run takes the block without Joins, so a block larger than the run limit still
        // gets a run of its own.
        if (!m_run.empty() && !Joins(record)) VO_CHECK(nRet, CopyRun());
        try {
            m_run.push_back(record);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        m_runBytes += record.storedSize;
    } while (false);
    return nRet;
}

Result CStoredRunCopier::Flush() {
    Result nRet = RC_OK;
    do {
        if (m_run.empty()) break;
        VO_CHECK(nRet, CopyRun());
    } while (false);
    return nRet;
}

Result CStoredRunCopier::CopyRun() {
    Result nRet = RC_OK;
    do {
        // The buffer only grows, so its size may exceed the run; the read length comes from
        // m_runBytes.
        if (m_runBytes > m_buffer.size()) {
            try {
                m_buffer.resize(m_runBytes);
            } catch (const std::exception&) {
                VO_FAIL(nRet, RC_NO_MEMORY);
            }
        }
        uint32_t read = 0;
        // The cast loses nothing: a run is bounded by the run limit or by one block's limit, both
        // 32-bit.
        const Result readRet = m_accessor->ReadStoredSpan(m_run.front().position, m_buffer.data(),
                                                          static_cast<uint32_t>(m_runBytes), &read);
        if (ResultCode(readRet) == RC_NOT_PRESENT) {
            // The run lies in one file, outside the view: the merger judges each block.
            VO_CHECK(nRet, ReportRun(readRet));
            break;
        }
        VO_CHECK(nRet, readRet);
        if (read != m_runBytes) VO_FAIL(nRet, RC_READ_FAILED);
        VO_CHECK(nRet, AppendRun());
    } while (false);
    // Reached after a failure too, so no block is appended or reported twice.
    m_run.clear();
    m_runBytes = 0;
    return nRet;
}

Result CStoredRunCopier::AppendRun() {
    Result nRet = RC_OK;
    const uint8_t* stored = m_buffer.data();
    for (const VoDataIndexRecord& record : m_run) {
        VO_CHECK(nRet, m_creator->WriteStoredBlock(m_target, record.blockNumber, record.dataCrc, stored,
                                                   record.plainSize, record.storedSize));
        VO_CHECK(nRet, m_done(m_context, record, RC_OK));
        // Steps by stored size, not plain size: after blocks of 100 and 50 bytes the third starts
        // at offset 150.
        stored += record.storedSize;
    }
    return nRet;
}

Result CStoredRunCopier::ReportRun(Result readResult) {
    Result nRet = RC_OK;
    // The callback's answer decides: RC_OK skips the block and goes on, a failure ends the copy.
    for (const VoDataIndexRecord& record : m_run) VO_CHECK(nRet, m_done(m_context, record, readResult));
    return nRet;
}

}  // namespace imgmerge
