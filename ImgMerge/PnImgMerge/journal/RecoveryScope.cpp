/*
 * Decides whether paths read from a journal may be acted on, first by their text and then by what
 * is on disk. Init fixes the set's folder and its recovery folder, and later comparisons are exact
 * string matches against them. When the journal was written for another folder, SetRecordedFolder
 * stores that one and Here turns a path into its name in the present folder; that result is what
 * CheckPath has to be given. The textual tests touch no file, and the checks that look at the disk
 * change nothing.
 */
#include "ImgMerge/PnImgMerge/journal/RecoveryScope.h"

#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

// "a//b/" -> "a/b": the merge joins a folder given with a trailing separator
// to a name with one of its own.
std::u16string CollapseSeparators(const std::u16string& path) {
    std::u16string out;
    out.reserve(path.size());
    for (const char16_t c : path) {
        if (c == u'/' && !out.empty() && out.back() == u'/') continue;
        out.push_back(c);
    }
    while (out.size() > 1 && out.back() == u'/') out.pop_back();
    return out;
}

bool HasDotComponent(const std::u16string& path) {
    size_t start = 0;
    // The test is <= so that an empty last part is still visited; end + 1 then passes the size and
    // ends the loop. "/a/.." is split into "", "a" and "..", while a name such as "a..b" is one
    // part and no match.
    while (start <= path.size()) {
        size_t end = path.find(u'/', start);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string_view part(path.data() + start, end - start);
        if (part == u"." || part == u"..") return true;
        start = end + 1;
    }
    return false;
}

Result LookAt(const char16_t* path, plat::NodeKind* kind) {
    if (plat::GetNodeKind(path, kind)) return RC_OK;
    const Result nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
    VO_TRACE_FILE(path, plat::GetLastError(), nRet);
    return nRet;
}

// A file with a second name outside the folder would be written through:
// only a second name the caller expects (`otherName`) is allowed.
Result CheckOneName(const char16_t* path, const char16_t* otherName) {
    Result nRet = RC_OK;
    do {
        uint64_t links = 0;
        if (!plat::GetLinkCount(path, &links)) {
            nRet = VO_MAKE(RC_SYSTEM_CALL_FAILED);
            VO_TRACE_FILE(path, plat::GetLastError(), nRet);
            break;
        }
        // Two links are accepted only when otherName is the very same file, which accounts for
        // both names; with three links one would remain unknown.
        if (links <= 1 || (links == 2 && otherName && plat::IsSameFile(path, otherName))) break;
        TraceAt(VO_HERE, u"%S %S %d Refused: %s has %d names (a hard link)\n", path, static_cast<int>(links));
        VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

Result CheckKind(const char16_t* path, plat::NodeKind wanted, const char16_t* otherName = nullptr) {
    Result nRet = RC_OK;
    do {
        plat::NodeKind kind = plat::NodeKind::Missing;
        VO_CHECK(nRet, LookAt(path, &kind));
        if (kind == plat::NodeKind::Missing) break;
        if (kind == wanted) {
            // Only files have their links counted: a folder commonly has more than one link, from
            // its own "." and its subfolders.
            if (kind == plat::NodeKind::File) VO_CHECK(nRet, CheckOneName(path, otherName));
            break;
        }
        TraceAt(VO_HERE, u"%S %S %d Refused: %s is not a %s of its own\n", path,
                wanted == plat::NodeKind::File ? u"file" : u"folder");
        VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

// Expects a path with at least one '/', which its callers establish by testing the first
// character. "/a//b" gives "/a", and "/b" gives "/".
std::u16string ParentOf(const std::u16string& path) {
    const size_t slash = path.find_last_of(u'/');
    return CollapseSeparators(slash == 0 ? std::u16string(u"/") : path.substr(0, slash));
}

// The root is the one folder that already ends in '/', so it is dropped to keep "/" and "x" from
// becoming "//x", which would not equal a collapsed path.
std::u16string Child(const std::u16string& folder, const std::u16string& name) {
    return (folder == u"/" ? u"" : folder) + u"/" + name;
}

}  // namespace

Result CRecoveryScope::Init(const std::u16string& folder, const char16_t* recoveryName) {
    if (folder.empty() || folder.front() != u'/' || !recoveryName) return VO_ERR(RC_INVALID_ARG);
    m_folder = CollapseSeparators(folder);
    m_recoveryName = recoveryName;
    m_recoveryFolder = Child(m_folder, m_recoveryName);
    m_recorded.clear();
    m_recordedRecovery.clear();
    return RC_OK;
}

bool CRecoveryScope::InScope(const std::u16string& path) const {
    if (path.empty() || path.front() != u'/') return false;  // relative: resolved against who knows what
    const std::u16string name = path.substr(path.find_last_of(u'/') + 1);
    if (name.empty() || name == u"." || name == u"..") return false;
    const std::u16string parent = ParentOf(path);
    if (HasDotComponent(parent)) return false;
    // Equality, not a prefix test: with the set in "/s", the file "/s/sub/x" has the parent
    // "/s/sub" and is out.
    return parent == m_folder || parent == m_recoveryFolder;
}

std::u16string CRecoveryScope::SetFolderOf(const std::u16string& path) const {
    if (path.empty() || path.front() != u'/' || HasDotComponent(path)) return {};
    const std::u16string parent = ParentOf(path);
    const size_t slash = parent.find_last_of(u'/');
    // For the parent "/" the comparison starts at the end of the string, which compare allows, and
    // the empty name matches no recovery name that has text.
    if (parent.compare(slash + 1, std::u16string::npos, m_recoveryName) == 0) return ParentOf(parent);
    return parent;
}

bool CRecoveryScope::NamesASetFile(const std::u16string& path) const {
    const std::u16string folder = SetFolderOf(path);
    if (folder.empty()) return false;
    if (ParentOf(path) != folder) return true;  // in the recovery folder
    const std::u16string_view name(path.c_str() + path.find_last_of(u'/') + 1);
    return name.ends_with(u".kzi") || name.ends_with(u".T");
}

void CRecoveryScope::SetRecordedFolder(const std::u16string& folder) {
    m_recorded = CollapseSeparators(folder);
    m_recordedRecovery = Child(m_recorded, m_recoveryName);
}

// With "/old" recorded and the set now in "/new", "/old/a.kzi" becomes "/new/a.kzi". A path of
// some third folder comes back as it was, for InScope to refuse.
std::u16string CRecoveryScope::Here(const std::u16string& path) const {
    if (m_recorded.empty() || path.empty() || path.front() != u'/') return path;
    const std::u16string parent = ParentOf(path);
    const std::u16string name = path.substr(path.find_last_of(u'/') + 1);
    if (parent == m_recorded) return Child(m_folder, name);
    if (parent == m_recordedRecovery) return Child(m_recoveryFolder, name);
    return path;
}

Result CRecoveryScope::CheckPath(const char16_t* path, const char16_t* otherName) const {
    Result nRet = RC_OK;
    do {
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        // Text first: a path out of scope is refused without a look at the disk.
        if (!InScope(path)) {
            TraceAt(VO_HERE, u"%S %S %d Refused: %s is not a file of the folder %s\n", path, m_folder.c_str());
            VO_FAIL(nRet, RC_BAD_DATA);
        }
        VO_CHECK(nRet, CheckKind(path, plat::NodeKind::File, otherName));
    } while (false);
    return nRet;
}

Result CRecoveryScope::CheckOwnFile(const char16_t* path) { return VO_TRACED(CheckKind(path, plat::NodeKind::File)); }

Result CRecoveryScope::CheckOwnFolder(const char16_t* path) {
    return VO_TRACED(CheckKind(path, plat::NodeKind::Folder));
}

}  // namespace imgmerge
