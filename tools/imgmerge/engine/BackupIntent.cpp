/*
 * Keeps a small on-disk record of the range of image files a running backup is making. Begin
 * creates it, NoteFile widens the range before a file is made, and End deletes it. Begin and
 * NoteFile share one slot writer, which alternates between two slots under a common head. The
 * static functions need no open record: they work from folder and name, and reading takes the
 * newest slot that passes its checks.
 */
#include "tools/imgmerge/engine/BackupIntent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/Trace.h"
#include "imagelib/format/LittleEndian.h"
#include "imagelib/format/VoCrc32.h"

namespace imgmerge::host {

namespace {

constexpr uint32_t kMagic = 0x49424D49;  // "IMBI"
constexpr uint32_t kFormat = 1;
constexpr size_t kHeadSize = 8;
constexpr size_t kSlotSize = 24;  // sequence, version, first, last, reserved, CRC
constexpr size_t kRecordSize = 64;
constexpr size_t kSlotOffset[2] = {kHeadSize, kHeadSize + kSlotSize};

// CRC of the head and the slot's first 20 bytes: a slot copied from another
// format, or torn, does not pass.
uint32_t SlotCrc(const uint8_t* head, const uint8_t* slot) {
    // The head's CRC seeds the slot's. The last 4 bytes are left out because the CRC itself is
    // stored there, at offset 20 of 24.
    return VoCrc32(slot, kSlotSize - 4, VoCrc32(head, kHeadSize));
}

// Must run straight after the failed call, before another platform call can replace the last
// error. What is neither a name in use nor a full disk becomes RC_WRITE_FAILED.
Result CodeOfLastError(uint32_t line) {
    switch (plat::GetLastError()) {
    case plat::ERROR_FILE_EXISTS:
    case plat::ERROR_ALREADY_EXISTS: return MakeResult(line, MODULE_MERGE, RC_CANNOT_MAKE);
    case plat::ERROR_DISK_FULL:
    case plat::ERROR_HANDLE_DISK_FULL: return MakeResult(line, MODULE_MERGE, RC_DISK_FULL);
    default: return MakeResult(line, MODULE_MERGE, RC_WRITE_FAILED);
    }
}

}  // namespace

CBackupIntent::~CBackupIntent() {
    // A record left open here stays on disk: the files it names are a
    // backup that did not finish.
    if (m_file != plat::kInvalidHandle) plat::CloseHandle(m_file);
}

std::string CBackupIntent::RecordPath(const std::string& folder, const std::string& name) {
    return folder + "/." + name + ".backup";
}

std::string CBackupIntent::LockPath(const std::string& folder, const std::string& name) {
    return folder + "/." + name + ".backup-lock";
}

// A failed first write leaves the file open and the object Active, so the caller can still take
// the record away with End.
Result CBackupIntent::Begin(const std::string& folder, const std::string& name, uint32_t version, uint32_t firstFile) {
    Result nRet = RC_OK;
    do {
        if (Active()) VO_FAIL(nRet, RC_INVALID_ARG);
        m_path = plat::Utf8ToUtf16(RecordPath(folder, name));
        // Made as new with its folder entry synced; a link in its place is refused.
        m_file = plat::CreateFile(m_path.c_str(), plat::Access::ReadWrite, plat::Creation::CreateNew, false,
                                  plat::FolderSync::Now);
        if (m_file == plat::kInvalidHandle) {
            nRet = CodeOfLastError(__LINE__);
            VO_TRACE_RET(nRet);
            break;
        }
        m_record = BackupIntentRecord{version, firstFile, BackupIntentRecord::kNoFile};
        m_sequence = 0;
        VO_CHECK(nRet, WriteSlot());
    } while (false);
    return nRet;
}

// Keeps one closed range, not a list. After Begin with first file 5, noting 5 gives 5 to 5, noting
// 6 gives 5 to 6, and noting 5 again writes nothing.
Result CBackupIntent::NoteFile(uint32_t fileNumber) {
    Result nRet = RC_OK;
    do {
        if (!Active()) VO_FAIL(nRet, RC_NOT_READY);
        if (m_record.Names(fileNumber)) break;  // noted already
        if (fileNumber < m_record.firstFile) m_record.firstFile = fileNumber;
        if (m_record.lastFile == BackupIntentRecord::kNoFile || fileNumber > m_record.lastFile)
            m_record.lastFile = fileNumber;
        VO_CHECK(nRet, WriteSlot());
    } while (false);
    return nRet;
}

Result CBackupIntent::WriteSlot() {
    Result nRet = RC_OK;
    do {
        uint8_t bytes[kRecordSize] = {};
        StoreLe32(bytes, kMagic);
        StoreLe32(bytes + 4, kFormat);
        ++m_sequence;
        // The sequence's parity picks the slot: 1 goes to offset 32, 2 to offset 8, 3 to 32 again.
        uint8_t* slot = bytes + kSlotOffset[m_sequence % 2];
        StoreLe32(slot, m_sequence);
        StoreLe32(slot + 4, m_record.version);
        StoreLe32(slot + 8, m_record.firstFile);
        StoreLe32(slot + 12, m_record.lastFile);
        StoreLe32(slot + 20, SlotCrc(bytes, slot));
        // The first write lays the whole record down; later ones only their slot.
        const bool whole = m_sequence == 1;
        // The first write also lays down the head and a zeroed slot 0, whose sequence 0 makes Read
        // skip it.
        const size_t offset = whole ? 0 : kSlotOffset[m_sequence % 2];
        const size_t length = whole ? kRecordSize : kSlotSize;
        uint32_t written = 0;
        if (!plat::SetFilePointerEx(m_file, static_cast<int64_t>(offset), 0, nullptr) ||
            !plat::WriteFile(m_file, bytes + offset, static_cast<uint32_t>(length), &written) || written != length ||
            !plat::FlushFileBuffers(m_file)) {
            nRet = CodeOfLastError(__LINE__);
            VO_TRACE_RET(nRet);
            break;
        }
    } while (false);
    return nRet;
}

// Succeeds when no record is open. The handle is dropped before the delete, so Active is false
// afterwards even if the delete fails.
Result CBackupIntent::End() {
    Result nRet = RC_OK;
    do {
        if (!Active()) break;
        plat::CloseHandle(m_file);
        m_file = plat::kInvalidHandle;
        if (!plat::DeleteFile(m_path.c_str(), plat::FolderSync::Now)) {
            nRet = CodeOfLastError(__LINE__);
            VO_TRACE_RET(nRet);
            break;
        }
    } while (false);
    return nRet;
}

CBackupIntent::State CBackupIntent::Read(const std::string& folder, const std::string& name,
                                         BackupIntentRecord* record) {
    // O_NONBLOCK keeps the open from hanging on a FIFO under this name. An open error other than a
    // missing file counts as Damaged, so an unreadable record is not taken for none.
    const int fd = open(RecordPath(folder, name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? State::Absent : State::Damaged;
    // One byte more than a record, so a file that grew after fstat yields 65 bytes and fails the
    // length test.
    uint8_t bytes[kRecordSize + 1] = {};
    struct stat st {};
    const bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kRecordSize);
    const bool whole = plain && pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(kRecordSize);
    close(fd);
    if (!whole || LoadLe32(bytes) != kMagic || LoadLe32(bytes + 4) != kFormat) return State::Damaged;
    bool found = false;
    uint32_t newest = 0;
    for (const size_t offset : kSlotOffset) {
        const uint8_t* slot = bytes + offset;
        const uint32_t sequence = LoadLe32(slot);
        // With sound slots 4 and 5, slot 0 gives 4 and then slot 1 replaces it with 5; if slot 1
        // held 3, 4 would stay.
        if (sequence == 0 || LoadLe32(slot + 20) != SlotCrc(bytes, slot) || (found && sequence <= newest)) continue;
        const BackupIntentRecord r{LoadLe32(slot + 4), LoadLe32(slot + 8), LoadLe32(slot + 12)};
        if (r.lastFile != BackupIntentRecord::kNoFile && r.lastFile < r.firstFile) continue;
        *record = r;
        newest = sequence;
        found = true;
    }
    return found ? State::Sound : State::Damaged;
}

Result CBackupIntent::Remove(const std::string& folder, const std::string& name) {
    Result nRet = RC_OK;
    const std::u16string path = plat::Utf8ToUtf16(RecordPath(folder, name));
    if (!plat::DeleteFile(path.c_str(), plat::FolderSync::Now) && plat::GetLastError() != plat::ERROR_FILE_NOT_FOUND) {
        nRet = CodeOfLastError(__LINE__);
        VO_TRACE_RET(nRet);
    }
    return nRet;
}

bool CBackupIntent::BackupAlive(const std::string& folder, const std::string& name) {
    const int fd = open(LockPath(folder, name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // no backup of this build ever ran here
    // A shared request clashes with an exclusive holder but not with other readers, and LOCK_NB
    // returns at once instead of waiting. Other flock errors count as not taken.
    const bool taken = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // ends a lock it got
    return taken;
}

}  // namespace imgmerge::host
