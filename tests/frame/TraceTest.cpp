// Tracing: the names a trace carries and the exact lines the helpers write.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "frame/ComponentLoader.h"
#include "frame/Trace.h"
#include "tests/frame/CaptureLog.h"

namespace imgmerge {
namespace {

using test::CapturedTrace;
using test::Num;
using test::ScopedCapture;

// Checks tracing from the inside out. First come the two functions that turn a compiler's
// signature and a source path into the short names a trace begins with. Then the macros run
// against a capturing logger, which shows the format, the arguments and the result handed on.
// Last, the same macros write through the real logging library and the text of its file is
// matched. Expected line numbers come from __LINE__ taken right beside the traced call, so the two
// must stay on adjacent lines.
TEST(QualifiedFunctionName, NamesTheFunctionWithItsClass) {
    struct Case {
        const char* pretty;
        const char* expected;
    };
    // The signatures are written out by hand, so the gcc and the clang spellings are both checked
    // whichever compiler builds the test. Note that plat is dropped like the library's own
    // namespace, while track is kept.
    const Case cases[] = {
        {"imgmerge::Result imgmerge::CVoImgMerger::Init(const char16_t*, const char16_t*, uint32_t, uint32_t, uint32_t)",
         "CVoImgMerger::Init"},
        {"virtual imgmerge::Result imgmerge::CVoImgMerger::Merge()", "CVoImgMerger::Merge"},
        {"static void imgmerge::CTrackLogFunc::CloseLogFile(bool)", "CTrackLogFunc::CloseLogFile"},
        {"imgmerge::CVoImgMerger::CVoImgMerger()", "CVoImgMerger::CVoImgMerger"},
        {"virtual imgmerge::CVoImgMerger::~CVoImgMerger()", "CVoImgMerger::~CVoImgMerger"},
        {"const char* imgmerge::Name()", "Name"},
        {"std::vector<int> imgmerge::CList::Items() const", "CList::Items"},
        {"std::map<int, std::pair<int, int> > imgmerge::CList::Map()", "CList::Map"},
        {"void (* imgmerge::Handler())(int)", "Handler"},
        // templates, as gcc and clang spell them
        {"imgmerge::Result imgmerge::CVoCreator<I, C>::Make() [with I = imgmerge::ILog; C = imgmerge::CScribeLog]",
         "CVoCreator<I, C>::Make"},
        {"imgmerge::Result imgmerge::CVoCreator<imgmerge::ILog, imgmerge::CScribeLog>::Make() [I = imgmerge::ILog, C = "
         "imgmerge::CScribeLog]",
         "CVoCreator<imgmerge::ILog, imgmerge::CScribeLog>::Make"},
        {"T imgmerge::Largest(T, T) [with T = unsigned int]", "Largest"},
        // operators, whose brackets are part of the name
        {"bool imgmerge::CDataIndexKey::operator<(const imgmerge::CDataIndexKey&) const", "CDataIndexKey::operator<"},
        {"bool imgmerge::CKey::operator>(const imgmerge::CKey&) const", "CKey::operator>"},
        {"bool imgmerge::CKey::operator<=(const imgmerge::CKey&) const", "CKey::operator<="},
        {"imgmerge::CStream& imgmerge::CStream::operator<<(int)", "CStream::operator<<"},
        {"imgmerge::CKey& imgmerge::CKey::operator=(const imgmerge::CKey&)", "CKey::operator="},
        {"int imgmerge::CFunctor::operator()(int) const", "CFunctor::operator()"},
        {"char& imgmerge::CBuffer::operator[](size_t)", "CBuffer::operator[]"},
        {"imgmerge::CItem* imgmerge::CPtr::operator->() const", "CPtr::operator->"},
        {"imgmerge::CBuffer::operator bool() const", "CBuffer::operator bool"},
        {"static void* imgmerge::CPool::operator new(std::size_t)", "CPool::operator new"},
        {"std::vector<int> imgmerge::CTable::operator std::vector<int>() const", "CTable::operator std::vector<int>"},
        // namespaces: the library's own and anonymous ones are dropped, others kept
        {"imgmerge::Result imgmerge::track::CJournal::Write()", "track::CJournal::Write"},
        {"bool imgmerge::plat::MoveFile(const char16_t*, const char16_t*)", "MoveFile"},
        {"void imgmerge::{anonymous}::Helper(int)", "Helper"},
        {"void imgmerge::(anonymous namespace)::Helper(int)", "Helper"},
        {"void imgmerge::{anonymous}::CProbe::Run()", "CProbe::Run"},
        {"void Outside::Func()", "Outside::Func"},
        {"int main()", "main"},
        // lambdas are traced as the function they are written in
        {"imgmerge::CFoo::Run()::<lambda(int)>", "CFoo::Run"},
        {"auto imgmerge::CFoo::Run()::(anonymous class)::operator()(int) const", "CFoo::Run"},
        // not a function signature at all
        {"just_a_name", "just_a_name"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(QualifiedFunctionName(c.pretty), c.expected) << c.pretty;
    EXPECT_EQ(QualifiedFunctionName(nullptr), "");
}

// The compiler's own spellings, whatever they are in this build.
struct CNameProbe {
    // __PRETTY_FUNCTION__ has to stand in the body of each member: moved into a shared helper, it
    // would name the helper instead.
    std::string Member() const { return QualifiedFunctionName(__PRETTY_FUNCTION__); }
    static std::string Static() { return QualifiedFunctionName(__PRETTY_FUNCTION__); }
    template <class T>
    std::string Template(T) const {
        return QualifiedFunctionName(__PRETTY_FUNCTION__);
    }
    // Returns the name rather than a bool, so the expression probe < probe yields the text to
    // compare.
    std::string operator<(const CNameProbe&) const { return QualifiedFunctionName(__PRETTY_FUNCTION__); }
    std::string operator()(int) const { return QualifiedFunctionName(__PRETTY_FUNCTION__); }
    std::string InLambda() const {
        // Inside the lambda the compiler names the lambda's own call operator; the expected result
        // is still the member around it.
        return [] { return QualifiedFunctionName(__PRETTY_FUNCTION__); }();
    }
};

TEST(QualifiedFunctionName, ReadsThisCompilersNames) {
    const CNameProbe probe;
    EXPECT_EQ(probe.Member(), "CNameProbe::Member");
    EXPECT_EQ(CNameProbe::Static(), "CNameProbe::Static");
    // The pair puts angle brackets and a comma into the signature, neither of which may end up in
    // the name.
    EXPECT_EQ(probe.Template(std::pair<int, long>()), "CNameProbe::Template");
    EXPECT_EQ(probe < probe, "CNameProbe::operator<");
    EXPECT_EQ(probe(1), "CNameProbe::operator()");
    EXPECT_EQ(probe.InLambda(), "CNameProbe::InLambda");
}

TEST(SourceUnitName, IsTheFileNameWithoutFolderAndExtension) {
    struct Case {
        const char* file;
        const char* expected;
    };
    // Both kinds of slash end a folder. Only the last dot starts the extension, so archive.tar.gz
    // gives archive.tar; a dot in a folder name does not count, and a leading dot belongs to the
    // name.
    const Case cases[] = {
        {"/work/main/ImgMerge/PnImgMerge/VoImgMerger.cpp", "VoImgMerger"},
        {"ImgMerge/PnImgMerge/MergeRecoveryer.cpp", "MergeRecoveryer"},
        {"VoFile.cpp", "VoFile"},
        {"C:\\src\\PnImgMerge\\VoImgMerger.cpp", "VoImgMerger"},
        {"dir.d/Makefile", "Makefile"},
        {"archive.tar.gz", "archive.tar"},
        {".hidden", ".hidden"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SourceUnitName(c.file), c.expected) << c.file;
    EXPECT_EQ(SourceUnitName(nullptr), "");
    // Holds whether the build passes the compiler a relative or an absolute path.
    EXPECT_EQ(SourceUnitName(__FILE__), "TraceTest");
}

// ---- the helpers' lines ---------------------------------------------------

class TraceMacros : public testing::Test {
protected:
    // Checks one captured standard line: format, then unit, function, line.
    static void ExpectLine(const CapturedTrace& t, const std::u16string& format, const std::string& function, int line,
                           const std::vector<std::string>& rest) {
        EXPECT_EQ(t.level, 1u);
        EXPECT_EQ(t.module, 243u);
        EXPECT_EQ(t.format, format);
        // The count is asserted first because the checks below index into args. A failed ASSERT
        // leaves only this helper; the calling test goes on.
        ASSERT_EQ(t.args.size(), 3 + rest.size());
        EXPECT_EQ(t.args[0], "TraceTest");
        EXPECT_EQ(t.args[1], function);
        EXPECT_EQ(t.args[2], std::to_string(line));
        for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(t.args[3 + i], rest[i]) << "argument " << 3 + i;
    }
    // GoogleTest builds a new fixture for each test, so each has a capture of its own, which the
    // exact trace counts below depend on.
    ScopedCapture m_capture;
};

struct CTraceProbe {
    // Each holds the line of the last traced call in its method, and is 0 until that method has
    // run. A test must therefore call the method before it reads the field.
    int errLine = 0, checkLine = 0, tempLine = 0;

    Result Fail(uint32_t code) {
        // The + 1 points at the statement directly below. Even a comment put between the two would
        // shift the real line and break the tests.
        errLine = __LINE__ + 1;
        return VO_ERR(code);
    }
    // Passes a callee's result up the way every function does.
    Result Pass(Result callee, bool* continued) {
        Result nRet = RC_OK;
        *continued = false;
        // The block gives VO_CHECK something to leave: on a failure the rest is skipped and
        // continued stays false, yet the return below is still reached.
        do {
            checkLine = __LINE__ + 1;
            VO_CHECK(nRet, callee);
            *continued = true;
        } while (false);
        return nRet;
    }
    // Returns nothing, so a failed clean-up step shows up in the trace alone and cannot replace an
    // earlier result.
    void CleanUp(Result step) {
        tempLine = __LINE__ + 1;
        VO_TRACE_TEMP(step);
    }
};

TEST_F(TraceMacros, AFailureDetectedHereCarriesThisLineAndModule) {
    CTraceProbe probe;
    const Result r = probe.Fail(RC_INVALID_ARG);
    // The expected value is built from the recorded line, so moving the probe within the file does
    // not break the test.
    EXPECT_EQ(r, MakeResult(static_cast<uint32_t>(probe.errLine), 0xF3, RC_INVALID_ARG));
    const auto traces = m_capture.Traces();
    ASSERT_EQ(traces.size(), 1u);
    ExpectLine(traces[0], u"%S %S %d nRet=0x%08X\n", "CTraceProbe::Fail", probe.errLine, {Num(r)});
}

TEST_F(TraceMacros, ACalleesFailureIsPassedUpUnchangedWithOneLinePerLevel) {
    CTraceProbe probe;
    const Result deep = probe.Fail(RC_BAD_DATA);
    bool continued = true;
    // Passing the failure up adds a second trace with the line of the check, but the value is
    // still the one made in Fail.
    const Result up = probe.Pass(deep, &continued);
    EXPECT_EQ(up, deep) << "the caller keeps the callee's line and module";
    EXPECT_FALSE(continued);
    const auto traces = m_capture.Traces();
    ASSERT_EQ(traces.size(), 2u);
    ExpectLine(traces[0], u"%S %S %d nRet=0x%08X\n", "CTraceProbe::Fail", probe.errLine, {Num(deep)});
    ExpectLine(traces[1], u"%S %S %d nRet=0x%08X\n", "CTraceProbe::Pass", probe.checkLine, {Num(deep)});
}

TEST_F(TraceMacros, UpperBitsWithoutAnErrorCodeAreASuccess) {
    CTraceProbe probe;
    bool continued = false;
    EXPECT_EQ(probe.Pass(0xFFFF3000u, &continued), 0xFFFF3000u);
    EXPECT_TRUE(continued);
    const Result made = probe.Fail(RC_OK);  // a code of 0 made at a line is still a success
    EXPECT_EQ(made, MakeResult(static_cast<uint32_t>(probe.errLine), 0xF3, RC_OK));
    probe.CleanUp(0x00100000u);
    EXPECT_TRUE(m_capture.Traces().empty());
}

TEST_F(TraceMacros, ACleanUpFailureIsTracedAsSecondary) {
    CTraceProbe probe;
    // Packs to 0x007F2354. Its module is 0xF2, yet the trace is filed under 243 (0xF3): the module
    // of a trace is that of the code writing it, not the one inside the result.
    const Result step = MakeResult(7, 0xF2, RC_REMOVE_DIR_FAILED);
    probe.CleanUp(step);
    const auto traces = m_capture.Traces();
    ASSERT_EQ(traces.size(), 1u);
    ExpectLine(traces[0], u"%S %S %d nTempRet=0x%08X\n", "CTraceProbe::CleanUp", probe.tempLine, {Num(step)});
}

TEST_F(TraceMacros, EveryStandardFormatIsWrittenAsDefined) {
    // From here on, each constant is paired with the call directly below it; keep the pairs
    // together when adding a case.
    const int entryLine = __LINE__ + 1;
    VO_TRACE_ENTRY();
    const int endLine = __LINE__ + 1;
    VO_TRACE_END(0u);
    const int retLine = __LINE__ + 1;
    VO_TRACE_RET(0x00BF3005u);
    const int fileLine = __LINE__ + 1;
    VO_TRACE_FILE(u"/set/a.kzi", 5u, 0x010F310Du);
    const int renameLine = __LINE__ + 1;
    VO_TRACE_RENAME(0x020F3971u, u"/set/a.kzi", u"/set/a.kzi.T", 32u);
    // Null names must be accepted and arrive as empty strings.
    const int nullNamesLine = __LINE__ + 1;
    VO_TRACE_RENAME(0x020F3105u, nullptr, nullptr, 2u);
    const int anyLine = __LINE__ + 1;
    TraceAt(VO_HERE, u"%S %S %d Name:%s Type:%d Begin:%d End:%d\n", u"/set/a.kzi", 1, 2, 4);

    const auto traces = m_capture.Traces();
    ASSERT_EQ(traces.size(), 7u);
    // TEST_F makes a class from the fixture and test names, so renaming this test means changing
    // this string as well.
    const std::string fn = "TraceMacros_EveryStandardFormatIsWrittenAsDefined_Test::TestBody";
    ExpectLine(traces[0], u"%S %S %d\n", fn, entryLine, {});
    ExpectLine(traces[1], u"%S %S %d nRet=0x%08X End\n", fn, endLine, {"0"});
    ExpectLine(traces[2], u"%S %S %d nRet=0x%08X\n", fn, retLine, {Num(0x00BF3005u)});
    ExpectLine(traces[3], u"%S %S %d FileName:%s LastError=0x%08X nRet=0x%08X\n", fn, fileLine,
               {"/set/a.kzi", "5", Num(0x010F310Du)});
    // The capture keeps arguments as values, not as formatted text: 32 stays "32" although the
    // format would print it as 0x00000020. The result comes first here, whereas the file trace
    // above puts it last.
    ExpectLine(traces[4], u"%S %S %d nRet=0x%08X OldFileName:%s NewFileName:%s LastError=0x%08X\n", fn, renameLine,
               {Num(0x020F3971u), "/set/a.kzi", "/set/a.kzi.T", "32"});
    ExpectLine(traces[5], u"%S %S %d nRet=0x%08X OldFileName:%s NewFileName:%s LastError=0x%08X\n", fn, nullNamesLine,
               {Num(0x020F3105u), "", "", "2"});
    ExpectLine(traces[6], u"%S %S %d Name:%s Type:%d Begin:%d End:%d\n", fn, anyLine, {"/set/a.kzi", "1", "2", "4"});
}

TEST_F(TraceMacros, TraceFormatPassesModuleAndArgumentsAsGiven) {
    // Unlike the macros, this adds no unit, function or line, so the three arguments given are all
    // that arrive.
    TraceFormat(MODULE_INIFILE, u"Boot:%S %d failed:%08X\n", "IniFile", 12, 2u);
    const auto traces = m_capture.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].module, 85u);
    EXPECT_EQ(traces[0].format, u"Boot:%S %d failed:%08X\n");
    EXPECT_EQ(traces[0].args, (std::vector<std::string>{"IniFile", "12", "2"}));
}

// The real logging component behind the helpers: the file holds the lines.
TEST(TraceThroughScribe, TheLinesReachTheLogFileExactly) {
    namespace fs = std::filesystem;
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/frame-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern, log = dir / "trace.log";
    // Set before the library is loaded, so the path is in place whenever the logger comes to read
    // it.
    setenv("IMGMERGE_LOG", log.c_str(), 1);

    void* scribe = dlopen((std::string(IMGMERGE_BUILD_DIR) + "/lib/libScribe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(scribe, nullptr) << dlerror();
    auto fn = reinterpret_cast<VOCreateObjectFn>(dlsym(scribe, "VOCreateObject"));
    ASSERT_NE(fn, nullptr);
    // The loader's own factory step, with its downcast to CVoBaseCreator<ILog>
    // across the two shared objects.
    auto* logger = static_cast<ILog*>(CreateFromExport(fn, "Scribe", kTypeIdLog, &IsCreatorOf<ILog>));
    ASSERT_NE(logger, nullptr) << "the factory of libScribe.so was not recognised";
    // From here the macros write to the real logger; the one they used before is kept so that it
    // can be put back.
    ILog* previous = SetLoggerForTesting(logger);

    CTraceProbe probe;
    const Result r = probe.Fail(RC_NOT_READY);
    // Packs to 0x003F2354, the value spelled out in the expected text below. The line after this
    // one counts back by one, so the two must stay adjacent.
    VO_TRACE_TEMP(MakeResult(3, 0xF2, RC_REMOVE_DIR_FAILED));
    const int tempLine = __LINE__ - 1;

    // Put back before the release, or tracing would still point at a logger that has been given
    // up.
    SetLoggerForTesting(previous);
    logger->Release();
    unsetenv("IMGMERGE_LOG");

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The contents are already in text, so the folder can go before the match and does not stay
    // behind if that fails.
    fs::remove_all(dir);
    // Matches the start of each line: date, time with milliseconds, and a number in square
    // brackets.
    const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] )";
    // The formatted lines become part of a regular expression without escaping, which works
    // because they hold no special characters. A text with brackets, dots or the like would need
    // it.
    char expected[200];
    std::snprintf(expected, sizeof expected, "TraceTest CTraceProbe::Fail %d nRet=0x%08X\n", probe.errLine, r);
    char temp[200];
    std::snprintf(temp, sizeof temp,
                  "TraceTest TraceThroughScribe_TheLinesReachTheLogFileExactly_Test::TestBody %d nTempRet=0x003F2354\n",
                  tempLine);
    // regex_match has to cover the whole text, so an extra, missing or reordered line fails as
    // well as a wrong one.
    EXPECT_TRUE(std::regex_match(text.str(), std::regex(prefix + expected + prefix + temp))) << text.str();
}

}  // namespace
}  // namespace imgmerge
