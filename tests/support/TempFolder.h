// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <string>

namespace imgmerge::test {

class TempFolder {
public:
    // Made below `parent` ($TMPDIR or /tmp by default); Path() is "" on failure.
    explicit TempFolder(const std::string& parent = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Small file helpers that bypass the platform layer (setting up and checking).
bool WriteWholeFile(const std::string& path, const std::string& bytes);
std::string ReadWholeFile(const std::string& path);  // "" when missing
bool PathExists(const std::string& path);

}  // namespace imgmerge::test
