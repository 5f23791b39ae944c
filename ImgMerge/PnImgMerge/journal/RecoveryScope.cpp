/*
 * Decides whether a recovery may touch a path. Init keeps the set folder and its recovery folder
 * in one normal form; CheckPath compares a path's parent with both as plain text and then looks at
 * the disk to see what the path names. The two static checks do only the look at the disk, so they
 * need no Init.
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

// Compares whole components, so "/a/.." is caught while "/a..b" passes. An empty component, as
// before a leading separator, matches neither name.
bool HasDotComponent(const std::u16string& path) {
    size_t start = 0;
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

Result CheckKind(const char16_t* path, plat::NodeKind wanted) {
    Result nRet = RC_OK;
    do {
        plat::NodeKind kind = plat::NodeKind::Missing;
        VO_CHECK(nRet, LookAt(path, &kind));
        // A missing node passes, since recovery may meet a file that is already gone.
        if (kind == plat::NodeKind::Missing || kind == wanted) break;
        TraceAt(VO_HERE, u"%S %S %d Refused: %s is not a %s of its own\n", path,
                wanted == plat::NodeKind::File ? u"file" : u"folder");
        VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

}  // namespace

Result CRecoveryScope::Init(const std::u16string& folder, const char16_t* recoveryName) {
    if (folder.empty() || folder.front() != u'/' || !recoveryName) return VO_ERR(RC_INVALID_ARG);
    m_folder = CollapseSeparators(folder);
    // For the root the folder text is dropped, giving "/name" and not "//name", which InScope's
    // collapsed parent could never equal.
    m_recoveryFolder = (m_folder == u"/" ? u"" : m_folder) + u"/" + recoveryName;
    return RC_OK;
}

bool CRecoveryScope::InScope(const std::u16string& path) const {
    if (path.empty() || path.front() != u'/') return false;  // relative: resolved against who knows what
    const size_t slash = path.find_last_of(u'/');
    const std::u16string name = path.substr(slash + 1);
    if (name.empty() || name == u"." || name == u"..") return false;
    // With the folder "/a", the path "/a//x" splits into "/a/" and "x", and the parent collapses
    // to "/a", a match. A file directly under the root has its only separator at 0, where the cut
    // would leave an empty parent.
    const std::u16string parent = CollapseSeparators(slash == 0 ? std::u16string(u"/") : path.substr(0, slash));
    if (HasDotComponent(parent)) return false;
    return parent == m_folder || parent == m_recoveryFolder;
}

Result CRecoveryScope::CheckPath(const char16_t* path) const {
    Result nRet = RC_OK;
    do {
        if (!path) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!InScope(path)) {
            TraceAt(VO_HERE, u"%S %S %d Refused: %s is not a file of the folder %s\n", path, m_folder.c_str());
            VO_FAIL(nRet, RC_BAD_DATA);
        }
        // Runs after the scope test, so a path outside the scope is refused without a look at the
        // disk.
        VO_CHECK(nRet, CheckKind(path, plat::NodeKind::File));
    } while (false);
    return nRet;
}

Result CRecoveryScope::CheckOwnFile(const char16_t* path) { return VO_TRACED(CheckKind(path, plat::NodeKind::File)); }

Result CRecoveryScope::CheckOwnFolder(const char16_t* path) {
    return VO_TRACED(CheckKind(path, plat::NodeKind::Folder));
}

}  // namespace imgmerge
