/*
 * Checks that the image files of one set agree with each other about versions, file numbers and
 * stream positions, using only their tail items and decoding no data. Check reads all files, sorts
 * them by file number and takes the highest one with version records as the yardstick. CheckNewest
 * tests that file's tables on their own and stores them in m_versions, m_lengths and m_starts;
 * CheckZone and CheckEarlierLast then compare the other files with them, so it has to run first.
 * Findings are collected through Note, and Touches tells from them whether a version is affected.
 */
#include "imagelib/image/VoChainCheck.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "frame/Trace.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/file/VoReaderItems.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

std::string Num(uint64_t n) { return std::to_string(n); }

}  // namespace

Result CVoChainCheck::ReadFile(const std::u16string& path, File* file) {
    Result nRet = RC_OK;
    do {
        ComPtr<CVoImgReader> reader;
        VO_CHECK(nRet, OpenImageReader(path.c_str(), &reader, &file->size));
        uint32_t length = 0;
        VO_CHECK(nRet, reader->GetItem(kItemDataZone, &file->zone, sizeof file->zone, &length, 0));
        std::vector<uint8_t> bytes;
        bool present = false;
        // The tail is bounded by the file, so are its items.
        VO_CHECK(nRet, ReadReaderItem(reader.Get(), kItemVersionRecords, false, &bytes, &present));
        // Mere presence of the item marks a last file, even if its length is wrong. A damaged
        // table is thus reported as a finding instead of the file passing for an ordinary one.
        file->last = present;
        // A failed copy is only remembered here and does not fail the read; the checks turn it
        // into a finding later.
        file->recordsWhole = Succeeded(CopyRecords(bytes, &file->versions));
        VO_CHECK(nRet, ReadReaderItem(reader.Get(), kItemFileLengths, false, &bytes, &present));
        file->lengthsWhole = Succeeded(CopyRecords(bytes, &file->lengths));
        file->path = path;
    } while (false);
    return nRet;
}

Result CVoChainCheck::Check(const std::vector<std::u16string>& paths) {
    Result nRet = RC_OK;
    m_versions.clear();
    m_lengths.clear();
    m_starts.clear();
    m_damages.clear();
    m_recordsSound = false;
    try {
        do {
            std::vector<File> files(paths.size());
            // Stops at the first file that cannot be read and returns its code; no comparison is
            // made then and the list of damages stays empty.
            for (size_t i = 0; i < paths.size() && Succeeded(nRet); ++i)
                nRet = VO_TRACED(ReadFile(paths[i], &files[i]));
            if (Failed(nRet)) break;
            // Must come before newest is taken, since that is a pointer into this vector. The
            // order also puts equal file numbers next to each other for the duplicate test below.
            std::sort(files.begin(), files.end(),
                      [](const File& a, const File& b) { return a.zone.fileNumber < b.zone.fileNumber; });
            const File* newest = nullptr;
            // Runs through to the end on purpose: the files ascend by number, so the last match is
            // the newest.
            for (const File& f : files)
                if (f.last) newest = &f;
            if (!newest) VO_FAIL(nRet, RC_BAD_DATA);  // no file of a finished version
            CheckNewest(*newest);
            for (size_t i = 0; i < files.size(); ++i) {
                const File& f = files[i];
                // Files beyond the newest version belong to no version: the set scan reports them.
                if (f.zone.fileNumber > newest->zone.fileNumber) break;
                if (i > 0 && files[i - 1].zone.fileNumber == f.zone.fileNumber)
                    Note(f, kFieldDataZone, "its file number " + Num(f.zone.fileNumber) + " is also another file's", 0);
                CheckZone(f, *newest);
                // The newest file is left out because it is the yardstick itself and CheckNewest
                // has judged it already.
                if (f.last && &f != newest) CheckEarlierLast(f);
            }
            if (!m_damages.empty()) {
                for (const VoChainDamage& d : m_damages)
                    TraceAt(VO_HERE, u"%S %S %d Damaged:%s\n", plat::Utf8ToUtf16(Describe(d)).c_str());
                VO_FAIL(nRet, RC_BAD_DATA);
            }
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

// firstVersion is the earliest version the finding affects; 0 stands for all of them.
void CVoChainCheck::Note(const File& file, const char* field, std::string text, uint32_t firstVersion) {
    // Limits the report for badly damaged sets. Check still fails, because the list is not empty.
    if (m_damages.size() >= kMaxDamages) return;
    m_damages.push_back(VoChainDamage{file.path, file.zone.fileNumber, field, std::move(text), firstVersion});
}

// Gives the number of versions, which is no valid index, when no range holds the file. With
// version 0 owning files 0 to 2 and version 1 files 3 to 5, file 4 gives 1 and file 6 gives 2.
// Callers ask only when m_recordsSound holds, as the ranges mean nothing otherwise.
uint32_t CVoChainCheck::VersionOfFile(uint32_t fileNumber) const {
    for (size_t v = 0; v < m_versions.size(); ++v)
        if (fileNumber >= m_versions[v].firstFileNumber && fileNumber <= m_versions[v].lastFileNumber)
            return static_cast<uint32_t>(v);
    return static_cast<uint32_t>(m_versions.size());
}

// The newest records on their own: one record per version up to the file's
// own, file ranges that run on from 0 to the file itself, stream ends where
// the table says each version's last file ends.
void CVoChainCheck::CheckNewest(const File& newest) {
    // Compared with the count at the end to tell whether this method found anything.
    const size_t damagesBefore = m_damages.size();
    m_versions = newest.versions;
    m_lengths = newest.lengths;
    if (!newest.recordsWhole) Note(newest, kFieldVersionRecords, "its length is not a whole number of records", 0);
    if (!newest.lengthsWhole || m_lengths.empty())
        Note(newest, kFieldFileLengths, "it is missing or not a whole number of entries", 0);
    // Versions count from 0, so a file of version 2 must hold 3 records. The sum is made in 64
    // bits so that the highest version number does not wrap to 0.
    if (m_versions.size() != uint64_t{newest.zone.versionNumber} + 1)
        Note(newest, kFieldVersionRecords,
             "it holds " + Num(m_versions.size()) + " version record(s), but the file says it belongs to version " +
                 Num(newest.zone.versionNumber),
             0);
    if (m_lengths.size() != uint64_t{newest.zone.fileNumber} + 1)
        Note(newest, kFieldFileLengths,
             "it lists " + Num(m_lengths.size()) + " file(s), but the file is number " + Num(newest.zone.fileNumber),
             0);
    uint64_t position = 0;
    for (const uint64_t length : m_lengths) {
        // Lengths of 100, 50 and 30 give starts of 0, 100 and 150. The start is stored before the
        // overflow test, so after an early stop m_starts may be shorter than m_lengths but is
        // never longer.
        m_starts.push_back(position);
        // Tested by subtraction, since the sum itself would wrap around and look small.
        if (length > kMaxU64 - position) {
            Note(newest, kFieldFileLengths, "its lengths add up to more than a stream can hold", 0);
            break;
        }
        position += length;
    }
    uint64_t nextFile = 0;
    for (size_t v = 0; v < m_versions.size(); ++v) {
        const VoVersionRecord& r = m_versions[v];
        const std::string which = "version " + Num(v);
        if (r.firstFileNumber != nextFile || r.lastFileNumber < r.firstFileNumber) {
            Note(newest, kFieldVersionRecords,
                 which + " names files " + Num(r.firstFileNumber) + " to " + Num(r.lastFileNumber) +
                     ", but its files must begin with number " + Num(nextFile) + " and run on from there",
                 0);
            // The expected start of the following versions depends on this one, so going on would
            // only repeat the same fault.
            break;
        }
        // Kept in 64 bits: a last file number of 4294967295 must not make the next expected file
        // 0.
        nextFile = uint64_t{r.lastFileNumber} + 1;
        // Protects both lookups below, because m_starts has no more entries than m_lengths.
        if (r.lastFileNumber >= m_starts.size()) break;  // the table's own fault, noted above
        const uint64_t end = m_starts[r.lastFileNumber] + m_lengths[r.lastFileNumber];
        if (r.streamEnd != end)
            Note(newest, kFieldVersionRecords,
                 which + " ends at stream position " + Num(r.streamEnd) + ", but its last file's data end at " +
                     Num(end),
                 0);
    }
    if (!m_versions.empty() && m_versions.back().lastFileNumber != newest.zone.fileNumber)
        Note(newest, kFieldVersionRecords,
             "the newest version ends with file " + Num(m_versions.back().lastFileNumber) + ", not with this file (" +
                 Num(newest.zone.fileNumber) + ")",
             0);
    // Only flawless tables are used to assign files to versions. Otherwise later findings are
    // charged to version 0, and so to all versions.
    m_recordsSound = m_damages.size() == damagesBefore;
}

void CVoChainCheck::CheckZone(const File& file, const File& newest) {
    const VoDataZone& zone = file.zone;
    const uint32_t owner = m_recordsSound ? VersionOfFile(zone.fileNumber) : 0;
    // When zone and records disagree, the lower version counts, so that no affected version is
    // missed: a file that claims version 3 but is listed under version 1 gives 1.
    const uint32_t touched = m_recordsSound ? std::min(owner, zone.versionNumber) : 0;
    // Written as a subtraction after the offset is known to fit, so huge values cannot wrap. With
    // 1000 bytes in the file and an offset of 900, a length of 200 exceeds the remaining 100.
    if (zone.dataOffset > file.size || zone.dataLength > file.size - zone.dataOffset)
        Note(file, kFieldDataZone,
             "it claims " + Num(zone.dataLength) + " data bytes at offset " + Num(zone.dataOffset) +
                 ", but the file holds only " + Num(file.size) + " bytes",
             touched);
    if (m_recordsSound && zone.versionNumber != owner)
        Note(file, kFieldDataZone,
             "it says the file belongs to version " + Num(zone.versionNumber) + ", but the version records give file " +
                 Num(zone.fileNumber) + " to version " + Num(owner),
             touched);
    // Such a file has no entry to compare with; CheckNewest has already noted that the table's
    // size is wrong.
    if (zone.fileNumber >= m_lengths.size()) return;
    // Charged to the newest file, because the table being contradicted is stored there.
    if (m_lengths[zone.fileNumber] != zone.dataLength)
        Note(newest, kFieldFileLengths,
             "it gives file " + Num(zone.fileNumber) + " " + Num(m_lengths[zone.fileNumber]) +
                 " data bytes, but that file holds " + Num(zone.dataLength),
             touched);
    // The bound is tested again because m_starts may have ended early on an overflow.
    if (zone.fileNumber < m_starts.size() && zone.firstPosition != m_starts[zone.fileNumber])
        Note(file, kFieldDataZone,
             "its data begin at stream position " + Num(zone.firstPosition) + ", but the files before it end at " +
                 Num(m_starts[zone.fileNumber]),
             touched);
}

// A last file of an earlier version: what it says of the versions and files
// before it must be what the newest file says.
void CVoChainCheck::CheckEarlierLast(const File& file) {
    const uint32_t version = m_recordsSound ? VersionOfFile(file.zone.fileNumber) : 0;
    if (m_recordsSound && version < m_versions.size() && m_versions[version].lastFileNumber != file.zone.fileNumber)
        Note(file, kFieldVersionRecords,
             "the file holds version records, but it is not the last file of version " + Num(version), version);
    if (!file.recordsWhole || file.versions.size() != uint64_t{file.zone.versionNumber} + 1) {
        Note(file, kFieldVersionRecords,
             "it holds " + Num(file.versions.size()) + " whole version record(s), but the file belongs to version " +
                 Num(file.zone.versionNumber),
             version);
    } else {
        // Versions are only ever appended, so an older table must equal the beginning of the
        // newest one; the records that follow are not its concern.
        for (size_t v = 0; v < file.versions.size() && v < m_versions.size(); ++v) {
            if (std::memcmp(&file.versions[v], &m_versions[v], sizeof(VoVersionRecord)) == 0) continue;
            Note(file, kFieldVersionRecords,
                 "its record of version " + Num(v) + " differs from the newest version's record of it", version);
            // The first difference is enough; one finding already marks this version and the later
            // ones.
            break;
        }
    }
    if (!file.lengthsWhole || file.lengths.size() != uint64_t{file.zone.fileNumber} + 1) {
        Note(file, kFieldFileLengths,
             "it lists " + Num(file.lengths.size()) + " whole file length(s), but the file is number " +
                 Num(file.zone.fileNumber),
             version);
        // With a wrong number of entries, comparing them one by one would add nothing reliable.
        return;
    }
    for (size_t i = 0; i < file.lengths.size() && i < m_lengths.size(); ++i) {
        if (file.lengths[i] == m_lengths[i]) continue;
        Note(file, kFieldFileLengths,
             "it gives file " + Num(i) + " " + Num(file.lengths[i]) + " data bytes, where the newest version gives " +
                 Num(m_lengths[i]),
             version);
        break;
    }
}

// A finding affects its own version and the later ones: one with firstVersion 2 touches versions 2
// and 3 but not 1. The answer is meaningful only after Check has run.
bool CVoChainCheck::Touches(uint32_t version) const {
    return std::any_of(m_damages.begin(), m_damages.end(),
                       [version](const VoChainDamage& d) { return d.firstVersion <= version; });
}

std::string CVoChainCheck::Describe(const VoChainDamage& damage) {
    return plat::Utf16ToUtf8(damage.path) + ": " + damage.field + ": " + damage.text;
}

}  // namespace imgmerge
