/*
 * Gives the Kiln tests scoped changes to process-wide state, which destructors undo, and a listing
 * of the files a test produced.
 */
#include "KilnTestSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/Platform.h"

namespace imgmerge::test {

ScopedEnvironment::ScopedEnvironment(const char* name, std::optional<std::string> value) : m_name(name) {
    // The old value is copied before setenv can invalidate the pointer from getenv. No value means
    // the variable was unset, which differs from empty.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (m_old) setenv(m_name.c_str(), m_old->c_str(), 1);
    else unsetenv(m_name.c_str());
}

ScopedOpticalFolder::ScopedOpticalFolder(const std::string& folder, uint32_t recorder) {
    // The result is ignored, so a folder that exists already is accepted.
    mkdir(folder.c_str(), 0700);
    plat::SetOpticalFolderForTesting(plat::Utf8ToUtf16(folder).c_str(), recorder);
}

ScopedOpticalFolder::~ScopedOpticalFolder() { plat::SetOpticalFolderForTesting(nullptr, 0); }

// A folder that cannot be read gives an empty list.
std::string FilesBelow(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) names.push_back(std::filesystem::relative(it->path(), folder).string());
    // Directory order is unspecified, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : " ") + n;
    return list;
}

}  // namespace imgmerge::test
