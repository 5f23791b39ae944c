// CVoImgWriter: writes one new image file.
//
//   offset 0       head ("IMGF" item set blob), written before the first data byte
//   head size      data area: a slice of the version's data stream
//   after data     tail (payloads, table, descriptor, trailer)
//   after tail     0xFF padding to the next multiple of 4096
//
// Every byte goes through a page-aligned 4 MiB cache, so the file receives
// only 4 MiB pieces at 4096-aligned offsets and a last piece padded to a
// multiple of 4096: exactly what a file opened unbuffered accepts.  A failed
// write is put to the host through the I/O-error callback, which may have the
// writer wait, reopen the file and write the same piece again.  After one
// write failed for good the writer never retries again.
//
// With write-ahead on, a full cache goes to the disk on a thread of its own
// while a second cache takes the next bytes: the file receives the same
// pieces in the same order, one at a time.  The outcome of a piece is taken
// before the next one goes out and before anything else touches the file,
// so that a failed piece is retried (or reported) by the writer's caller as
// it would have been without write-ahead, only one piece later.
//
// Lifecycle: Init -> AddItem / SetDataInfo -> WriteHead (or the first
// WriteData) -> WriteData ... -> Uninit (tail, padding) -> constructed again.
// Release of the last reference finishes the file like Uninit.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/IVoFile.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"
#include "imagelib/file/VoWriteAhead.h"

namespace imgmerge {

// Write retry policy shared with the file layer's own retry.
constexpr uint32_t kWriterRetryAttempts = 1000;
constexpr uint32_t kWriterRetryWaits = 5;  // waits after which a retry still follows
constexpr uint32_t kWriterRetryWaitMs = 15000;

constexpr uint32_t kWriterCacheSize = 0x400000;  // 4 MiB
constexpr uint32_t kWriterPathUnits = 260;

class CVoImgWriter : public CPlainCountImpl<IVOCommon> {
public:
    CVoImgWriter() = default;

    // The file must be empty.  Takes a reference to it, remembers its name and
    // allocates the cache.  0x001 when initialised already, for a null or a
    // non-empty file; on any failure nothing is kept.
    Result Init(IVoFile* file);
    // Writes the tail, flushes the cache with 0xFF padding, syncs the file and
    // releases everything.  Nothing when not initialised.  A flush failure is
    // returned in preference to a tail failure.  With closeFile the file is
    // closed too, and a failure to close it (a disc file left incomplete) is
    // returned.
    Result Uninit(bool closeFile = false);

    // Write-ahead (see above) for the file given to the next Init; without a
    // thread for it the writer writes itself.
    void SetWriteAhead(bool on) { m_writeAhead = on; }
    // The I/O-error callback, called as (context, 4 or 6, 1092-byte payload).
    void SetCallback(VoImgCallbackFn function, uintptr_t context);
    // Fills the data zone descriptor; 0x001 when not initialised.
    Result SetDataInfo(uint32_t fileNumber, uint32_t versionNumber, uint64_t firstPosition);
    // Adds a copy of an item to the head (toHead != 0) or the tail set.  0x001
    // when not initialised, for null pointers, a zero length or an identifier
    // already in that set.  Head items count only until the head is written.
    Result AddItem(uint32_t identifier, const void* payload, uint32_t length, uint32_t* written, uint32_t toHead);
    // Writes the head first when it is not written yet, then the bytes.
    // 0x001 for a null buffer or out pointer.
    Result WriteData(const void* buffer, uint32_t length, uint32_t* written);
    // Builds the head from the head items and writes it at offset 0; success
    // without writing when written already.  0x001 when not initialised.
    Result WriteHead();
    // Adds the data zone descriptor as item 0x200103 (so a second call fails)
    // and writes the tail.
    Result WriteTail();

    bool IsInitialised() const { return m_initialised; }
    bool IsHeadWritten() const { return m_headWritten; }
    // The bytes the file took; a piece in flight counts once it is written.
    uint64_t WritePosition() const { return m_writePosition; }
    const VoDataZone& DataZone() const { return m_dataZone; }

protected:
    ~CVoImgWriter() override;
    void CloseBeforeDelete() override;

    // What the in-place rewriter shares: set-up without cache and size check,
    // the file, positions and item sets.
    Result InitItemSetsAndFile(IVoFile* file);
    void ReleaseAll();
    Result BuildHeadBlob(std::vector<uint8_t>& blob) const;
    Result WriteBuffered(const void* buffer, uint32_t length, uint32_t* written);
    IVoFile* File() const { return m_file.Get(); }
    const char16_t* Path() const { return m_path; }
    VoDataZone& MutableDataZone() { return m_dataZone; }
    void SetWritePosition(uint64_t position) { m_writePosition = position; }

private:
    Result AllocateCache();
    void StartWriteAhead();
    void FreeCache();
    Result FlushCache(bool pad);
    // Hands the full cache to the write-ahead thread and goes on in the spare one.
    Result WriteCacheAhead();
    // Takes the outcome of the piece in flight, if any, as WriteDirect takes its own.
    Result CollectAhead();
    Result WriteDirect(const void* buffer, uint32_t length, uint32_t* written);
    // What follows a write of the file that returned `result`: the retry
    // through the host, and the position.
    Result CompleteWrite(Result result, const void* buffer, uint32_t length, uint32_t done, uint32_t* written);
    Result RetryWriteDirect(Result failure, const void* buffer, uint32_t length, uint32_t* written);
    Result ReopenAndWrite(const void* buffer, uint32_t length, uint32_t* written);

    bool m_initialised = false;
    bool m_headWritten = false;
    char16_t m_path[kWriterPathUnits] = {};
    ComPtr<IVoFile> m_file;
    uint64_t m_writePosition = 0;  // file offset of the next direct write
    bool m_writeFailed = false;    // a write failed for good: no more retries
    VoDataZone m_dataZone{};
    CVoItemSet m_headItems;
    CVoItemSet m_tailItems;

    uint8_t* m_cache = nullptr;  // page-aligned
    uint32_t m_cacheHeld = 0;
    uint32_t m_cacheCapacity = 0;  // 0: no cache

    bool m_writeAhead = false;
    CVoWriteAhead m_ahead;
    uint8_t* m_spare = nullptr;     // the cache in flight, then the next one to fill
    uint32_t m_aheadLength = 0;     // bytes of it in flight
    Result m_aheadFailure = RC_OK;  // a piece in flight failed for good

    VoImgCallbackFn m_callback = nullptr;
    uintptr_t m_callbackContext = 0;
};

}  // namespace imgmerge
