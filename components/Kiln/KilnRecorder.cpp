/*
 * Writes files for a numbered recorder into a folder tree, one open file at a time. The calls have
 * an order: SelectRecorder, then OpenDiscFile, any number of WriteDiscFile, and CloseDiscFile.
 * m_file carries the state between them: while it holds a handle, selecting and opening are
 * refused, and without one writing and closing are. The selection outlives a close, so several
 * files can follow each other on one recorder. Failures of the platform layer are turned into the
 * module's own result codes.
 */
#include "components/Kiln/KilnRecorder.h"

#include <cstdlib>

namespace imgmerge {

namespace {

// Each caller passes its own __LINE__, so the result tells which check refused the call even where
// several share a code.
Result Make(uint32_t line, uint32_t code) { return MakeResult(line, MODULE_MERGE, code); }

// Only a missing path and a full disk are told apart. Anything else, a file that already exists
// included, becomes RC_OPEN_FAILED.
uint32_t OpenFailureCode(uint32_t winError) {
    switch (winError) {
    case plat::ERROR_FILE_NOT_FOUND:
    case plat::ERROR_PATH_NOT_FOUND: return RC_FILE_NOT_FOUND;
    case plat::ERROR_DISK_FULL:
    case plat::ERROR_HANDLE_DISK_FULL: return RC_DISK_FULL;
    default: return RC_OPEN_FAILED;
    }
}

uint32_t WriteFailureCode(uint32_t winError) {
    return winError == plat::ERROR_DISK_FULL || winError == plat::ERROR_HANDLE_DISK_FULL ? RC_DISK_FULL
                                                                                         : RC_WRITE_FAILED;
}

bool IsFolder(const std::u16string& path) {
    const uint32_t attributes = plat::GetFileAttributes(path.c_str());
    // The failure value has to be ruled out first, because its bits are no attributes and must not
    // be tested for the directory flag.
    return attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes every missing folder of `folder`, outermost first.
bool MakeFolders(const std::u16string& folder) {
    if (folder.empty() || IsFolder(folder)) return true;
    const size_t slash = folder.find_last_of(u'/');
    // Recurses on the parent until a folder exists: for "/a/b/c" with only "/a" present it makes
    // "/a/b", then "/a/b/c". The slash > 0 test ends the recursion at the root, where the parent
    // would be an empty string.
    if (slash != std::u16string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
    // Another program may make the folder between the check above and this call, so finding it
    // there counts as success.
    return plat::CreateDirectory(folder.c_str()) || plat::GetLastError() == plat::ERROR_ALREADY_EXISTS;
}

}  // namespace

bool IsPlaceOnDisc(std::u16string_view place) {
    if (place.empty() || place.front() == u'/') return false;
    size_t start = 0;
    // The bound is <= so that an empty part after a trailing slash is still looked at: for "a/"
    // start becomes 2, equal to the size, and the empty part is refused. For "a/b" start ends at 4
    // and the loop stops.
    while (start <= place.size()) {
        size_t end = place.find(u'/', start);
        if (end == std::u16string_view::npos) end = place.size();
        const std::u16string_view part = place.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") return false;
        start = end + 1;
    }
    return true;
}

CKilnRecorder::~CKilnRecorder() {
    // A file nobody completed stays as far as it was written.
    if (m_file != plat::kInvalidHandle) plat::CloseHandle(m_file);
}

Result CKilnRecorder::SelectRecorder(uint32_t recorder) {
    // The recorder stays fixed while a file is open, so the selection always matches the disc
    // being written.
    if (m_file != plat::kInvalidHandle) return Make(__LINE__, RC_BUSY);
    if (recorder >= kKilnRecorders) return Make(__LINE__, RC_INVALID_ARG);
    m_recorder = recorder;
    m_selected = true;
    return RC_OK;
}

// These slots of the interface do nothing here and tell the caller so.
Result CKilnRecorder::Reserved5() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved6() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved7() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved8() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved9() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved10() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved11() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved12() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved13() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved14() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved15() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved16() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved17() { return Make(__LINE__, RC_UNSUPPORTED); }
Result CKilnRecorder::Reserved18() { return Make(__LINE__, RC_UNSUPPORTED); }

// m_file is assigned only by the last step, so a call refused by an earlier check changes nothing
// and can be repeated once its cause is gone.
Result CKilnRecorder::OpenDiscFile(const char16_t* place) {
    Result nRet = RC_OK;
    do {
        if (m_file != plat::kInvalidHandle) {
            nRet = Make(__LINE__, RC_BUSY);
            break;
        }
        if (!m_selected) {
            nRet = Make(__LINE__, RC_NOT_READY);
            break;
        }
        const char* discs = std::getenv(kKilnFolderVariable);
        if (!discs || !*discs) {
            nRet = Make(__LINE__, RC_NOT_READY);
            break;
        }
        // Must come before the path is built: a ".." part joined to the folder would lead out of
        // the recorder's own directory.
        if (!place || !IsPlaceOnDisc(place)) {
            nRet = Make(__LINE__, RC_INVALID_ARG);
            break;
        }

        // With the variable set to "/tmp/k", recorder 2 and place "a/b.bin" this gives
        // "/tmp/k/sr2/a/b.bin", and the folders made are those up to "/tmp/k/sr2/a".
        const std::u16string path =
            plat::Utf8ToUtf16(std::string(discs) + "/sr" + std::to_string(m_recorder) + "/") + place;
        if (!MakeFolders(path.substr(0, path.find_last_of(u'/')))) {
            nRet = Make(__LINE__, OpenFailureCode(plat::GetLastError()));
            break;
        }
        // A disc file is written once: one that is there is never replaced.
        m_file = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Creation::CreateNew, false);
        if (m_file == plat::kInvalidHandle) nRet = Make(__LINE__, OpenFailureCode(plat::GetLastError()));
    } while (false);
    return nRet;
}

Result CKilnRecorder::WriteDiscFile(const void* buffer, uint32_t length) {
    if (m_file == plat::kInvalidHandle) return Make(__LINE__, RC_NOT_READY);
    // An empty write succeeds before the buffer is looked at, so a null buffer is fine with length
    // 0.
    if (length == 0) return RC_OK;
    if (!buffer) return Make(__LINE__, RC_INVALID_ARG);
    uint32_t written = 0;
    if (!plat::WriteFile(m_file, buffer, length, &written))
        return Make(__LINE__, WriteFailureCode(plat::GetLastError()));
    // A partial write counts as a failure. The bytes that did arrive stay in the file, which
    // remains open until CloseDiscFile or the destructor.
    if (written != length) return Make(__LINE__, RC_WRITE_FAILED);
    return RC_OK;
}

Result CKilnRecorder::CloseDiscFile() {
    if (m_file == plat::kInvalidHandle) return Make(__LINE__, RC_NOT_READY);
    const bool durable = plat::FlushFileBuffers(m_file);
    // Read before CloseHandle, which may replace the last error. The value is used only when the
    // flush failed.
    const uint32_t error = plat::GetLastError();
    plat::CloseHandle(m_file);
    m_file = plat::kInvalidHandle;
    if (!durable) return Make(__LINE__, WriteFailureCode(error));
    return RC_OK;
}

}  // namespace imgmerge
