/*
 * Resolves a path or DIR/NAME to the finished image files of one set. Scan lists the folder, reads
 * the few items it needs from each listed file, and lets ChooseReference settle which record
 * identifies the set. KeepMembers then fills m_files in file number order, DropUnfinished cuts off
 * what lies beyond the last complete version, and MarkUnfinishedUnreadable reclassifies damaged
 * files by the same limit. These three steps share m_record, m_name, m_files and m_rejected and
 * work only in that order. One damaged file does not end the scan unless it is the file the caller
 * named.
 */
#include "imagelib/image/ImageSetScan.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "frame/InterfaceImpl.h"
#include "frame/Trace.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/file/VoReaderItems.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::u16string& s, std::u16string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The error code overload keeps this from throwing on file system errors: a missing or
// inaccessible path simply counts as not a regular file.
bool IsRegularFile(const std::u16string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(plat::Utf16ToUtf8(path)), ec);
}

// Listed files first by file number, then those with the set's own names,
// then by path, so that the one kept of two equal numbers does not depend on
// the order the folder lists its entries in.
bool ComesFirst(const ImageSetFile& a, bool aNamed, const ImageSetFile& b, bool bNamed) {
    if (a.zone.fileNumber != b.zone.fileNumber) return a.zone.fileNumber < b.zone.fileNumber;
    // With "copy.kzi" and "disk_3.kzi" both holding file number 3 of set "disk", the second comes
    // first and is kept, although its path sorts later.
    if (aNamed != bNamed) return aNamed;
    return a.path < b.path;
}

}  // namespace

void CImageSetScan::SplitPath(const std::u16string& path, std::u16string* folder, std::u16string* leaf) {
    const size_t slash = path.find_last_of(u'/');
    // Built as new strings: GCC 12 warns (wrongly) about overlap when a short
    // literal is assigned into a string that may alias `path`.
    if (slash == std::u16string::npos) {
        std::u16string(1, u'.').swap(*folder);
        std::u16string(path).swap(*leaf);
    } else {
        // For "/disk_0.kzi" the slash is at 0, so one character is kept and the folder is "/"
        // rather than an empty string. For "a/b" the folder is "a".
        std::u16string(path, 0, slash == 0 ? 1 : slash).swap(*folder);
        std::u16string(path, slash + 1).swap(*leaf);
    }
}

std::u16string CImageSetScan::ImageFilePath(const std::u16string& folder, const std::u16string& name, uint32_t n) {
    std::u16string path = folder;
    // A folder that already ends in a slash, such as the root, gets no second one.
    if (path.empty() || path.back() != u'/') path += u'/';
    path += name;
    path += u'_';
    path += plat::Utf8ToUtf16(std::to_string(n));
    path += kImageFileExtension;
    return path;
}

// The record is plain bytes, so the units are copied out with memcpy and need no alignment. The
// name field runs from byte 16 for 80 units of 2 bytes, which ends exactly at the record's 176
// bytes; a name that fills it has no terminator, hence the bounded loop.
std::u16string CImageSetScan::RecordName(const uint8_t* record) {
    std::u16string name;
    for (uint32_t i = 0; i < kImageSetNameUnits; ++i) {
        char16_t unit = 0;
        std::memcpy(&unit, record + kImageSetNameOffset + i * sizeof(char16_t), sizeof unit);
        if (unit == 0) break;
        name += unit;
    }
    return name;
}

bool CImageSetScan::IsUsableSetName(const std::u16string& name) {
    // "." and ".." would name folders, and a slash would move the resulting file into another
    // folder, so none of them can be part of a name. Control characters are refused as well.
    if (name.empty() || name == u"." || name == u"..") return false;
    return std::none_of(name.begin(), name.end(), [](char16_t c) { return c == u'/' || c < 0x20 || c == 0x7F; });
}

bool CImageSetScan::IsImageFileName(const std::u16string& leaf, const std::u16string& name, uint32_t* n) {
    const std::u16string_view ext(kImageFileExtension);
    // Requires at least one digit between the underscore and the extension. For the set "disk",
    // "disk_.kzi" has 9 units, which is not more than 4 + 1 + 4, and is refused; "disk_12.kzi" has
    // 11 and leaves the digits at positions 5 to 6.
    if (name.empty() || leaf.size() <= name.size() + 1 + ext.size()) return false;
    if (leaf.compare(0, name.size(), name) != 0 || leaf[name.size()] != u'_' || !EndsWith(leaf, ext)) return false;
    const size_t begin = name.size() + 1;
    const size_t end = leaf.size() - ext.size();
    // Decimal without leading zeros (but "0" itself), within 32 bits.
    if (end - begin > 10 || (leaf[begin] == u'0' && end - begin > 1)) return false;
    // At most ten digits get here, so the 64-bit sum cannot overflow before the range is tested.
    uint64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        if (leaf[i] < u'0' || leaf[i] > u'9') return false;
        value = value * 10 + static_cast<uint64_t>(leaf[i] - u'0');
    }
    // 4294967294 is the largest number accepted; 4294967295 also fits 32 bits but is refused.
    if (value > 0xFFFFFFFEu) return false;
    if (n) *n = static_cast<uint32_t>(value);
    return true;
}

Result CImageSetScan::ReadImageFile(const std::u16string& path, ImageSetFile* file, ImageSetRecord* record) {
    Result nRet = RC_OK;
    do {
        ComPtr<CVoImgReader> reader;
        VO_CHECK(nRet, OpenImageReader(path.c_str(), &reader, &file->fileSize));
        uint32_t length = 0;
        // The last argument selects where the item is looked up: 1 for the head, 0 for the tail.
        // The set record and the data zone are required, so a file without either counts as
        // unreadable.
        VO_CHECK(nRet, reader->GetItem(kItemImageSet, record->data(), kImageSetRecordSize, &length, 1));
        VO_CHECK(nRet, reader->GetItem(kItemDataZone, &file->zone, sizeof file->zone, &length, 0));
        // Size queries: a missing item gives length 0 and a failure we do not need.
        length = 0;
        reader->GetItem(kItemVersionRecords, nullptr, 0, &length, 0);
        // A size that is zero or not a whole number of records does not make the file the last of
        // a version.
        file->lastOfVersion = length != 0 && length % sizeof(VoVersionRecord) == 0;
        length = 0;
        reader->GetItem(kItemBackupType, nullptr, 0, &length, 1);
        // Stays 0, a full backup, when the item is missing or is not 4 bytes long.
        file->backupType = 0;
        if (length == sizeof file->backupType)
            VO_CHECK(nRet, reader->GetItem(kItemBackupType, &file->backupType, length, &length, 1));
        length = 0;
        reader->GetItem(kItemUtcOffset, nullptr, 0, &length, 1);
        file->hasUtcOffset = length == sizeof file->utcOffset;
        if (file->hasUtcOffset) VO_CHECK(nRet, reader->GetItem(kItemUtcOffset, &file->utcOffset, length, &length, 1));
        // Set last, so a failed read leaves the path empty; Scan therefore reports unreadable
        // files under the path it built itself.
        file->path = path;
    } while (false);
    return nRet;
}

Result CImageSetScan::ListFolder(std::vector<std::u16string>* leaves) {
    Result nRet = RC_OK;
    do {
        std::error_code ec;
        fs::directory_iterator it(fs::path(plat::Utf16ToUtf8(m_folder)), ec);
        if (ec) {
            // Only a missing folder is reported as not found. Other errors, such as denied access,
            // mean the folder could not be opened.
            nRet = VO_MAKE(ec == std::errc::no_such_file_or_directory ? RC_FILE_NOT_FOUND : RC_OPEN_FAILED);
            VO_TRACE_FILE(m_folder.c_str(), static_cast<uint32_t>(ec.value()), nRet);
            break;
        }
        // Advancing the iterator in a range loop can throw, as can the string conversions, so the
        // loop is guarded and failures become a result code.
        try {
            for (const fs::directory_entry& entry : it) {
                const std::u16string leaf = plat::Utf8ToUtf16(entry.path().filename().string());
                // A symbolic link is no file of the set, whatever it points at:
                // nothing is read, trusted or removed through it.
                if (EndsWith(leaf, kImageFileExtension) && entry.is_regular_file(ec) && !entry.is_symlink(ec))
                    leaves->push_back(leaf);
            }
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // Folder order is unspecified; sorting makes the order of reading, and so the choice
        // between equal candidates, repeatable.
        std::sort(leaves->begin(), leaves->end());
    } while (false);
    return nRet;
}

Result CImageSetScan::ChooseReference(const std::u16string& setPath, const std::vector<Candidate>& readable,
                                      bool* found) {
    // setPath names a file of the set: that file is the reference.
    for (const Candidate& c : readable) {
        // Compares the strings exactly. This works because Scan builds the listed paths from the
        // same folder prefix that it split off setPath.
        if (c.file.path != setPath) continue;
        m_record = c.record;
        m_name = RecordName(c.record.data());
        *found = true;
        return RC_OK;
    }
    // DIR/NAME (or DIR/NAME.kzi): a file of the set called NAME.  Where two
    // sets of that name share the folder, the one with the highest
    // NAME_<n>.kzi wins, then the one with the highest file number.
    std::u16string folder, name;
    SplitPath(setPath, &folder, &name);
    if (EndsWith(name, kImageFileExtension)) name.resize(name.size() - std::u16string_view(kImageFileExtension).size());
    const Candidate* best = nullptr;
    bool bestNamed = false;
    uint32_t bestNumber = 0;
    for (const Candidate& c : readable) {
        if (RecordName(c.record.data()) != name) continue;
        std::u16string dir, leaf;
        SplitPath(c.file.path, &dir, &leaf);
        uint32_t n = 0;
        const bool named = IsImageFileName(leaf, name, &n);
        // A file that has been renamed can still identify the set; it is ranked by the file number
        // stored in its data zone.
        if (!named) n = c.file.zone.fileNumber;
        // A file with the set's naming beats one without, whatever the numbers: "disk_2.kzi" wins
        // over "old.kzi" with file number 9. On a full tie the earlier candidate stays.
        if (!best || (named && !bestNamed) || (named == bestNamed && n > bestNumber)) {
            best = &c;
            bestNamed = named;
            bestNumber = n;
        }
    }
    if (best) {
        m_record = best->record;
        m_name = name;
    }
    *found = best != nullptr;
    return RC_OK;
}

// Moves the files out of the candidates, so the caller must not use the list afterwards.
void CImageSetScan::KeepMembers(std::vector<Candidate>* readable) {
    std::vector<std::pair<ImageSetFile, bool>> members;
    for (Candidate& c : *readable) {
        // Compares the whole record and not just the name, so another set of the same name in the
        // folder stays out.
        if (c.record != m_record) continue;
        std::u16string dir, leaf;
        SplitPath(c.file.path, &dir, &leaf);
        uint32_t n = 0;
        // The number in the name must also be the one stored in the file. A file number 3 renamed
        // to "disk_7.kzi" does not count as named and loses to a real "disk_3.kzi".
        const bool named = IsImageFileName(leaf, m_name, &n) && n == c.file.zone.fileNumber;
        members.emplace_back(std::move(c.file), named);
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return ComesFirst(a.first, a.second, b.first, b.second); });
    for (auto& m : members) {
        // Equal numbers are adjacent after the sort, so comparing with the last kept file is
        // enough, even for three or more of them.
        if (!m_files.empty() && m_files.back().zone.fileNumber == m.first.zone.fileNumber) {
            TraceAt(VO_HERE, u"%S %S %d duplicate image file number %u: %s", m.first.zone.fileNumber,
                    m.first.path.c_str());
            m_rejected.push_back(
                {m.first.path, ImageSetRejectedFile::kDuplicate, RC_OK, m.second, m.first.zone.fileNumber});
            continue;
        }
        m_files.push_back(std::move(m.first));
    }
}

void CImageSetScan::DropUnfinished() {
    const ImageSetFile* newest = NewestLastFile();
    // Copied before the loop moves elements out of m_files, the list that newest points into.
    const uint32_t lastNumber = newest ? newest->zone.fileNumber : 0;
    std::vector<ImageSetFile> kept;
    for (ImageSetFile& f : m_files) {
        // If files 0 to 3 are listed and file 1 is the newest one with version records, 0 and 1
        // stay and 2 and 3 are rejected. Without any such file all are rejected, and Scan then
        // fails.
        if (newest && f.zone.fileNumber <= lastNumber) {
            kept.push_back(std::move(f));
            continue;
        }
        TraceAt(VO_HERE, u"%S %S %d image file of an unfinished version: %s", f.path.c_str());
        std::u16string dir, leaf;
        SplitPath(f.path, &dir, &leaf);
        uint32_t n = 0;
        m_rejected.push_back({f.path, ImageSetRejectedFile::kUnfinished,
                              MakeResult(__LINE__, MODULE_MERGE, RC_VERSION_OUT_OF_RANGE),
                              IsImageFileName(leaf, m_name, &n), f.zone.fileNumber});
    }
    m_files.swap(kept);
}

void CImageSetScan::MarkUnfinishedUnreadable() {
    // A file named like one beyond the newest version's last file that cannot
    // be read is most likely the one an interrupted backup was writing.
    const ImageSetFile* newest = NewestLastFile();
    for (ImageSetRejectedFile& r : m_rejected) {
        // Relies on namedLikeSet, which Scan fills in before this runs.
        if (r.reason != ImageSetRejectedFile::kUnreadable || !r.namedLikeSet) continue;
        std::u16string dir, leaf;
        SplitPath(r.path, &dir, &leaf);
        uint32_t n = 0;
        // The stored file number cannot be read, so the one in the name has to serve. With file 4
        // as the newest last file, a damaged "disk_5.kzi" becomes unfinished, while "disk_3.kzi"
        // stays unreadable because it is a gap in a finished version.
        if (!IsImageFileName(leaf, m_name, &n) || (newest && n <= newest->zone.fileNumber)) continue;
        r.reason = ImageSetRejectedFile::kUnfinished;
        r.fileNumber = n;
    }
}

// Searches from the back, so m_files must be in ascending order. The pointer is valid only until
// the list changes.
const ImageSetFile* CImageSetScan::NewestLastFile() const {
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it)
        if (it->lastOfVersion) return &*it;
    return nullptr;
}

Result CImageSetScan::Scan(const char16_t* setPath) {
    Result nRet = RC_OK;
    do {
        // Clears the results of an earlier scan, so that the object can be used again.
        m_files.clear();
        m_rejected.clear();
        m_name.clear();
        m_record.fill(0);
        if (!setPath || !*setPath) VO_FAIL(nRet, RC_INVALID_ARG);
        std::u16string path(setPath);
        std::u16string leaf;
        SplitPath(path, &m_folder, &leaf);
        // A path that ends in a slash names a folder but no set.
        if (leaf.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        // The path the files are listed under, so that a named file is recognised.
        const bool namedFile = IsRegularFile(path);
        // SplitPath gives "." as the folder of a bare "disk_0.kzi", so the file will be listed as
        // "./disk_0.kzi"; without the same prefix here ChooseReference would not match it.
        if (namedFile && path.find(u'/') == std::u16string::npos) path = u"./" + path;

        std::vector<std::u16string> leaves;
        VO_CHECK(nRet, ListFolder(&leaves));
        std::vector<Candidate> readable;
        std::vector<ImageSetRejectedFile> unreadable;
        try {
            for (const std::u16string& l : leaves) {
                Candidate c;
                const std::u16string filePath = (m_folder == u"/" ? u"/" : m_folder + u"/") + l;
                const Result r = ReadImageFile(filePath, &c.file, &c.record);
                if (Succeeded(r)) {
                    readable.push_back(std::move(c));
                } else {
                    VO_TRACE_FILE(filePath.c_str(), 0, r);  // damaged: left out, the others go on
                    unreadable.push_back({filePath, ImageSetRejectedFile::kUnreadable, r, false, 0});
                }
            }
            // A file named by its path is read even when it has another extension.
            if (namedFile && !EndsWith(leaf, kImageFileExtension)) {
                Candidate c;
                const Result r = ReadImageFile(path, &c.file, &c.record);
                if (Succeeded(r)) readable.push_back(std::move(c));
                else unreadable.push_back({path, ImageSetRejectedFile::kUnreadable, r, false, 0});
            }
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        if (namedFile) {
            // The caller asked for this very file, so its own reading code is returned instead of
            // falling back to other files of the set.
            for (const ImageSetRejectedFile& u : unreadable) {
                if (u.path == path) nRet = u.result;  // the file asked for is itself damaged
            }
            if (Failed(nRet)) {
                VO_TRACE_RET(nRet);
                m_rejected = std::move(unreadable);
                break;
            }
        }
        bool found = false;
        VO_CHECK(nRet, ChooseReference(path, readable, &found));
        for (ImageSetRejectedFile& u : unreadable) {
            std::u16string dir, l;
            SplitPath(u.path, &dir, &l);
            // When no set was found, the name asked for is used instead, so that damaged files of
            // DIR/NAME can still be recognised by their names.
            u.namedLikeSet = IsImageFileName(l, found ? m_name : leaf, nullptr);
        }
        m_rejected = std::move(unreadable);
        if (!found) {
            // Lets the host report the name that was searched for.
            if (m_name.empty()) m_name = leaf;
            VO_FAIL(nRet, RC_FILE_NOT_FOUND);
        }
        KeepMembers(&readable);
        DropUnfinished();
        MarkUnfinishedUnreadable();
        if (m_files.empty()) VO_FAIL(nRet, RC_FILE_NOT_FOUND);  // no version of the set was finished
    } while (false);
    return nRet;
}

}  // namespace imgmerge
