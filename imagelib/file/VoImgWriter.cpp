/*
 * Streams one image file, head to tail, through a 4 MiB cache. WriteData, WriteHead and WriteTail
 * feed WriteBuffered, which hands full caches to FlushCache; that writes them through WriteDirect
 * or passes them to the write-ahead thread through WriteCacheAhead. Both ways end in
 * CompleteWrite, which holds the retry through the host and moves m_writePosition. m_dataZone
 * fills up along the way, so the tail that carries it is built after the last data byte. Bytes may
 * still be in memory when WriteData succeeds; the result of Uninit tells whether they arrived.
 */
#include "imagelib/file/VoImgWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/Trace.h"
#include "imagelib/file/VoImgHead.h"
#include "imagelib/file/VoImgTail.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {
constexpr uint32_t kCacheAlignment = kImageAlignment;  // 4096
}  // namespace

CVoImgWriter::~CVoImgWriter() { ReleaseAll(); }

// The result goes to the trace alone, so a caller that needs to know whether the image is complete
// calls Uninit before the last Release.
void CVoImgWriter::CloseBeforeDelete() { VO_TRACE_TEMP(Uninit()); }

Result CVoImgWriter::InitItemSetsAndFile(IVoFile* file) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_headItems.Init(true));
        VO_CHECK(nRet, m_tailItems.Init(true));
        // Reset takes over a reference instead of adding one, so the writer's own is added first.
        file->AddRef();
        m_file.Reset(file);
        // A file that keeps no name (an optical-disc file) reports none.
        uint32_t size = sizeof(m_path);
        std::memset(m_path, 0, sizeof(m_path));
        VO_CHECK(nRet, m_file->GetFileName(m_path, &size));
        // A name that did not fit is dropped as a whole: ReopenAndWrite opens this path, and a cut
        // one could name another file.
        if (size > sizeof(m_path)) std::memset(m_path, 0, sizeof(m_path));
        m_path[kWriterPathUnits - 1] = 0;
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CVoImgWriter::Init(IVoFile* file) {
    // Checked ahead of the block whose failure path calls ReleaseAll, so that a second Init does
    // not tear down a writer at work.
    if (m_initialised || !file) return VO_ERR(RC_FAILED);
    Result nRet = RC_OK;
    do {
        uint64_t size = 0;
        VO_CHECK(nRet, file->GetSize(&size));
        if (size != 0) VO_FAIL(nRet, RC_FAILED);  // a new image file starts empty
        VO_CHECK(nRet, InitItemSetsAndFile(file));
        VO_CHECK(nRet, AllocateCache());
        StartWriteAhead();
    } while (false);
    if (Failed(nRet)) ReleaseAll();
    return nRet;
}

Result CVoImgWriter::AllocateCache() {
    m_cache = static_cast<uint8_t*>(plat::VirtualAlloc(kWriterCacheSize));
    if (!m_cache) return VO_ERR(RC_NO_MEMORY);
    m_cacheCapacity = kWriterCacheSize;
    m_cacheHeld = 0;
    return RC_OK;
}

// A speed-up only: without the spare cache or the thread the writer writes itself.
void CVoImgWriter::StartWriteAhead() {
    if (!m_writeAhead) return;
    m_spare = static_cast<uint8_t*>(plat::VirtualAlloc(kWriterCacheSize));
    if (m_spare && m_ahead.Start(m_file.Get())) return;
    // Without the thread the spare goes back at once; FlushCache then finds nothing running and
    // writes the pieces itself.
    if (m_spare) plat::VirtualFree(m_spare, kWriterCacheSize);
    m_spare = nullptr;
}

void CVoImgWriter::FreeCache() {
    m_ahead.Stop();  // the piece in flight is written before its memory goes
    // Both caches have the same size because WriteCacheAhead swaps them: either pointer may hold
    // either block here.
    if (m_spare) plat::VirtualFree(m_spare, kWriterCacheSize);
    m_spare = nullptr;
    m_aheadLength = 0;
    m_aheadFailure = RC_OK;
    if (m_cache) plat::VirtualFree(m_cache, m_cacheCapacity);
    m_cache = nullptr;
    m_cacheCapacity = 0;
    m_cacheHeld = 0;
}

void CVoImgWriter::ReleaseAll() {
    // Comes before the file is released, since stopping the thread may still write to it.
    FreeCache();
    m_file.Reset();
    m_headItems.Uninit();
    m_tailItems.Uninit();
    std::memset(m_path, 0, sizeof(m_path));
    m_dataZone = VoDataZone{};
    m_writePosition = 0;
    m_writeFailed = false;
    m_headWritten = false;
    m_initialised = false;
    // The callback and the write-ahead choice are dropped too, also by a failed Init, and have to
    // be set again for the next file.
    m_callback = nullptr;
    m_callbackContext = 0;
    m_writeAhead = false;
}

Result CVoImgWriter::Uninit(bool closeFile) {
    if (!m_initialised) return RC_OK;
    // The tail passes through the cache, so the padded flush has to follow it. The flush is tried
    // even when the tail failed.
    const Result tailRet = VO_TRACED(WriteTail());
    const Result flushRet = VO_TRACED(FlushCache(true));
    // A finished image is on the disk before anyone is told so; closing completes a disc file.
    const Result syncRet = Succeeded(tailRet) && Succeeded(flushRet) ? VO_TRACED(m_file->Flush()) : RC_OK;
    const Result closeRet = closeFile ? VO_TRACED(m_file->Close()) : RC_OK;
    // Sets WritePosition and DataZone back to zero; whoever needs them reads them before Uninit.
    ReleaseAll();
    if (Failed(flushRet)) return flushRet;
    if (Failed(tailRet)) return tailRet;
    return Failed(syncRet) ? syncRet : closeRet;
}

void CVoImgWriter::SetCallback(VoImgCallbackFn function, uintptr_t context) {
    m_callback = function;
    m_callbackContext = context;
}

Result CVoImgWriter::SetDataInfo(uint32_t fileNumber, uint32_t versionNumber, uint64_t firstPosition) {
    if (!m_initialised) return VO_ERR(RC_FAILED);
    // dataOffset and dataLength are left alone: WriteHead and WriteData fill them.
    m_dataZone.fileNumber = fileNumber;
    m_dataZone.versionNumber = versionNumber;
    m_dataZone.firstPosition = firstPosition;
    return RC_OK;
}

Result CVoImgWriter::AddItem(uint32_t identifier, const void* payload, uint32_t length, uint32_t* written,
                             uint32_t toHead) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !payload || !written || length == 0) VO_FAIL(nRet, RC_FAILED);
        CVoItemSet& set = toHead ? m_headItems : m_tailItems;
        VO_CHECK(nRet, set.Add(identifier, payload, length));
        *written = length;
    } while (false);
    return nRet;
}

Result CVoImgWriter::WriteData(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!buffer || !written) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, WriteHead());
        uint32_t done = 0;
        VO_CHECK(nRet, WriteBuffered(buffer, length, &done));
        m_dataZone.dataLength += done;
        *written = done;
    } while (false);
    return nRet;
}

Result CVoImgWriter::BuildHeadBlob(std::vector<uint8_t>& blob) const {
    return VO_TRACED(CVoImgHead::Build(m_headItems, blob));
}

Result CVoImgWriter::WriteHead() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_FAILED);
        if (m_headWritten) break;
        std::vector<uint8_t> blob;
        VO_CHECK(nRet, BuildHeadBlob(blob));
        // The head always lands at offset 0, also when an existing file is rewritten.
        VO_CHECK(nRet, m_file->Seek(0, 0, VO_SEEK_BEGIN, nullptr));
        m_writePosition = 0;
        uint32_t written = 0;
        VO_CHECK(nRet, WriteBuffered(blob.data(), static_cast<uint32_t>(blob.size()), &written));
        // Data starts right behind the head with no padding between: a head of 300 bytes gives
        // dataOffset 300.
        m_dataZone.dataOffset = blob.size();
        m_headWritten = true;
    } while (false);
    return nRet;
}

Result CVoImgWriter::WriteTail() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_FAILED);
        // The set takes a copy, so data written after this point would be missing from dataLength
        // in the tail.
        VO_CHECK(nRet, m_tailItems.Add(kItemDataZone, &m_dataZone, sizeof(m_dataZone)));
        std::vector<uint8_t> tail;
        VO_CHECK(nRet, CVoImgTail::Build(m_tailItems, tail));
        uint32_t written = 0;
        VO_CHECK(nRet, WriteBuffered(tail.data(), static_cast<uint32_t>(tail.size()), &written));
    } while (false);
    return nRet;
}

Result CVoImgWriter::WriteBuffered(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!buffer || length == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!written) break;
        // Without a cache, as when set-up went no further than InitItemSetsAndFile, the caller's
        // buffer goes straight to the file and a short write counts as a failure.
        if (m_cacheCapacity == 0) {
            uint32_t done = 0;
            VO_CHECK(nRet, WriteDirect(buffer, length, &done));
            if (done != length) VO_FAIL(nRet, RC_WRITE_FAILED);
            *written = done;
            break;
        }
        const uint8_t* in = static_cast<const uint8_t*>(buffer);
        uint32_t left = length;
        // Strictly less: bytes that just fill the cache take the loop below and are flushed at
        // once, so a successful call never leaves the cache full.
        if (static_cast<uint64_t>(m_cacheHeld) + left < m_cacheCapacity) {
            std::memcpy(m_cache + m_cacheHeld, in, left);
            m_cacheHeld += left;
            *written = length;
            break;
        }
        // Fill the cache, write it, then pass every further full piece
        // through it; what remains stays in the cache.
        while (left > 0 && m_cacheHeld + left >= m_cacheCapacity) {
            // With 4,194,000 bytes held and 1,000 coming in, 304 fill the cache to 4,194,304, the
            // flush empties it and 696 stay for later.
            const uint32_t take = m_cacheCapacity - m_cacheHeld;
            std::memcpy(m_cache + m_cacheHeld, in, take);
            m_cacheHeld += take;
            in += take;
            left -= take;
            VO_CHECK(nRet, FlushCache(false));
        }
        // A failed VO_CHECK leaves just the inner loop, so the result is tested again before
        // anything more is copied.
        if (Failed(nRet)) break;
        if (left > 0) {
            std::memcpy(m_cache + m_cacheHeld, in, left);
            m_cacheHeld += left;
        }
        *written = length;
    } while (false);
    return nRet;
}

Result CVoImgWriter::FlushCache(bool pad) {
    Result nRet = RC_OK;
    do {
        if (pad && m_cacheHeld % kCacheAlignment != 0) {
            // 5,000 bytes held are 904 past a page, so 3,192 are added to reach 8,192. The cache
            // size is a multiple of 4096, so the padding stays inside it.
            const uint32_t padding = kCacheAlignment - m_cacheHeld % kCacheAlignment;
            std::memset(m_cache + m_cacheHeld, kPaddingByte, padding);
            m_cacheHeld += padding;
        }
        // Full pieces go to the thread; the last, padded one is written below, so nothing is in
        // flight when Uninit goes on to sync the file.
        if (!pad && m_ahead.Running()) {
            VO_CHECK(nRet, WriteCacheAhead());
            break;
        }
        // The piece in flight lands before this one.
        VO_CHECK(nRet, CollectAhead());
        if (m_cacheHeld == 0) break;
        uint32_t done = 0;
        VO_CHECK(nRet, WriteDirect(m_cache, m_cacheHeld, &done));
        if (done != m_cacheHeld) VO_FAIL(nRet, RC_WRITE_FAILED);
        m_cacheHeld = 0;
    } while (false);
    return nRet;
}

Result CVoImgWriter::WriteCacheAhead() {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, CollectAhead());
        // The previous piece has been collected, so the spare is free to fill. After the swap
        // m_spare is the full piece and must stay unchanged until CollectAhead has its outcome, as
        // a retry writes from it again.
        std::swap(m_cache, m_spare);
        m_aheadLength = m_cacheHeld;
        m_cacheHeld = 0;
        m_ahead.Begin(m_spare, m_aheadLength);
    } while (false);
    return nRet;
}

Result CVoImgWriter::CollectAhead() {
    Result nRet = m_aheadFailure;
    do {
        // A piece that never landed leaves a gap: nothing may follow it.
        if (Failed(nRet)) break;
        Result result = RC_OK;
        uint32_t done = 0;
        if (!m_ahead.Collect(&result, &done)) break;
        uint32_t written = 0;
        // Runs on the caller's thread, as do the host callback and the reopening it may lead to.
        nRet = CompleteWrite(result, m_spare, m_aheadLength, done, &written);
        if (Succeeded(nRet) && written != m_aheadLength) nRet = VO_ERR(RC_WRITE_FAILED);
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            m_aheadFailure = nRet;
        }
    } while (false);
    return nRet;
}

Result CVoImgWriter::WriteDirect(const void* buffer, uint32_t length, uint32_t* written) {
    uint32_t done = 0;
    const Result result = m_file->Write(buffer, length, &done);
    return CompleteWrite(result, buffer, length, done, written);
}

Result CVoImgWriter::CompleteWrite(Result result, const void* buffer, uint32_t length, uint32_t done,
                                   uint32_t* written) {
    Result nRet = result;
    do {
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            if (m_writeFailed) break;
            // The retry writes the whole piece again, so what the failed write managed must not be
            // counted.
            done = 0;
            nRet = RetryWriteDirect(nRet, buffer, length, &done);
            if (Failed(nRet)) {
                m_writeFailed = true;
                VO_TRACE_RET(nRet);
                break;
            }
        }
        // Moves on success alone: after a failure it still marks where the failed piece begins,
        // which ReopenAndWrite relies on.
        m_writePosition += done;
        *written = done;
    } while (false);
    return nRet;
}

Result CVoImgWriter::RetryWriteDirect(Result failure, const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = failure;
    do {
        // Nobody to ask: the write's own failure stands.
        if (!m_callback) {
            VO_TRACE_TEMP(VO_MAKE(RC_NOT_READY));
            break;
        }
        const uint32_t kind = ResultCode(failure) == RC_DISK_FULL ? kImgCallbackDiskFull : kImgCallbackWriteFailed;
        uint32_t waitsLeft = kWriterRetryWaits;
        for (uint32_t attempt = 0; attempt < kWriterRetryAttempts; ++attempt) {
            // Zeroed for each question; word 1 carries the failure that started the retries, not
            // that of the latest attempt.
            uint32_t payload[kImgIoErrorPayloadSize / 4] = {};
            payload[1] = failure;
            const Result answer = m_callback(m_callbackContext, kind, payload);
            if (ResultCode(answer) == RC_EVENT_NOT_HANDLED) {
                // Wait and retry, at most kWriterRetryWaits times.
                plat::Sleep(kWriterRetryWaitMs);
                // Five unhandled answers give five waits of 15 s, each with a retry; the sixth
                // ends the loop after its wait and becomes the result.
                if (waitsLeft == 0) {
                    nRet = VO_TRACED(answer);
                    break;
                }
                --waitsLeft;
            } else if (Failed(answer)) {
                VO_TRACE_RET(answer);
                nRet = VO_ERR(kind == kImgCallbackDiskFull ? RC_DISK_FULL : RC_WRITE_FAILED);
                break;
            }
            // A successful answer leads here without a wait. If the writes keep failing, the loop
            // ends after 1,000 attempts with the last failure.
            nRet = ReopenAndWrite(buffer, length, written);
            if (Succeeded(nRet)) break;
            VO_TRACE_RET(nRet);
        }
    } while (false);
    return nRet;
}

Result CVoImgWriter::ReopenAndWrite(const void* buffer, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        // A failure to close is traced and does not stop the reopening.
        VO_TRACE_TEMP(m_file->Close());
        VO_CHECK(nRet, m_file->Open(m_path, VO_OPEN_UNBUFFERED_EXISTING));
        uint64_t size = 0;
        VO_CHECK(nRet, m_file->GetSize(&size));
        // The file must still reach the failed write's position, and hold at
        // most what that write could have added.
        if (m_writePosition > size) VO_FAIL(nRet, RC_WRITE_FAILED);
        if (size > m_writePosition + length) VO_FAIL(nRet, RC_WRITE_FAILED);
        // A 4 MiB piece that failed at 8 MiB after adding 1 MiB leaves a size of 9 MiB: the seek
        // goes 1 MiB back from the end, and the piece overwrites its own remains.
        const uint64_t back = size - m_writePosition;
        const int64_t distance = -static_cast<int64_t>(back);
        VO_CHECK(nRet, m_file->Seek(LowPart(static_cast<uint64_t>(distance)), HighPart(static_cast<uint64_t>(distance)),
                                    VO_SEEK_END, nullptr));
        if (!buffer) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t done = 0;
        // m_writePosition is not touched here; CompleteWrite adds the count once, for first and
        // repeated writes alike.
        VO_CHECK(nRet, m_file->Write(buffer, length, &done));
        *written = length;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
