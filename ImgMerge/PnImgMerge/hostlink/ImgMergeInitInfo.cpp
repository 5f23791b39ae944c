/*
 * Keeps one host callback record behind a mutex and turns it into outgoing messages. A sender has
 * the header written into its zero-filled block, adds its own fields and passes the block to
 * SendMessage. Header and send take the lock separately, so a SetCallback between them yields a
 * message with the old host words sent to the new function.
 */
#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"

#include <cstring>
#include <exception>

#include "frame/Trace.h"
#include "frame/VOSingletonT.h"

namespace imgmerge {

namespace {

void PutU32(uint8_t* block, size_t offset, uint32_t value) { std::memcpy(block + offset, &value, sizeof value); }

}  // namespace

// Turns a std::exception from the singleton into nullptr, so a caller has to test the pointer
// before use.
CImgMergeInitInfo* CImgMergeInitInfo::Instance() {
    try {
        return CVOSingletonT<CImgMergeInitInfo>::GetInstance();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void CImgMergeInitInfo::SetCallback(HostMessageFn fn, uintptr_t context, uint32_t quiet, const uint32_t* hostBlock) {
    // One lock covers all four values, so a sender cannot pair a new function with an old context.
    std::lock_guard<std::mutex> lock(m_lock);
    m_function = fn;
    m_context = context;
    m_quiet = quiet;
    if (hostBlock) std::memcpy(m_hostBlock, hostBlock, sizeof m_hostBlock);
    else std::memset(m_hostBlock, 0, sizeof m_hostBlock);
}

HostMessageFn CImgMergeInitInfo::Function() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_function;
}

uintptr_t CImgMergeInitInfo::Context() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_context;
}

bool CImgMergeInitInfo::IsQuiet() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_quiet != 0;
}

void CImgMergeInitInfo::CopyHostBlock(uint32_t (&block)[kHostBlockWords]) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::memcpy(block, m_hostBlock, sizeof block);
}

void CImgMergeInitInfo::BuildMessageHeader(uint8_t* message, uint32_t kind) const {
    uint32_t hostBlock[kHostBlockWords];
    CopyHostBlock(hostBlock);
    std::memcpy(message + hostmsg::kMagic, "CMBK", 4);
    PutU32(message, hostmsg::kHeaderTag, 0x00040092);
    PutU32(message, hostmsg::kHeaderLen, 184);
    PutU32(message, hostmsg::kBlockSize, kHostMessageSize);
    const uint16_t three = 3;
    std::memcpy(message + hostmsg::kThree, &three, sizeof three);
    PutU32(message, hostmsg::kHostWord0, hostBlock[0]);
    PutU32(message, hostmsg::kMinusOne, 0xFFFFFFFFu);
    // Words 18 to 34 and words 1 to 17 go in as two runs; with word 0 above, all 35 words are
    // sent.
    std::memcpy(message + hostmsg::kHostWords18, &hostBlock[18], 17 * sizeof(uint32_t));
    std::memcpy(message + hostmsg::kHostWords1, &hostBlock[1], 17 * sizeof(uint32_t));
    PutU32(message, hostmsg::kBlockSize2, kHostMessageSize);
    PutU32(message, hostmsg::kKind, kind);
}

Result CImgMergeInitInfo::SendMessage(const uint8_t* message, uint32_t* answer) const {
    Result nRet = RC_OK;
    do {
        HostMessageFn function = nullptr;
        uintptr_t context = 0;
        {
            // The lock ends before the host is called, so the host may call SetCallback from
            // inside its callback without deadlocking on this non-recursive mutex.
            std::lock_guard<std::mutex> lock(m_lock);
            function = m_function;
            context = m_context;
        }
        if (!message || !answer || !function || context == 0) VO_FAIL(nRet, RC_INVALID_ARG);
        uint8_t reply[kHostMessageSize] = {};
        const uint32_t returned = function(message, kHostMessageSize, reply, kHostMessageSize, context);
        uint32_t replied = 0;
        // Returned 0 with reply word 5 answers 5; returned 7 with reply word 5 answers 7. A
        // refusal by the host shows only in the answer, while this method still returns RC_OK.
        std::memcpy(&replied, reply + hostmsg::kReplyAnswer, sizeof replied);
        *answer = (returned == 0 && replied != 0) ? replied : returned;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
