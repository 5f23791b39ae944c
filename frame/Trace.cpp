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
    try {
        // Two threads tracing at once must not create two loggers.
        std::lock_guard<std::mutex> lock(g_loggerMutex);
        if (ILog* log = g_logger.load(std::memory_order_relaxed)) return log;
        ILog* log = CreateComponent<ILog>("Scribe", kTypeIdLog);
        if (log) g_logger.store(log, std::memory_order_release);  // kept for the process's life
        return log;
    } catch (...) {
        return nullptr;  // no memory for the loader: this trace is skipped, the next one tries again
    }
}

ILog* SetLoggerForTesting(ILog* log) {
    std::lock_guard<std::mutex> lock(g_loggerMutex);
    return g_logger.exchange(log, std::memory_order_acq_rel);
}

std::string SourceUnitName(const char* file) {
    std::string_view name(file ? file : "");
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (const size_t dot = name.find_last_of('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

namespace {

bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Drops the template argument list that compilers append: " [with T = int]"
// (gcc) or " [T = int]" (clang).
std::string_view WithoutTemplateClause(std::string_view s) {
    if (s.empty() || s.back() != ']') return s;
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] == ']') ++depth;
        else if (s[i] == '[' && --depth == 0) {
            if (i > 0 && s[i - 1] == ' ') return s.substr(0, i - 1);
            return s;  // an operator[] or the like: not a clause
        }
    }
    return s;
}

// Length of the operator's symbol or type name starting at `i` (just after
// the keyword "operator"), so that its brackets are not taken for the
// parameter list or a template argument list.
size_t OperatorNameLength(std::string_view s, size_t i) {
    size_t j = i;
    while (j < s.size() && s[j] == ' ') ++j;
    if (s.substr(j, 2) == "()" || s.substr(j, 2) == "[]") return j + 2 - i;
    if (j < s.size() && IsIdentifierChar(s[j])) {
        // new, delete[], or a conversion to a type: up to the parameter list.
        int angle = 0;
        while (j < s.size() && !(s[j] == '(' && angle == 0)) {
            if (s[j] == '<') ++angle;
            else if (s[j] == '>') --angle;
            ++j;
        }
        while (j > i && s[j - 1] == ' ') --j;
        return j - i;
    }
    constexpr std::string_view kSymbols = "<>=!+-*/%^&|~,";
    while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) ++j;
    return j - i;
}

void RemoveAll(std::string* s, std::string_view what) {
    for (size_t at = s->find(what); at != std::string::npos; at = s->find(what, at)) s->erase(at, what.size());
}

}  // namespace

std::string QualifiedFunctionName(const char* prettyFunction) {
    const std::string_view s = WithoutTemplateClause(prettyFunction ? prettyFunction : "");
    constexpr std::string_view kOperator = "operator";
    constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
    // The name runs from the last space (or pointer mark) outside brackets up
    // to the parenthesis that opens the parameter list.
    size_t nameStart = 0, nameEnd = s.size();
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (s.substr(i, kClangAnonymous.size()) == kClangAnonymous) {
            i += kClangAnonymous.size() - 1;
            continue;
        }
        if (s.substr(i, kOperator.size()) == kOperator && (i == 0 || !IsIdentifierChar(s[i - 1])) &&
            (i + kOperator.size() == s.size() || !IsIdentifierChar(s[i + kOperator.size()]))) {
            i += kOperator.size() + OperatorNameLength(s, i + kOperator.size()) - 1;
            continue;
        }
        if (depth == 0 && c == '(' && i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&')) {
            // "void (* F())(int)": a function returning a function pointer.
            nameStart = i + 2;
            ++i;
            continue;
        }
        if (c == '<' || c == '[' || c == '{') ++depth;
        else if (c == '>' || c == ']' || c == '}') --depth;
        else if (depth == 0 && c == '(') {
            nameEnd = i;
            break;
        } else if (depth == 0 && (c == ' ' || c == '*' || c == '&')) nameStart = i + 1;
    }
    std::string name(s.substr(nameStart, nameEnd - nameStart));
    // The library's own namespaces and anonymous ones say nothing in a trace.
    RemoveAll(&name, "{anonymous}::");
    RemoveAll(&name, "(anonymous namespace)::");
    constexpr std::string_view kNamespace = "imgmerge::";
    if (std::string_view(name).substr(0, kNamespace.size()) == kNamespace) name.erase(0, kNamespace.size());
    constexpr std::string_view kPlatform = "plat::";
    if (std::string_view(name).substr(0, kPlatform.size()) == kPlatform) name.erase(0, kPlatform.size());
    return name;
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
void TraceEntry(const char* file, const char* func, int line) { TraceStd(file, func, line, u"%S %S %d\n"); }
void TraceFileError(const char* file, const char* func, int line, const char16_t* fileName, uint32_t lastError,
                    Result r) {
    TraceStd(file, func, line, u"%S %S %d FileName:%s LastError=0x%08X nRet=0x%08X\n", fileName ? fileName : u"",
             lastError, r);
}
void TraceRenameError(const char* file, const char* func, int line, Result r, const char16_t* oldName,
                      const char16_t* newName, uint32_t lastError) {
    TraceStd(file, func, line, u"%S %S %d nRet=0x%08X OldFileName:%s NewFileName:%s LastError=0x%08X\n", r,
             oldName ? oldName : u"", newName ? newName : u"", lastError);
}

}  // namespace imgmerge
