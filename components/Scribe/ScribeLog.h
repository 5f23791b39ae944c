// The logging component: the family's ILog written to a text file.
#pragma once

#include <atomic>
#include <string>

#include "components/Scribe/LogFile.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/sibling/ILog.h"

namespace imgmerge {

// Each trace becomes one line "YYYY-MM-DD HH:MM:SS.mmm [thread] text" in the
// file the environment names (CLogFile::PathFromEnvironment).  Safe from any
// number of threads.  Its operations never fail the caller: they return 0
// and throw nothing, whatever the format or the file does.
class CScribeLog : public CInterfaceImpl<ILog> {
public:
    CScribeLog();
    explicit CScribeLog(std::string path, uint64_t rotateSize = CLogFile::kRotateSize);

    Result SetLevel(uint32_t level) override;
    Result Flush() override;
    Result Trace(uint32_t level, uint32_t module, const char16_t* format, ...) override;

    const std::string& Path() const { return m_file.Path(); }

private:
    ~CScribeLog() override = default;
    static void AppendLinePrefix(std::string* line);

    std::atomic<uint32_t> m_minLevel{1};
    CLogFile m_file;
};

}  // namespace imgmerge
