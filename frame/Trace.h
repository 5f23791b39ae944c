// Failure tracing and the single-exit helpers built on it.
//
// Every function works in one block, tests each step's result on its low
// twelve bits, traces a failure with its source unit, qualified function name
// and line, and passes it up unchanged:
//
//     Result nRet = RC_OK;
//     do {
//         if (!path) { nRet = VO_ERR(RC_INVALID_ARG); break; }
//         VO_CHECK(nRet, OpenIndex(path));      // traces "nRet" and breaks on failure
//     } while (false);
//     if (Failed(nRet)) VO_TRACE_TEMP(Undo());  // secondary failures: "nTempRet"
//     return nRet;
//
// A unit may name itself differently from its file by defining VO_SOURCE_UNIT
// before including this header; VO_MODULE selects the module number of the
// codes it makes (default: the library's own module).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "imgmerge/ResultCodes.h"
#include "imgmerge/sibling/ILog.h"

namespace imgmerge {

// The process's logger, created on first use; nullptr when Scribe is missing.
ILog* GetLogger();
// Puts `log` in place of the process's logger (a test's capture; nullptr lets
// the next trace create Scribe's again) and returns the one it replaces, which
// stays the caller's.  Not to be used while other threads trace.
ILog* SetLoggerForTesting(ILog* log);

// "VoImgMerger" from ".../VoImgMerger.cpp".
std::string SourceUnitName(const char* file);
// "CVoImgMerger::Init" from the compiler's pretty function name.
std::string QualifiedFunctionName(const char* prettyFunction);

// Only plain values and pointers travel through the logger's variadic call.
template <class... Args>
constexpr bool kTraceableArgs = (std::is_scalar_v<Args> && ...);

// Passes a trace to the logger, if there is one.  Never fails.
template <class... Args>
void TraceFormat(uint32_t module, const char16_t* format, Args... args) {
    static_assert(kTraceableArgs<Args...>, "trace arguments are integers and pointers");
    if (ILog* log = GetLogger()) log->Trace(1, module, format, args...);
}

// The standard lines, each with source unit, function and line first.
void TraceRet(const char* file, const char* func, int line, Result r);      // nRet=0x%08X
void TraceTempRet(const char* file, const char* func, int line, Result r);  // nTempRet=0x%08X
void TraceEnd(const char* file, const char* func, int line, Result r);      // nRet=0x%08X End
void TraceEntry(const char* file, const char* func, int line);              // %S %S %d
void TraceFileError(const char* file, const char* func, int line, const char16_t* fileName, uint32_t lastError,
                    Result r);  // FileName:%s ...
void TraceRenameError(const char* file, const char* func, int line, Result r, const char16_t* oldName,
                      const char16_t* newName, uint32_t lastError);

// Writes a trace of any format with the standard three leading values.
template <class... Args>
void TraceAt(const char* file, const char* func, int line, const char16_t* format, Args... args) {
    static_assert(kTraceableArgs<Args...>, "trace arguments are integers and pointers");
    if (ILog* log = GetLogger()) {
        try {
            const std::string unit = SourceUnitName(file);
            const std::string name = QualifiedFunctionName(func);
            log->Trace(1, MODULE_MERGE, format, unit.c_str(), name.c_str(), line, args...);
        } catch (...) {
            // Out of memory for the names: the trace is lost, the operation goes on.
        }
    }
}

inline Result TraceIfFailed(const char* file, const char* func, int line, Result r) {
    if (Failed(r)) TraceRet(file, func, line, r);
    return r;
}

}  // namespace imgmerge

#ifndef VO_SOURCE_UNIT
#define VO_SOURCE_UNIT __FILE__
#endif
#ifndef VO_MODULE
#define VO_MODULE ::imgmerge::MODULE_MERGE
#endif

#define VO_HERE VO_SOURCE_UNIT, __PRETTY_FUNCTION__, __LINE__

// A code of this unit's module, detected at this line.
#define VO_MAKE(code) ::imgmerge::MakeResult(__LINE__, (VO_MODULE), (code))
// Makes a code at this line and traces it; yields the code.
#define VO_ERR(code) ::imgmerge::TraceIfFailed(VO_HERE, VO_MAKE(code))
// Evaluates a step, traces it if it failed; yields its result unchanged.
#define VO_TRACED(expr) ::imgmerge::TraceIfFailed(VO_HERE, (expr))
// Inside a single-exit block: store the step's result, trace and leave on failure.
#define VO_CHECK(var, expr)                   \
    if (::imgmerge::Failed((var) = (expr))) { \
        ::imgmerge::TraceRet(VO_HERE, (var)); \
        break;                                \
    }
// Inside a single-exit block: fail with a code made here.
#define VO_FAIL(var, code)    \
    {                         \
        (var) = VO_ERR(code); \
        break;                \
    }
#define VO_TRACE_RET(r) ::imgmerge::TraceRet(VO_HERE, (r))
#define VO_TRACE_END(r) ::imgmerge::TraceEnd(VO_HERE, (r))
#define VO_TRACE_ENTRY() ::imgmerge::TraceEntry(VO_HERE)
// Runs a clean-up step after a first failure; its own failure is only traced.
#define VO_TRACE_TEMP(expr)                                                                \
    do {                                                                                   \
        const ::imgmerge::Result voTempRet_ = (expr);                                      \
        if (::imgmerge::Failed(voTempRet_)) ::imgmerge::TraceTempRet(VO_HERE, voTempRet_); \
    } while (false)
#define VO_TRACE_FILE(name, lastError, r) ::imgmerge::TraceFileError(VO_HERE, (name), (lastError), (r))
#define VO_TRACE_RENAME(r, oldName, newName, lastError) \
    ::imgmerge::TraceRenameError(VO_HERE, (r), (oldName), (newName), (lastError))
