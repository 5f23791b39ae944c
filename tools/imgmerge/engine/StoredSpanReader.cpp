#include "tools/imgmerge/engine/StoredSpanReader.h"

#include <algorithm>
#include <exception>

#include "frame/Trace.h"
#include "imagelib/volume/VoVolDataUser.h"

namespace imgmerge::host {

Result CStoredSpanReader::Read(CVoVolDataUser* user, const std::vector<const VoDataIndexRecord*>& records,
                               std::vector<uint8_t>* buffer, std::vector<uint64_t>* at) {
    Result nRet = RC_OK;
    do {
        if (!user || !buffer || !at) VO_FAIL(nRet, RC_INVALID_ARG);
        at->assign(records.size(), 0);
        m_order.clear();
        m_spans.clear();
        for (size_t i = 0; i < records.size(); ++i) {
            const VoDataIndexRecord& record = *records[i];
            // A record that cannot belong to its file is refused before anything is read for it.
            VO_CHECK(nRet, user->CheckStoredLengths(record.position, record.plainSize, record.storedSize));
            m_order.push_back(i);
        }
        if (Failed(nRet) || m_order.empty()) break;
        std::sort(m_order.begin(), m_order.end(),
                  [&records](size_t a, size_t b) { return records[a]->position < records[b]->position; });
        uint64_t fileEnd = 0;
        uint64_t total = 0;
        for (const size_t i : m_order) {
            const VoDataIndexRecord& record = *records[i];
            const uint64_t end = record.position + record.storedSize;
            bool joins = !m_spans.empty() && record.position <= m_spans.back().end + kMaxReadGap && end <= fileEnd;
            if (joins) {
                // Never more gap than blocks: a read at most twice what it is for.
                const Span& span = m_spans.back();
                const uint64_t length = std::max(end, span.end) - span.position;
                joins = length <= kMaxReadBytes && length <= 2 * (span.wanted + record.storedSize);
            }
            if (joins) {
                Span& span = m_spans.back();
                total += std::max(end, span.end) - span.end;
                span.end = std::max(end, span.end);
                span.wanted += record.storedSize;
            } else {
                VO_CHECK(nRet, user->FileEnd(record.position, &fileEnd));
                m_spans.push_back({record.position, end, total, record.storedSize});
                total += record.storedSize;
            }
            const Span& span = m_spans.back();
            (*at)[i] = span.at + (record.position - span.position);
        }
        if (Failed(nRet)) break;
        // Slack behind the last block for converters that read a little past it.
        try {
            // Grown by a fresh allocation: growing in place would hold the old
            // bytes (which nothing needs) beside the new ones while it copies them.
            if (buffer->size() < total + CVoVolDataUser::kConvertSlack) {
                std::vector<uint8_t>().swap(*buffer);
                buffer->resize(total + CVoVolDataUser::kConvertSlack);
            }
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        for (const Span& span : m_spans) {
            const auto length = static_cast<uint32_t>(span.end - span.position);
            uint32_t read = 0;
            VO_CHECK(nRet, user->ReadStored(span.position, buffer->data() + span.at, length, &read));
            if (read != length) VO_FAIL(nRet, RC_READ_FAILED);
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
