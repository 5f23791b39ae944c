// CVoFileEx: the disk file the merge writes through.
//
// It remembers the path, the open mode and its own position, so that after a
// failed write it can ask the host what to do (a full disk, a vanished share),
// wait, reopen the file, return to the same place and write the same buffer
// again.  Only writes are retried; reads, seeks, size and time changes fail at
// once.
//
// Position rule: 0 after Open, set by Seek and SetSize, advanced by the bytes
// Read and Write really moved.  A failed write does not advance it, so that a
// retry writes at the same place.
#pragma once

#include <cstdint>

#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "imagelib/file/VoFile.h"
#include "imgmerge/VoImgMerger.h"

namespace imgmerge {

// Kinds of the I/O-error callback (context, kind, payload).
constexpr uint32_t kIoErrorKindWriteFailed = 4;
constexpr uint32_t kIoErrorKindDiskFull = 6;
constexpr uint32_t kIoErrorPayloadSize = 1092;  // bytes; word 1 carries the failed write's code

// Write retry policy.
constexpr uint32_t kRetryWriteAttempts = 1000;
constexpr uint32_t kRetryWriteWaits = 5;  // waits after which a retry still follows
constexpr uint32_t kRetryWriteWaitMs = 15000;

class CVoFileEx : public CVoFile {
public:
    // host: asked what to do when a write meets a full disk; without one
    // such a write is given up at once.
    explicit CVoFileEx(const IHostLink* host = nullptr);

    // Refuses a null path (0x009) and one of 260 characters or more (0x00D);
    // remembers path and mode and starts at position 0.
    Result Open(const char16_t* path, uint32_t mode) override;
    // Open; when a read-write open (mode 1) is refused with access denied,
    // clears the file's read-only attribute and opens once more.
    virtual Result OpenEx(const char16_t* path, uint32_t mode);
    Result Close() override;
    Result Read(void* buffer, uint32_t length, uint32_t* read) override;
    // A failed write is retried as the host decides (RetryWrite); when the
    // retry fails too, the first write's code is returned.
    Result Write(const void* buffer, uint32_t length, uint32_t* written) override;
    Result Seek(uint32_t distanceLow, int32_t distanceHigh, uint32_t method, uint64_t* newPosition) override;
    Result GetSize(uint64_t* size) override;

    // Cuts or extends the file to `size` and moves the position there.
    virtual Result SetSize(uint64_t size);
    // Last-write time as a FILETIME (100 ns units since 1601-01-01 UTC).
    virtual Result GetTime(uint64_t* lastWrite);
    // Sets the last-write time only; creation and access times stay.
    virtual Result SetTime(uint64_t lastWrite);

    // Reopens the remembered file and returns to the remembered position;
    // leaves the object closed when that fails.
    virtual Result RetryOpen(const char16_t* path, uint32_t mode);
    // Asks the host (ImgCallback), waits, reopens and writes the whole buffer
    // again, up to kRetryWriteAttempts times.  `failure` is the first write's code.
    virtual Result RetryWrite(const void* buffer, uint32_t length, uint32_t* written, Result failure);

    // The I/O-error question: kind 6 (disk full) is put to the host as a host
    // message; every other kind is answered with 0x703 (wait and retry).
    // Answers 0 to retry at once, 0x703 to wait and retry, anything else to
    // give up (0x00A when there is no host to ask).
    static Result AskHost(const IHostLink* host, uint32_t kind, void* payload);
    const IHostLink* HostLink() const { return m_host; }

    // What the object remembers while open.
    const char16_t* RememberedPath() const { return m_path; }
    uint32_t RememberedMode() const { return m_mode; }
    uint64_t Position() const { return m_position; }

protected:
    ~CVoFileEx() override;

private:
    void Forget();

    const IHostLink* m_host;
    char16_t m_path[kPathUnits];
    uint32_t m_mode = 0;
    uint64_t m_position = 0;
};

}  // namespace imgmerge
