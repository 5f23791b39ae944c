// The host's message callback, shared by every merger of the process: the
// function, its context, the 35-word host block and the quiet flag of the last
// SetCallback.  Step messages and disk-full questions reach the host through it.
#pragma once

#include <cstdint>

#include "imgmerge/VoImgMerger.h"

namespace imgmerge {

class CImgMergeInitInfo {
public:
    CImgMergeInitInfo() = default;

    // The process's record, or nullptr during process exit (never throws).
    static CImgMergeInitInfo* Instance();

    // A null host block is taken as all zeros.
    void SetCallback(HostMessageFn fn, uintptr_t context, uint32_t quiet, const uint32_t* hostBlock);

    HostMessageFn Function() const { return m_function; }
    uintptr_t Context() const { return m_context; }
    // Set: no message is sent to the host.
    bool IsQuiet() const { return m_quiet != 0; }
    const uint32_t* HostBlock() const { return m_hostBlock; }

    // Writes the common header of a host message of `kind` into a 1280-byte
    // block that the caller has zero-filled.
    void BuildMessageHeader(uint8_t* message, uint32_t kind) const;
    // Calls the host with the message and a zeroed reply block.  The answer is
    // the reply's word at offset 28 when the function returned 0 and that word
    // is set, else what the function returned.  0x009 when there is no
    // function or no context.
    Result SendMessage(const uint8_t* message, uint32_t* answer) const;

private:
    HostMessageFn m_function = nullptr;
    uintptr_t m_context = 0;
    uint32_t m_quiet = 0;
    uint32_t m_hostBlock[kHostBlockWords] = {};
};

}  // namespace imgmerge
