/*
 * Gathers the index records of one zone, reads their stored bytes in batches and checks each
 * block's data against its recorded CRC. Add flushes a full batch by itself; the caller flushes
 * the rest before the next Begin. Damage is reported only through the callback: Add and Flush
 * return success even when blocks were found damaged, so the caller must keep its own account of
 * them.
 */
#include "tools/imgmerge/engine/CopyCheck.h"

#include <exception>
#include <utility>

#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/volume/VoVolDataUser.h"
#include "tools/imgmerge/engine/ImageSetView.h"

namespace imgmerge::host {

Result CCopyCheck::Init(const CImageSetView& view, const std::u16string& password, DamagedFn damaged) {
    Result nRet = RC_OK;
    do {
        m_user = view.User() ? view.User()->VolDataUser() : nullptr;
        // An empty callback is refused here because calling one later would throw.
        if (!m_user || !damaged) VO_FAIL(nRet, RC_NOT_READY);
        m_damaged = std::move(damaged);
        VO_CHECK(nRet, view.InitBlockDecoder(password, &m_decoder));
        // Sized once for the largest batch, never regrown beside itself.
        try {
            m_batch.reserve(kBatchBlocks);
            m_records.reserve(kBatchBlocks);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

// Drops any blocks still gathered, unchecked. The zone info is copied, but the accessor is kept as
// a pointer and must live until the zone's last Flush.
void CCopyCheck::Begin(IVoVolNorAccessor* accessor, uint32_t zone, const VoBlockZoneInfo& info) {
    m_accessor = accessor;
    m_zone = zone;
    m_info = info;
    m_batch.clear();
    m_batchBytes = 0;
}

Result CCopyCheck::Add(const VoDataIndexRecord& record) {
    Result nRet = RC_OK;
    do {
        try {
            m_batch.push_back(record);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // The bound is tested after adding, so a batch can pass kBatchBytes by part of its last
        // block: 8388000 bytes gathered plus a block of 65536 make 8453536 before the flush.
        m_batchBytes += record.storedSize;
        if (m_batchBytes >= kBatchBytes || m_batch.size() >= kBatchBlocks) VO_CHECK(nRet, Flush());
    } while (false);
    return nRet;
}

Result CCopyCheck::Flush() {
    Result nRet = RC_OK;
    if (!m_batch.empty()) nRet = VO_TRACED(CheckBatch());
    // Emptied whatever the check returned, which also keeps the batch within the capacity Init
    // reserved.
    m_batch.clear();
    m_batchBytes = 0;
    return nRet;
}

Result CCopyCheck::CheckBatch() {
    Result nRet = RC_OK;
    do {
        m_records.clear();
        // These pointers lead into m_batch, which must not change until the batch is checked.
        for (const VoDataIndexRecord& record : m_batch) m_records.push_back(&record);
        // A read that fails names no block: the accessor reads them again one by one.
        if (Failed(m_reader.Read(m_user, m_records, &m_stored, &m_at))) {
            CheckOneByOne();
            break;
        }
        for (size_t i = 0; i < m_batch.size(); ++i) {
            // m_at[i] is where the stored bytes of m_batch[i] begin in m_stored, whatever order
            // the reader took them in.
            const Result checked = CheckDecoded(m_batch[i], m_stored.data() + m_at[i]);
            if (Failed(checked)) m_damaged(m_batch[i], checked);
        }
    } while (false);
    return nRet;
}

Result CCopyCheck::CheckDecoded(const VoDataIndexRecord& record, const uint8_t* stored) {
    Result nRet = RC_OK;
    do {
        // The plain block is a header followed by the data, and the CRC covers the data alone. A
        // size below the header's would make the unsigned subtraction below wrap to a huge length.
        if (record.plainSize < m_info.headerSize) VO_FAIL(nRet, RC_BAD_DATA);
        const uint8_t* plain = nullptr;
        VO_CHECK(nRet, m_decoder.Decode(stored, record.storedSize, record.plainSize, &plain));
        if (VoCrc32(plain + m_info.headerSize, record.plainSize - m_info.headerSize) != record.dataCrc)
            VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

void CCopyCheck::CheckOneByOne() {
    const VoBlockZoneInfo& info = m_info;
    for (const VoDataIndexRecord& r : m_batch) {
        const uint32_t dataSize = r.plainSize > info.headerSize ? r.plainSize - info.headerSize : 0;
        // Rounds the data up to whole units and adds one more: 1000 bytes in units of 512 give
        // 1024 + 512 = 1536. A block without data still gets a buffer of one unit.
        m_data.resize((dataSize + info.unitSize - 1) / info.unitSize * info.unitSize + info.unitSize);
        m_header.resize(info.headerSize);
        uint32_t gotData = 0, gotHeader = 0;
        Result read = m_accessor->ReadBlock(m_zone, r.blockNumber, m_data.data(),
                                            static_cast<uint32_t>(m_data.size()) / info.unitSize * info.unitSize,
                                            m_header.data(), info.headerSize, &gotData, &gotHeader);
        // The CRC is taken over the bytes the accessor delivered, so a block that comes back short
        // fails here as well.
        if (Succeeded(read) && VoCrc32(m_data.data(), gotData) != r.dataCrc)
            read = MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
        if (Failed(read)) m_damaged(r, read);
    }
}

}  // namespace imgmerge::host
