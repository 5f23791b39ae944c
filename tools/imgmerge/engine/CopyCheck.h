// CCopyCheck: reads and checks, before a merge changes anything, the stored
// blocks it will copy, one zone at a time.
//
// The blocks are gathered in batches and read by the span reader (one
// positioned read for every run of neighbouring blocks), then decoded and
// checked against their CRCs.  A batch whose read fails is read again block
// by block through the accessor, so that every damaged block is named with
// its own failure, as a block-by-block check would name it.
//
// Sequence: Init (once) -> Begin (per zone) -> Add ... -> Flush.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/codec/VoBlockDecoder.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"
#include "tools/imgmerge/engine/StoredSpanReader.h"

namespace imgmerge {
class CVoVolDataUser;
}

namespace imgmerge::host {

class CImageSetView;

class CCopyCheck {
public:
    // Told of each block that failed its check, with the failure.
    using DamagedFn = std::function<void(const VoDataIndexRecord& record, Result failure)>;
    // Stored bytes gathered before a batch is read.
    static constexpr uint64_t kBatchBytes = 8u << 20;
    // Blocks gathered before a batch is read: blocks that compress to a few
    // bytes would otherwise gather a whole zone's records (and the reader's
    // order and offsets for each) before the byte bound is met.
    static constexpr size_t kBatchBlocks = 64u << 10;

    // The decoder takes the compression of the version the view shows.
    Result Init(const CImageSetView& view, const std::u16string& password, DamagedFn damaged);
    void Begin(IVoVolNorAccessor* accessor, uint32_t zone, const VoBlockZoneInfo& info);
    // Adds a block to check; checks the batch once it is full.
    Result Add(const VoDataIndexRecord& record);
    // Checks the blocks gathered so far.
    Result Flush();

private:
    Result CheckBatch();
    Result CheckDecoded(const VoDataIndexRecord& record, const uint8_t* stored);
    void CheckOneByOne();

    CVoVolDataUser* m_user = nullptr;
    CVoBlockDecoder m_decoder;
    DamagedFn m_damaged;
    IVoVolNorAccessor* m_accessor = nullptr;
    uint32_t m_zone = 0;
    VoBlockZoneInfo m_info{};
    std::vector<VoDataIndexRecord> m_batch;
    uint64_t m_batchBytes = 0;
    std::vector<const VoDataIndexRecord*> m_records;
    std::vector<uint8_t> m_stored;
    std::vector<uint64_t> m_at;
    std::vector<uint8_t> m_data, m_header;  // the block-by-block reads'
    CStoredSpanReader m_reader;
};

}  // namespace imgmerge::host
