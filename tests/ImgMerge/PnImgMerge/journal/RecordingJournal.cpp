/*
 * Wraps a real journal and judges the set's folder by the records already in force. Most calls
 * first compare the folder with the last snapshot, then go on to the real journal, and only then
 * add their own record, so a change made between two calls must be covered by a record from before
 * the second. Outside a batch a record counts at once; inside one it waits until the commit
 * succeeds. CreateLogFile takes the first snapshot and CloseLogFile makes the last comparison.
 */
#include "RecordingJournal.h"

#include <algorithm>

#include "imgmerge/VoImgMerger.h"
#include "platform/Platform.h"

namespace imgmerge::test {

namespace {

constexpr size_t kViolationsShown = 20;  // per run: the first ones tell what went wrong

std::string U8(const char16_t* text) { return text ? plat::Utf16ToUtf8(text) : std::string(); }

// Ranges are half-open: a write of 4 bytes at offset 8 is kept as [8, 12) and covers 8 to 11, not
// 12.
bool Covered(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t offset) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [offset](const auto& r) { return r.first <= offset && offset < r.second; });
}

}  // namespace

RecordingJournal::RecordingJournal(std::unique_ptr<IJournal> real, JournalOrder& order)
    : m_real(std::move(real)), m_order(order) {}

std::string RecordingJournal::Name(const std::string& path) const {
    // The prefix ends in '/', so with "/t/set/" a path such as "/t/set2/a" does not match.
    if (m_setFolder.empty() || path.compare(0, m_setFolder.size(), m_setFolder) != 0) return path;
    return path.substr(m_setFolder.size());
}

bool RecordingJournal::Snapshot(FolderState* state, const char* call) {
    std::string error;
    if (!ReadFolderState(m_setFolder, state, &error)) {
        m_order.violations.push_back(std::string("before ") + call + ": " + error);
        return false;
    }
    for (auto it = state->files.begin(); it != state->files.end();) {
        // The slash is part of the comparison, so a file under "VORecovery2/" is not dropped along
        // with those under "VORecovery/".
        const bool inRecovery = it->first.compare(0, m_recoveryName.size() + 1, m_recoveryName + "/") == 0;
        it = inRecovery ? state->files.erase(it) : std::next(it);
    }
    return true;
}

void RecordingJournal::Check(const char* call) {
    if (m_setFolder.empty()) return;
    ++m_order.checks;
    FolderState now;
    // m_last stays as it was when the folder can't be read, so the next comparison that succeeds
    // spans both intervals.
    if (!Snapshot(&now, call)) return;
    const size_t shownBefore = m_order.violations.size();
    for (const auto& [name, after] : now.files) {
        const FileState* before = nullptr;
        if (auto old = m_last.files.find(name); old != m_last.files.end()) before = &old->second;
        // A file not known by its present name is compared with the one it was moved from, so a
        // move that also altered bytes is still noticed.
        if (auto moved = m_movedFrom.find(name); !before && moved != m_movedFrom.end()) {
            if (auto old = m_last.files.find(moved->second); old != m_last.files.end()) before = &old->second;
        }
        // A file without records gets an empty Cover here, which permits no change at all.
        CheckFile(name, before, after, m_cover[name]);
    }
    for (const auto& [name, state] : m_last.files) {
        if (now.files.count(name)) continue;
        const bool movedAway =
            std::any_of(m_movedFrom.begin(), m_movedFrom.end(), [&name](const auto& m) { return m.second == name; });
        if (!m_cover[name].created && !movedAway) m_order.violations.push_back(name + ": deleted unjournalled");
    }
    // Only the lines this comparison added get the prefix; earlier ones already carry their own.
    for (size_t i = shownBefore; i < m_order.violations.size(); ++i)
        m_order.violations[i] = std::string("before ") + call + ": " + m_order.violations[i];
    if (m_order.violations.size() > kViolationsShown) m_order.violations.resize(kViolationsShown);
    // The moves that were made are in the snapshot now.
    for (auto it = m_movedFrom.begin(); it != m_movedFrom.end();)
        it = now.files.count(it->first) ? m_movedFrom.erase(it) : std::next(it);
    // Covers outlive the snapshot: a range journalled once stays covered until the next
    // CreateLogFile.
    m_last = std::move(now);
}

void RecordingJournal::CheckFile(const std::string& name, const FileState* before, const FileState& after,
                                 const Cover& cover) {
    if (cover.created) return;  // Recovery deletes the whole file
    if (!before) {
        m_order.violations.push_back(name + ": appeared unjournalled");
        return;
    }
    const uint64_t oldSize = before->bytes.size(), newSize = after.bytes.size();
    if (oldSize != newSize && !cover.size) m_order.violations.push_back(name + ": size changed unjournalled");
    if (after.mtimeNs != before->mtimeNs && !cover.time)
        m_order.violations.push_back(name + ": last-write time changed unjournalled");
    // Bytes Recovery must write back: those overwritten, and those a cut took
    // away below the size it puts back.
    const uint64_t common = std::min(oldSize, newSize);
    // With 10 bytes before, 4 now and a journalled size of 8, common is 4 and cutEnd is 8: bytes 4
    // to 7 need a before-image, while 8 and 9 do not, as Recovery restores only 8 bytes. With no
    // size record the whole old length counts.
    const uint64_t cutEnd = std::min(oldSize, cover.size ? cover.journalledSize : oldSize);
    for (uint64_t offset = 0; offset < std::max(common, cutEnd); ++offset) {
        // The offset test comes first, so after.bytes is not read past its end when the file was
        // cut.
        const bool changed = offset >= common || before->bytes[offset] != after.bytes[offset];
        if (changed && !Covered(cover.ranges, offset)) {
            m_order.violations.push_back(name + ": byte " + std::to_string(offset) + " changed unjournalled");
            // One line per file is enough; a rewritten file would otherwise add one for each byte.
            return;
        }
    }
}

Result RecordingJournal::Took(Result result, Record record) {
    if (Failed(result)) return result;
    ++m_order.records;
    // Indexed by Record::Kind, so the order here must follow the enum's.
    uint64_t* const counts[] = {&m_order.creations, &m_order.sizes, &m_order.times, &m_order.moves, &m_order.writes};
    ++*counts[record.kind];
    if (m_inBatch) m_pending.push_back(std::move(record));
    else Apply(record);
    return result;
}

void RecordingJournal::Apply(const Record& record) {
    const std::string name = Name(record.path);
    Cover& cover = m_cover[name];
    switch (record.kind) {
    case Record::Create: cover.created = true; break;
    case Record::Time: cover.time = true; break;
    case Record::Size:
        // Recovery undoes the records newest first: the first size journalled is the one it leaves.
        if (!cover.size) cover.journalledSize = record.value;
        cover.size = true;
        break;
    case Record::Write: cover.ranges.emplace_back(record.value, record.value + record.length); break;
    case Record::Move: {
        const std::string to = Name(record.newPath);
        const auto earlier = m_movedFrom.find(name);
        // Moves are traced back to the name in the last snapshot: after a to b and b to c with no
        // snapshot between, c maps to a, not to b.
        m_movedFrom[to] = earlier != m_movedFrom.end() ? earlier->second : name;
        // What was journalled under the old name goes on covering the file under its new one. The
        // reference stays valid, as inserting into a std::map moves no elements.
        m_cover[to] = cover;
        break;
    }
    }
}

Result RecordingJournal::CreateLogFile(const char16_t* folder) {
    const Result result = m_real->CreateLogFile(folder);
    if (Failed(result)) return result;
    std::string recovery = U8(folder);
    while (recovery.size() > 1 && recovery.back() == '/') recovery.pop_back();
    const size_t slash = recovery.find_last_of('/');
    // "/t/set/VORecovery/" gives the set folder "/t/set/" and the recovery name "VORecovery".
    m_setFolder = recovery.substr(0, slash + 1);
    m_recoveryName = recovery.substr(slash + 1);
    m_cover.clear();
    m_movedFrom.clear();
    m_last = FolderState{};
    Snapshot(&m_last, "CreateLogFile");
    return result;
}

Result RecordingJournal::CloseLogFile(bool del, bool* committed) {
    Check("CloseLogFile");
    // An empty set folder turns Check off, so what the close itself does to the folder is not
    // compared.
    m_setFolder.clear();
    return m_real->CloseLogFile(del, committed);
}

Result RecordingJournal::RecordCreateFileLog(const char16_t* path) {
    Check("RecordCreateFileLog");
    return Took(m_real->RecordCreateFileLog(path), {Record::Create, U8(path), {}, 0, 0});
}

Result RecordingJournal::RecordFileSizeLog(const char16_t* path, uint32_t sizeLow, uint32_t sizeHigh) {
    Check("RecordFileSizeLog");
    return Took(m_real->RecordFileSizeLog(path, sizeLow, sizeHigh),
                {Record::Size, U8(path), {}, uint64_t{sizeHigh} << 32 | sizeLow, 0});
}

Result RecordingJournal::RecordFileTimeLog(const char16_t* path, const uint64_t* lastWriteTime) {
    Check("RecordFileTimeLog");
    return Took(m_real->RecordFileTimeLog(path, lastWriteTime), {Record::Time, U8(path), {}, 0, 0});
}

Result RecordingJournal::RecordMoveFileLog(const char16_t* path, const char16_t* newPath) {
    Check("RecordMoveFileLog");
    return Took(m_real->RecordMoveFileLog(path, newPath), {Record::Move, U8(path), U8(newPath), 0, 0});
}

Result RecordingJournal::RecordWriteFileLog(IVoFile* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length) {
    Check("RecordWriteFileLog");
    std::u16string path(kPathUnits, u'\0');
    // The size is passed in bytes, not in char16_t units.
    uint32_t bytes = static_cast<uint32_t>(path.size() * sizeof(char16_t));
    if (file) file->GetFileName(path.data(), &bytes);
    // Cuts the buffer at the first null; with a null file it becomes an empty path.
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    return Took(m_real->RecordWriteFileLog(file, offsetLow, offsetHigh, length),
                {Record::Write, plat::Utf16ToUtf8(path), {}, uint64_t{offsetHigh} << 32 | offsetLow, length});
}

Result RecordingJournal::BeginBatch() {
    Check("BeginBatch");
    const Result result = m_real->BeginBatch();
    if (Succeeded(result)) m_inBatch = true;
    return result;
}

Result RecordingJournal::CommitBatch() {
    // The batch's own records are still pending at this point, so a change made before the commit
    // counts as unjournalled.
    Check("CommitBatch");
    const Result result = m_real->CommitBatch();
    // The batch is over even if the commit failed; its records are then dropped and cover nothing.
    m_inBatch = false;
    if (Succeeded(result))
        for (const Record& record : m_pending) Apply(record);
    m_pending.clear();
    return result;
}

void RecordingJournal::AbandonBatch() {
    m_real->AbandonBatch();
    m_inBatch = false;
    m_pending.clear();
}

}  // namespace imgmerge::test
