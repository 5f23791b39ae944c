/*
 * Turns each trace call into one line of text and hands it to CLogFile. Trace drops messages below
 * the minimum level, then builds prefix and text in a local string, so threads share nothing until
 * Append takes the file's lock.
 */
#include "components/Scribe/ScribeLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "components/Scribe/TraceFormatter.h"

namespace imgmerge {

CScribeLog::CScribeLog() : m_file(CLogFile::PathFromEnvironment()) {}

CScribeLog::CScribeLog(std::string path, uint64_t rotateSize) : m_file(std::move(path), rotateSize) {}

Result CScribeLog::SetLevel(uint32_t level) {
    // Relaxed order is enough, since the level guards no other data; a trace running at the same
    // time may still use the old one.
    m_minLevel.store(level, std::memory_order_relaxed);
    return RC_OK;
}

Result CScribeLog::Flush() {
    m_file.Flush();
    return RC_OK;
}

void CScribeLog::AppendLinePrefix(std::string* line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char prefix[80];
    const int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%ld] ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, now.tv_nsec / 1000000, static_cast<long>(syscall(SYS_gettid)));
    // snprintf returns the length it wanted, which can exceed the buffer, so the count is cut to
    // the 79 characters really stored.
    if (n > 0)
        line->append(prefix, static_cast<size_t>(n) < sizeof prefix ? static_cast<size_t>(n) : sizeof prefix - 1);
}

Result CScribeLog::Trace(uint32_t level, uint32_t /*module*/, const char16_t* format, ...) {
    if (level < m_minLevel.load(std::memory_order_relaxed) || !m_file.Enabled()) return RC_OK;
    va_list args;
    va_start(args, format);
    try {
        std::string line;
        line.reserve(160);
        AppendLinePrefix(&line);
        CTraceFormatter::Format(format, args, &line);
        // A format that brings its own newline does not get a second one.
        if (line.back() != '\n') line.push_back('\n');
        m_file.Append(line);
    } catch (...) {
        // No memory for the line: it is lost, the caller goes on.
    }
    va_end(args);
    return RC_OK;
}

}  // namespace imgmerge
