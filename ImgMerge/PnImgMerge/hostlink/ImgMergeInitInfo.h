// The host's message callback, shared by every merger of the process: the
// function, its context, the 35-word host block and the quiet flag of the last
// SetCallback.  A merger takes it as its host link at Init; step messages and
// disk-full questions reach the host through that link.  SetCallback may come
// from any thread at any time: each message is sent with the callback that was
// last set when it is sent.
#pragma once

#include <cstdint>
#include <mutex>

#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "imgmerge/VoImgMerger.h"

namespace imgmerge {

class CImgMergeInitInfo : public IHostLink {
public:
    CImgMergeInitInfo() = default;

    // The process's record, or nullptr during process exit (never throws).
    // Only the merger's face (SetCallback, Init, Recovery) takes it.
    static CImgMergeInitInfo* Instance();

    // A null host block is taken as all zeros.
    void SetCallback(HostMessageFn fn, uintptr_t context, uint32_t quiet, const uint32_t* hostBlock);

    HostMessageFn Function() const;
    uintptr_t Context() const;
    // The host block of the last SetCallback, for a reader that knows no
    // SetCallback runs meanwhile (messages copy it under the lock).
    const uint32_t* HostBlock() const { return m_hostBlock; }

    // IHostLink.  SendMessage: 0x009 when there is no function or no context.
    bool IsQuiet() const override;
    void BuildMessageHeader(uint8_t* message, uint32_t kind) const override;
    Result SendMessage(const uint8_t* message, uint32_t* answer) const override;

private:
    void CopyHostBlock(uint32_t (&block)[kHostBlockWords]) const;

    mutable std::mutex m_lock;  // SetCallback against the messages of running merges
    HostMessageFn m_function = nullptr;
    uintptr_t m_context = 0;
    uint32_t m_quiet = 0;
    uint32_t m_hostBlock[kHostBlockWords] = {};
};

}  // namespace imgmerge
