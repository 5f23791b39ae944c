// A logger for the frame's tests: keeps every trace call with its arguments
// read the way the format names them, instead of writing a file.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "frame/Trace.h"
#include "imgmerge/sibling/ILog.h"

namespace imgmerge::test {

// Records trace calls in memory so that tests can compare them with what they expect.
// ScopedCapture installs its CaptureLog through SetLoggerForTesting and puts the previous logger
// back at the end of the scope. In between, each Trace call walks its format, turns the arguments
// into strings and stores one CapturedTrace under a mutex, and Traces returns a copy of them.
struct CapturedTrace {
    uint32_t level = 0;
    uint32_t module = 0;
    std::u16string format;
    // One entry per conversion: strings as they are (UTF-16 as ASCII),
    // numbers in decimal.
    std::vector<std::string> args;
};

// Reference counting does nothing here: ScopedCapture owns the log as a member, so no Release may
// delete it.
class CaptureLog : public ILog {
public:
    uint32_t Release() override { return 0; }
    uint32_t AddRef() override { return 0; }
    Result QueryInterface(uint32_t, void**) override { return RC_UNSUPPORTED; }
    Result SetLevel(uint32_t) override { return RC_OK; }
    Result Flush() override { return RC_OK; }

    Result Trace(uint32_t level, uint32_t module, const char16_t* format, ...) override {
        CapturedTrace t;
        t.level = level;
        t.module = module;
        t.format = format ? format : u"";
        va_list args;
        va_start(args, format);
        for (size_t i = 0; i < t.format.size(); ++i) {
            if (t.format[i] != u'%') continue;
            // Skips a width such as the 08 in %08X to reach the conversion letter.
            ++i;
            while (i < t.format.size() && (t.format[i] == u'0' || (t.format[i] >= u'1' && t.format[i] <= u'9'))) ++i;
            if (i >= t.format.size()) break;
            switch (t.format[i]) {
            case u'S': {
                const char* s = va_arg(args, const char*);
                t.args.push_back(s ? s : "(null)");
                break;
            }
            case u's': {
                const char16_t* s = va_arg(args, const char16_t*);
                std::string ascii;
                for (; s && *s; ++s) ascii.push_back(static_cast<char>(*s));
                // The loop moves s but never to null, so this still tells a null argument from an
                // empty string.
                t.args.push_back(s ? ascii : "(null)");
                break;
            }
            case u'd': t.args.push_back(std::to_string(va_arg(args, int))); break;
            // Hexadecimal conversions are kept in decimal too: 0x1F under %x becomes "31".
            case u'u':
            case u'x':
            case u'X': t.args.push_back(std::to_string(va_arg(args, unsigned))); break;
            default: break;
            }
        }
        va_end(args);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_traces.push_back(std::move(t));
        return RC_OK;
    }

    std::vector<CapturedTrace> Traces() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_traces;
    }

private:
    std::mutex m_mutex;
    std::vector<CapturedTrace> m_traces;
};

// Puts a CaptureLog in place of the process's logger for one scope.
class ScopedCapture {
public:
    ScopedCapture() : m_previous(SetLoggerForTesting(&m_log)) {}
    ~ScopedCapture() { SetLoggerForTesting(m_previous); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::vector<CapturedTrace> Traces() { return m_log.Traces(); }

private:
    // Must stay declared before m_previous, whose initialiser already hands this log out.
    CaptureLog m_log;
    ILog* m_previous;
};

inline std::string Num(uint32_t v) { return std::to_string(v); }

}  // namespace imgmerge::test
