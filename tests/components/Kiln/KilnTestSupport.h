// Shared by the Kiln tests: the disc folder and the optical mount of a test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace imgmerge::test {

// Sets (or removes) an environment variable for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Makes `folder` (created) count as the optical mount of `recorder` for one scope.
class ScopedOpticalFolder {
public:
    ScopedOpticalFolder(const std::string& folder, uint32_t recorder);
    ~ScopedOpticalFolder();
    ScopedOpticalFolder(const ScopedOpticalFolder&) = delete;
    ScopedOpticalFolder& operator=(const ScopedOpticalFolder&) = delete;
};

// Every regular file below `folder`, as paths relative to it, sorted.
std::string FilesBelow(const std::string& folder);

}  // namespace imgmerge::test
