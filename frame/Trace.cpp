#include "frame/Trace.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "frame/ComponentLoader.h"

namespace imgmerge {

namespace {
std::atomic<ILog*> g_logger{nullptr};
std::mutex g_loggerMutex;
}  // namespace

ILog* GetLogger() {
    if (ILog* log = g_logger.load(std::memory_order_acquire)) return log;
    // Two threads tracing at once must not create two loggers.
    std::lock_guard<std::mutex> lock(g_loggerMutex);
    if (ILog* log = g_logger.load(std::memory_order_relaxed)) return log;
    ILog* log = CreateComponent<ILog>("Scribe", kTypeIdLog);
    if (log) g_logger.store(log, std::memory_order_release);  // kept for the process's life
    return log;
}

std::string SourceUnitName(const char* file) {
    std::string_view name(file ? file : "");
    if (const size_t slash = name.find_last_of('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (const size_t dot = name.find_last_of('.'); dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    return std::string(name);
}

std::string QualifiedFunctionName(const char* prettyFunction) {
    std::string_view s(prettyFunction ? prettyFunction : "");
    if (const size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
    // The parameter list is the parenthesis group that closes the name.
    size_t close = s.find_last_of(')');
    if (close == std::string_view::npos) return std::string(s);
    int depth = 0;
    size_t open = close;
    for (size_t i = close + 1; i-- > 0;) {
        if (s[i] == ')') ++depth;
        if (s[i] == '(' && --depth == 0) { open = i; break; }
    }
    std::string_view head = s.substr(0, open);
    // Walk back over the name to the space before it, outside template brackets.
    int angle = 0;
    size_t start = 0;
    for (size_t i = head.size(); i-- > 0;) {
        const char c = head[i];
        if (c == '>') ++angle;
        else if (c == '<') --angle;
        else if ((c == ' ' || c == '*' || c == '&') && angle == 0) { start = i + 1; break; }
    }
    std::string_view name = head.substr(start);
    constexpr std::string_view kNamespace = "imgmerge::";
    while (name.substr(0, kNamespace.size()) == kNamespace) name.remove_prefix(kNamespace.size());
    if (name.substr(0, 6) == "plat::") name.remove_prefix(6);
    return std::string(name);
}

namespace {
template <class... Args>
void TraceStd(const char* file, const char* func, int line, const char16_t* format, Args... args) {
    TraceAt(file, func, line, format, args...);
}
}  // namespace

void TraceRet(const char* file, const char* func, int line, Result r) {
    TraceStd(file, func, line, u"%S %S %d nRet=0x%08X\n", r);
}
void TraceTempRet(const char* file, const char* func, int line, Result r) {
    TraceStd(file, func, line, u"%S %S %d nTempRet=0x%08X\n", r);
}
void TraceEnd(const char* file, const char* func, int line, Result r) {
    TraceStd(file, func, line, u"%S %S %d nRet=0x%08X End\n", r);
}
void TraceEntry(const char* file, const char* func, int line) {
    TraceStd(file, func, line, u"%S %S %d\n");
}
void TraceFileError(const char* file, const char* func, int line, const char16_t* fileName,
                    uint32_t lastError, Result r) {
    TraceStd(file, func, line, u"%S %S %d FileName:%s LastError=0x%08X nRet=0x%08X\n",
             fileName ? fileName : u"", lastError, r);
}
void TraceRenameError(const char* file, const char* func, int line, Result r, const char16_t* oldName,
                      const char16_t* newName, uint32_t lastError) {
    TraceStd(file, func, line, u"%S %S %d nRet=0x%08X OldFileName:%s NewFileName:%s LastError=0x%08X\n", r,
             oldName ? oldName : u"", newName ? newName : u"", lastError);
}

}  // namespace imgmerge
