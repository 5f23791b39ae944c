// The merger interface and the blocks a host exchanges with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imgmerge/VoCommon.h"

namespace imgmerge {

// Host message function: (message, 1280, reply, 1280, context) -> answer.
using HostMessageFn = uint32_t (*)(const void* message, uint32_t messageSize, void* reply, uint32_t replySize,
                                   uintptr_t context);

constexpr uint32_t kHostBlockWords = 35;  // the host context block given to SetCallback
constexpr uint32_t kHostMessageSize = 1280;

// Host message block (1280 bytes, little-endian).
namespace hostmsg {
constexpr size_t kMagic = 0;         // "CMBK"
constexpr size_t kHeaderTag = 4;     // 0x00040092
constexpr size_t kHeaderLen = 8;     // 184
constexpr size_t kBlockSize = 12;    // 1280
constexpr size_t kThree = 16;        // u16 3
constexpr size_t kHostWord0 = 20;    // word 0 of the host block
constexpr size_t kMinusOne = 24;     // 0xFFFFFFFF
constexpr size_t kHostWords18 = 44;  // words 18..34 of the host block (68 bytes)
constexpr size_t kHostWords1 = 112;  // words 1..17 of the host block (68 bytes)
constexpr size_t kBlockSize2 = 180;  // 1280
constexpr size_t kKind = 184;        // message kind
constexpr size_t kPayload = 188;     // kind 6: word 0 = 0, word 1 = failed write's code
constexpr size_t kStepText = 200;    // kind 14: NUL-terminated UTF-16 step text
constexpr size_t kReplyAnswer = 28;  // u32 answer in the reply block
constexpr uint32_t kKindDiskFull = 6;
constexpr uint32_t kKindStep = 14;
}  // namespace hostmsg

// Progress record MergeProgressInfo (600 bytes, little-endian u32 fields).
namespace progress {
constexpr size_t kSize = 600;
constexpr size_t kMagic = 0;  // 0x46425342, "BSBF"
constexpr size_t kOne = 8;    // 1
constexpr size_t kElapsedMs = 16;
constexpr size_t kPercent = 20;
constexpr size_t kPercent2 = 24;
constexpr size_t kResult = 48;
constexpr size_t kState = 52;
constexpr uint32_t kMagicValue = 0x46425342;
enum State : uint32_t { STATE_STOPPED = 2, STATE_IDLE = 3, STATE_RUNNING = 4, STATE_FINISHED = 5 };
}  // namespace progress

// Backup kind of the merged version.
enum BackupKind : uint32_t { BACKUP_FULL = 0, BACKUP_INCREMENTAL = 1, BACKUP_DIFFERENTIAL = 2 };

constexpr uint32_t kPathUnits = 272;     // UTF-16 units of a path field
constexpr uint32_t kPasswordUnits = 64;  // UTF-16 units of the password field

// Threads and mergers.
//  - One merger is driven by one host thread: Init, Uninit, Merge and
//    Recovery are never called at the same time on the same merger.  While
//    Merge or Recovery runs on that thread, GetProgressInfo and Stop may be
//    called from any other thread; nothing else may.
//  - A process may hold and run any number of mergers at once, each on its
//    own thread, as long as no two of them work on the same image set (a
//    second merge of a set is refused while the first one's track log is in
//    its folder; a Recovery of a set must not run beside a merge of it).
//    Each merger has its own track log: one merger's journal never holds
//    another's records.  A Stop also cuts short the waits between write
//    retries of the other mergers of the process until their next Init.
//  - SetCallback may come from any thread at any time, on any merger: there
//    is one callback per process, the last one set, and every merger sends
//    each message to the callback that is set when the message is sent.
struct IMGMERGE_INTERFACE IVoImgMerger : IVOCommon {
    // slot 4
    virtual Result Init(const char16_t* imagePath, const char16_t* password, uint32_t backupKind, uint32_t beginVersion,
                        uint32_t endVersion) = 0;
    // slot 5: always 0
    virtual Result Uninit() = 0;
    // slot 6
    virtual Result SetCallback(HostMessageFn fn, uintptr_t context, uint32_t quiet, const uint32_t* hostBlock) = 0;
    // slot 7: 600-byte buffer
    virtual Result GetProgressInfo(void* buffer) = 0;
    // slot 8
    virtual Result Stop(uint32_t unused) = 0;
    // slot 9
    virtual Result Merge() = 0;
    // slot 10
    virtual Result Recovery(const char16_t* folder) = 0;
};

}  // namespace imgmerge
