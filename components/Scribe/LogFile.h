// The file the logging component appends its lines to.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace imgmerge {

// Appends whole lines to one file, each in a single write(2) on an O_APPEND
// descriptor so that lines of several threads or processes never interleave.
// When the file would grow past the rotation size it is renamed to
// "<name>.1" (replacing the older one) and a new file is started.
class CLogFile {
public:
    static constexpr uint64_t kRotateSize = 10ull << 20;  // 10 MiB

    // `path`: the file; "-" writes to standard error; "" writes nothing.
    explicit CLogFile(std::string path, uint64_t rotateSize = kRotateSize);
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // The file named by IMGMERGE_LOG when it is set (even if empty); otherwise
    // $XDG_STATE_HOME/imgmerge/trace.log, or ~/.local/state/imgmerge/trace.log
    // when XDG_STATE_HOME is unset or not absolute.  "" when no home is known.
    static std::string PathFromEnvironment();

    bool Enabled() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

    // Writes one line (the caller ends it with '\n').  Failures are dropped:
    // a log that cannot be written must not disturb the program.
    void Append(std::string_view line);
    // Pushes what was written to the disk.
    void Flush();

private:
    bool IsStandardError() const { return m_path == "-"; }
    bool OpenLocked();
    void CloseLocked();
    // Reopens when another writer rotated the file away from under us, and
    // rotates when this line would take the file past the limit.
    void PrepareLocked(size_t lineSize);
    void RotateLocked();

    const std::string m_path;
    const uint64_t m_rotateSize;
    std::mutex m_mutex;
    int m_fd = -1;
};

}  // namespace imgmerge
