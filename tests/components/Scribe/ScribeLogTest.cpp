// The logging component: line format, conversions, file choice, rotation,
// threads, and the library's exports as the loader sees them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/Scribe/LogFile.h"
#include "components/Scribe/ScribeLog.h"
#include "components/Scribe/TraceFormatter.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/VoCommon.h"

namespace imgmerge {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one test and puts it back.
class ScopedEnv {
public:
    // getenv hands back a pointer into the environment that setenv or unsetenv may make stale, so
    // the old value is copied into m_old before the change. A nullopt value removes the variable,
    // while an empty string sets it to an empty text; the path rules tested below tell these two
    // apart.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) setenv(m_name.c_str(), m_old->c_str(), 1);
        else unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    // Stays nullopt when the variable was not set before, so the destructor removes it again
    // instead of leaving it set but empty.
    std::optional<std::string> m_old;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up in the tests as
// zero lines and not as an error here.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// getline drops the line breaks, and a break at the very end adds no empty element: "a\nb\n" gives
// two lines, "a\n\nb" gives three with an empty one in the middle.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// "2024-05-01 12:34:56.789 [4242] text": the text, or nullopt when the line
// does not have the prefix.
std::optional<std::string> LineText(const std::string& line, long* thread = nullptr) {
    // Static, so the pattern is compiled once for all lines. Group 8 is the thread number and
    // group 9 the text, which may be empty, but the space after the bracket must be there.
    static const std::regex kLine(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) \[(\d+)\] (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) return std::nullopt;
    // Written only when the line matches; otherwise the caller's variable keeps its value.
    if (thread) *thread = std::stol(m[8]);
    return m[9].str();
}

// Gives each test a fresh folder, so files, rotated files and links of one test cannot show up in
// another.
class ScribeLogTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // and m_dir can be taken from it only after the call.
        char pattern[] = "/tmp/scribe-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_logPath = m_dir / "trace.log";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The tests pass a small rotateSize to reach a rotation with a few lines. Several of them read
    // the file while the logger still lives, so they rely on a line being in the file once Trace
    // has returned.
    ComPtr<ILog> NewLog(const fs::path& path, uint64_t rotateSize = CLogFile::kRotateSize) {
        return ComPtr<ILog>(new CScribeLog(path.string(), rotateSize));
    }
    // The texts of every line written so far, prefixes checked and removed.
    std::vector<std::string> Texts(const fs::path& path) {
        std::vector<std::string> texts;
        for (const std::string& line : SplitLines(ReadFile(path))) {
            // A line without the prefix is reported and left out, so the result can be shorter
            // than the file. Messages with a line break inside therefore cannot be checked this
            // way, as their second line has no prefix.
            const auto text = LineText(line);
            EXPECT_TRUE(text) << "line without time and thread: " << line;
            if (text) texts.push_back(*text);
        }
        return texts;
    }

    fs::path m_dir;
    fs::path m_logPath;
};

// One row of the conversion table. The call is kept as a function because the arguments differ in
// number and type from row to row and go through a variable argument list.
struct FormatCase {
    const char* name;
    std::function<Result(ILog*)> trace;
    std::string expected;
};

TEST_F(ScribeLogTest, ConversionsAreWrittenAsTheFormatSays) {
    // A string literal may not name a surrogate on its own, so the text is spelled as numbers with
    // its own closing zero. The expected bytes EF BF BD are U+FFFD, the replacement character, in
    // UTF-8.
    const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
    // Some expected texts are split before an "e" or "b" because a hex escape would swallow these
    // letters as further digits. The smallest int is written as -2147483647 - 1, as 2147483648
    // does not fit an int. In the row with %q and %5.2f the only argument, 7, must reach %d, which
    // shows that the two unknown conversions consumed nothing. In the row with l and ll, 1ULL <<
    // 40 is 1099511627776, which a 32-bit read would lose.
    const std::vector<FormatCase> cases = {
        {"failure line",
         [](ILog* l) {
             return l->Trace(1, 243, u"%S %S %d nRet=0x%08X\n", "VoImgMerger", "CVoImgMerger::Init", 42, 0x02AF3009u);
         },
         "VoImgMerger CVoImgMerger::Init 42 nRet=0x02AF3009"},
        {"hex, width, flags",
         [](ILog* l) {
             // 0x1f fills eight places with zeros for %08X and with six spaces for %8X. %-4d puts
             // the padding after the 7, and %04d counts the sign in the width, so -42 becomes
             // -042. The last value is the largest 32-bit unsigned number and must not come out as
             // -1.
             return l->Trace(1, 243, u"%x %X %08X %8X|%-4d|%04d|%u", 0xabcu, 0xabcu, 0x1fu, 0x1fu, 7, -42, 4294967295u);
         },
         "abc ABC 0000001F       1F|7   |-042|4294967295"},
        {"negative and zero", [](ILog* l) { return l->Trace(1, 243, u"%d %d %i %x", -2147483647 - 1, 0, 5, 0u); },
         "-2147483648 0 5 0"},
        {"wide text as UTF-8", [](ILog* l) { return l->Trace(1, 243, u"Name:%s", u"Gr\u00f6\u00dfe \U0001F600.kzi"); },
         "Name:Gr\xC3\xB6\xC3\x9F"
         "e \xF0\x9F\x98\x80.kzi"},
        {"non-ASCII text in the format", [](ILog* l) { return l->Trace(1, 243, u"\u00e4%S\u00fc", "-"); },
         "\xC3\xA4-\xC3\xBC"},
        {"lone surrogate", [&](ILog* l) { return l->Trace(1, 243, u"%s", loneSurrogate); },
         "a\xEF\xBF\xBD"
         "b"},
        {"null strings",
         [](ILog* l) {
             // The casts give each null the pointer type its conversion reads: %S takes narrow
             // text, %s takes char16_t text.
             return l->Trace(1, 243, u"%S|%s", static_cast<const char*>(nullptr),
                             static_cast<const char16_t*>(nullptr));
         },
         "(null)|(null)"},
        {"percent and unknown conversions take no argument",
         [](ILog* l) { return l->Trace(1, 243, u"100%% %q %5.2f %d", 7); }, "100% %q %5.2f 7"},
        {"loader failure line",
         [](ILog* l) { return l->Trace(1, 243, u"Failed to Load lib (Err=0x%x) %S", 0x1A4F3002u, "Steward"); },
         "Failed to Load lib (Err=0x1a4f3002) Steward"},
        {"64-bit values with l and ll",
         [](ILog* l) { return l->Trace(1, 243, u"%lld %llu %lx %ld", -1LL, 1ULL << 40, 0xFFFFFFFFFFul, 3L); },
         "-1 1099511627776 ffffffffff 3"},
        {"explicit widths of strings",
         [](ILog* l) { return l->Trace(1, 243, u"[%5S][%-3s][%ls][%hs]", "ab", u"x", u"w", "n"); },
         "[   ab][x  ][w][n]"},
    };
    {
        // One logger serves all rows, and each row makes exactly one line, so line i of the file
        // belongs to row i.
        ComPtr<ILog> log = NewLog(m_logPath);
        for (const FormatCase& c : cases) EXPECT_EQ(c.trace(log.Get()), 0u) << c.name;
    }
    const std::vector<std::string> texts = Texts(m_logPath);
    // Fatal on purpose: with fewer lines than rows the loop below would read past the end of
    // texts.
    ASSERT_EQ(texts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(texts[i], cases[i].expected) << cases[i].name;
}

TEST_F(ScribeLogTest, HostileFormatsAreWrittenWithoutHarm) {
    {
        ComPtr<ILog> log = NewLog(m_logPath);
        EXPECT_EQ(log->Trace(1, 243, nullptr), 0u);
        // This format and the next two end in the middle of a conversion. The formatter has to
        // stop at the closing zero and write the unfinished part as it stands.
        EXPECT_EQ(log->Trace(1, 243, u"end %"), 0u);
        EXPECT_EQ(log->Trace(1, 243, u"end %08"), 0u);
        EXPECT_EQ(log->Trace(1, 243, u"end %ll"), 0u);
        // The padded number takes kMaxWidth characters in all: kMaxWidth - 1 spaces and the digit
        // 5. The bar after it shows that the rest of the format is still handled.
        EXPECT_EQ(log->Trace(1, 243, u"%999999999d|", 5), 0u);
        // An empty format still makes a line with only the prefix, which is why six texts are
        // expected from six calls.
        EXPECT_EQ(log->Trace(1, 243, u""), 0u);
    }
    const std::vector<std::string> texts = Texts(m_logPath);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "(null)");
    EXPECT_EQ(texts[1], "end %");
    EXPECT_EQ(texts[2], "end %08");
    EXPECT_EQ(texts[3], "end %ll");
    // The width is cut to the formatter's limit rather than filling memory.
    EXPECT_EQ(texts[4], std::string(CTraceFormatter::kMaxWidth - 1, ' ') + "5|");
    EXPECT_EQ(texts[5], "");
}

TEST_F(ScribeLogTest, EachTraceIsOneLineWithItsOwnNewline) {
    {
        // Three calls make four lines. The first brings its own line break and gets no second one,
        // the second has a break added, and the third is cut in two by its inner break. Only the
        // start of a call gets the prefix, so the last line is compared raw.
        ComPtr<ILog> log = NewLog(m_logPath);
        log->Trace(1, 243, u"ends with newline\n");
        log->Trace(1, 243, u"ends without");
        log->Trace(1, 243, u"two\nparts\n");
    }
    const std::string text = ReadFile(m_logPath);
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(LineText(lines[0]), "ends with newline");
    EXPECT_EQ(LineText(lines[1]), "ends without");
    EXPECT_EQ(LineText(lines[2]), "two");
    EXPECT_EQ(lines[3], "parts");  // inner line breaks stay as the caller wrote them
    // Together with the next check this shows one line break per call: the file ends with one, and
    // no two follow each other.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST_F(ScribeLogTest, TheLineCarriesLocalTimeAndTheThread) {
    // The clock is read on both sides of the call, so the stamp has to fall between the two
    // readings.
    const time_t before = time(nullptr);
    {
        ComPtr<ILog> log = NewLog(m_logPath);
        log->Trace(1, 243, u"x");
    }
    const time_t after = time(nullptr);
    const std::vector<std::string> lines = SplitLines(ReadFile(m_logPath));
    ASSERT_EQ(lines.size(), 1u);
    long thread = 0;
    ASSERT_TRUE(LineText(lines[0], &thread));
    // The number in brackets is the kernel's thread id as gettid gives it, not the pthread handle.
    EXPECT_EQ(thread, static_cast<long>(gettid()));
    // The stamp is this machine's local time of the call (to the second).
    tm stamp{};
    // strptime stops after the seconds and returns a pointer to the rest of the line; only a
    // mismatch gives null.
    ASSERT_NE(strptime(lines[0].c_str(), "%Y-%m-%d %H:%M:%S", &stamp), nullptr);
    // Lets mktime find out whether summer time applies. With the 0 left by the initialiser, a
    // stamp taken in summer would come out an hour off.
    stamp.tm_isdst = -1;
    const time_t written = mktime(&stamp);
    EXPECT_GE(written, before - 1);
    EXPECT_LE(written, after + 1);
}

TEST_F(ScribeLogTest, LevelsBelowTheSetOneAreSkipped) {
    {
        ComPtr<ILog> log = NewLog(m_logPath);
        // Written before any SetLevel, so level 1 passes by default. After SetLevel(2) a level 1
        // call is dropped but still returns 0, and level 2 itself passes: the bound is inclusive.
        log->Trace(1, 243, u"level one");
        EXPECT_EQ(log->SetLevel(2), 0u);
        EXPECT_EQ(log->Trace(1, 243, u"skipped"), 0u);
        log->Trace(2, 243, u"level two");
        EXPECT_EQ(log->Flush(), 0u);
    }
    EXPECT_EQ(Texts(m_logPath), (std::vector<std::string>{"level one", "level two"}));
}

TEST_F(ScribeLogTest, EmptyNameWritesNothingAndDashWritesToStandardError) {
    {
        ComPtr<ILog> silent = NewLog("");
        EXPECT_EQ(silent->Trace(1, 243, u"%S", "nowhere"), 0u);
        EXPECT_EQ(silent->Flush(), 0u);
    }
    EXPECT_TRUE(fs::is_empty(m_dir));

    // The capture starts before the logger exists and ends after its release, so nothing it writes
    // can miss the capture.
    testing::internal::CaptureStderr();
    {
        ComPtr<ILog> err = NewLog("-");
        err->Trace(1, 243, u"to stderr %d", 5);
    }
    const std::string captured = testing::internal::GetCapturedStderr();
    // With nothing captured, at(0) throws and the test fails cleanly instead of reading past an
    // empty vector.
    EXPECT_EQ(LineText(SplitLines(captured).at(0)), "to stderr 5");
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(ScribeLogTest, TheEnvironmentNamesTheFile) {
    struct Case {
        std::optional<std::string> log, xdg, home;
        std::string expected;
    };
    // The rows fix the order of choice. IMGMERGE_LOG wins whenever it is set, even when empty.
    // Next comes XDG_STATE_HOME, but only as an absolute path: an empty or relative one is passed
    // over. Then HOME with .local/state below it. With none of them the path is empty, which the
    // test above shows to mean no output.
    const std::vector<Case> cases = {
        {"/var/tmp/x.log", "/state", "/home/u", "/var/tmp/x.log"},
        {"", "/state", "/home/u", ""},  // set but empty: no log at all
        {"-", std::nullopt, "/home/u", "-"},
        {std::nullopt, "/state", "/home/u", "/state/imgmerge/trace.log"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/imgmerge/trace.log"},
        {std::nullopt, "relative/state", "/home/u", "/home/u/.local/state/imgmerge/trace.log"},
        {std::nullopt, "", "/home/u", "/home/u/.local/state/imgmerge/trace.log"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // All three variables are set in every round, so nothing from the machine's own
        // environment leaks into a row. The guards end with the round and put the old values back
        // before the next.
        ScopedEnv log("IMGMERGE_LOG", c.log), xdg("XDG_STATE_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(CLogFile::PathFromEnvironment(), c.expected)
            << c.log.value_or("<unset>") << " " << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

TEST_F(ScribeLogTest, TheDefaultFileAndItsFoldersAreCreated) {
    // Has to come before the logger is made, which gets no path here. The state folder does not
    // exist yet, so both it and imgmerge must be created on the way to the file.
    ScopedEnv log("IMGMERGE_LOG", std::nullopt), xdg("XDG_STATE_HOME", (m_dir / "state").string());
    {
        ComPtr<ILog> scribe(new CScribeLog());
        scribe->Trace(1, 243, u"default place");
    }
    const fs::path expected = m_dir / "state" / "imgmerge" / "trace.log";
    ASSERT_TRUE(fs::exists(expected));
    EXPECT_EQ(Texts(expected), std::vector<std::string>{"default place"});
    // The state folders are the user's own.
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "state" / "imgmerge").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must be exactly read,
    // write and enter for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ScribeLogTest, AnUnwritableFileLosesTheTraceButNotTheCaller) {
    const fs::path blocked = m_dir / "file" / "trace.log";
    // The temporary stream closes at the end of this statement, so "file" is a regular file by the
    // time the logger tries to use it as a folder.
    std::ofstream(m_dir / "file") << "a file where a folder should be";
    ComPtr<ILog> log = NewLog(blocked);
    // Losing a trace is no error for the caller: both calls still answer 0.
    EXPECT_EQ(log->Trace(1, 243, u"%S", "lost"), 0u);
    EXPECT_EQ(log->Flush(), 0u);
    EXPECT_FALSE(fs::exists(blocked));
}

// Traces name paths and sets: the file is the owner's only, and a link left
// at its name is never written through.
TEST_F(ScribeLogTest, TheFileIsTheOwnersAndNeverReachedThroughALink) {
    {
        ComPtr<ILog> log = NewLog(m_logPath);
        EXPECT_EQ(log->Trace(1, 243, u"%S", "one"), 0u);
        EXPECT_EQ(log->Flush(), 0u);
    }
    struct stat st {};
    ASSERT_EQ(stat(m_logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const fs::path target = m_dir / "elsewhere";
    // The target exists with known content, so both appending to it and emptying it would show in
    // the last check.
    std::ofstream(target) << "kept";
    const fs::path linked = m_dir / "linked.log";
    fs::create_symlink(target, linked);
    ComPtr<ILog> log = NewLog(linked);
    EXPECT_EQ(log->Trace(1, 243, u"%S", "lost"), 0u);
    EXPECT_EQ(log->Flush(), 0u);
    EXPECT_EQ(ReadFile(target), "kept");
}

TEST_F(ScribeLogTest, TheFileIsRotatedKeepingOneOldFile) {
    const std::string rotated = m_logPath.string() + ".1";
    // With a four-digit thread id the first lines take 38 bytes: 31 for the prefix, 6 for the text
    // and the line break. Seven make 266 bytes, and an eighth would make 304, so the file is
    // rotated several times during the 40 lines.
    ComPtr<ILog> log = NewLog(m_logPath, 300);
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back("line " + std::to_string(i));
        log->Trace(1, 243, u"line %d", i);
        // Checked after every line: the rotation has to come before the write that would pass the
        // limit, not after it.
        ASSERT_LE(fs::file_size(m_logPath), 300u) << "after line " << i;
    }
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_FALSE(fs::exists(m_logPath.string() + ".2"));
    // The two files hold the newest lines, in order, none cut.
    std::vector<std::string> kept = Texts(rotated);
    // The rotated file holds the older lines, so it is read first and the current one appended.
    for (const std::string& t : Texts(m_logPath)) kept.push_back(t);
    ASSERT_GE(kept.size(), 4u);
    ASSERT_LE(kept.size(), written.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - static_cast<long>(kept.size())));
}

TEST_F(ScribeLogTest, TheDefaultRotationSizeIsTenMebibytes) {
    constexpr uint64_t kLimit = 10ull << 20;
    static_assert(CLogFile::kRotateSize == kLimit);
    // ftruncate sets the length without writing data, so a file of almost 10 MiB costs next to
    // nothing. The old rotated file is removed first, so that one found afterwards comes from the
    // trace being tested.
    const auto makeSparse = [&](uint64_t size) {
        fs::remove(m_logPath.string() + ".1");
        const int fd = open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    };
    // Made before the file gets its size, and the size then changes behind its back. The logger
    // must therefore look at the real file for each line; a count of its own bytes would miss
    // this.
    ComPtr<ILog> log = NewLog(m_logPath);

    makeSparse(kLimit - 200);  // the line still fits
    log->Trace(1, 243, u"fits");
    EXPECT_FALSE(fs::exists(m_logPath.string() + ".1"));
    EXPECT_GT(fs::file_size(m_logPath), kLimit - 200);

    // Ten bytes are fewer than the prefix alone. The old file must move away with its size
    // unchanged, which shows that no part of the line went into it.
    makeSparse(kLimit - 10);  // the next line would pass the limit
    log->Trace(1, 243, u"starts a new file");
    ASSERT_TRUE(fs::exists(m_logPath.string() + ".1"));
    EXPECT_EQ(fs::file_size(m_logPath.string() + ".1"), kLimit - 10);
    EXPECT_EQ(Texts(m_logPath), std::vector<std::string>{"starts a new file"});
}

TEST_F(ScribeLogTest, AWriterFollowsARotationDoneByAnother) {
    // Two loggers on one file stand for two processes tracing to one log.
    ComPtr<ILog> first = NewLog(m_logPath, 400);
    ComPtr<ILog> second = NewLog(m_logPath, 400);
    // Makes the second logger use the file before the rotation, so it has something outdated to
    // hold on to.
    second->Trace(1, 243, u"second before");
    // With a four-digit thread id, the line above takes 45 bytes and each of these 39 or 40, so
    // the limit of 400 is passed at the tenth. The few lines after it leave room for "second
    // after" without another rotation.
    for (int i = 0; i < 12; ++i) first->Trace(1, 243, u"first %d", i);
    ASSERT_TRUE(fs::exists(m_logPath.string() + ".1"));
    // A logger that kept writing to its old open file would put this line into the renamed one,
    // which the last loop rules out.
    second->Trace(1, 243, u"second after");
    const std::vector<std::string> current = Texts(m_logPath);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), "second after");
    for (const std::string& t : Texts(m_logPath.string() + ".1")) EXPECT_NE(t, "second after");
}

TEST_F(ScribeLogTest, LinesOfManyThreadsStayWhole) {
    // 3200 lines of somewhat over 80 bytes come to roughly 260 KB, far below the default rotation
    // size, so no line can be lost to a rotation.
    constexpr int kThreads = 8, kLines = 400;
    {
        ComPtr<ILog> log = NewLog(m_logPath);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    log->Trace(1, 243, u"thread %d line %04d %S", t, i, "padding-padding-padding-padding");
            });
        // The threads hold a reference to log, so they must be done before the block ends and
        // releases it.
        for (std::thread& th : threads) th.join();
    }
    std::map<int, std::set<int>> seen;
    std::map<int, std::set<long>> threadIds;
    const std::regex kText(R"(^thread (\d+) line (\d{4}) padding-padding-padding-padding$)");
    for (const std::string& line : SplitLines(ReadFile(m_logPath))) {
        long tid = 0;
        const auto text = LineText(line, &tid);
        ASSERT_TRUE(text) << line;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*text, m, kText)) << line;
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        // insert reports false for a number seen before. With no duplicates and 400 numbers per
        // thread, none can be missing.
        EXPECT_TRUE(seen[t].insert(i).second) << "duplicate " << line;
        threadIds[t].insert(tid);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
    for (const auto& [t, lines] : seen) {
        EXPECT_EQ(lines.size(), static_cast<size_t>(kLines)) << "thread " << t;
        // One id per thread number shows that prefix and text of a line come from the same call.
        EXPECT_EQ(threadIds[t].size(), 1u) << "thread " << t;
    }
}

// libScribe.so as the component loader meets it.
class ScribeLibraryTest : public ScribeLogTest {
protected:
    void SetUp() override {
        ScribeLogTest::SetUp();
        const std::string path = std::string(IMGMERGE_BUILD_DIR) + "/lib/libScribe.so";
        // RTLD_NOW resolves all symbols here, so a missing one fails this call and not some later
        // one. RTLD_LOCAL keeps the library's symbols out of the lookups of other libraries.
        m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << dlerror();
        m_create = reinterpret_cast<VOCreateObjectFn>(dlsym(m_library, "VOCreateObject"));
        m_canUnload = reinterpret_cast<VOCanUnloadNowFn>(dlsym(m_library, "VOCanUnloadNow"));
        ASSERT_NE(m_create, nullptr);
        ASSERT_NE(m_canUnload, nullptr);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp failed, so the handle may be null. Objects
        // made by the library must be released before this point, as their code goes away with it.
        if (m_library) dlclose(m_library);
        ScribeLogTest::TearDown();
    }

    void* m_library = nullptr;
    VOCreateObjectFn m_create = nullptr;
    VOCanUnloadNowFn m_canUnload = nullptr;
};

TEST_F(ScribeLibraryTest, ExportsOnlyTheLoggerFactory) {
    // Never dereferenced, only compared: a call that fails must leave the caller's pointer as it
    // was.
    auto* const sentinel = reinterpret_cast<IVoCreator*>(0x5A5A);
    IVoCreator* factory = sentinel;
    EXPECT_EQ(ResultCode(m_create(0x10000, 0xF3000, &factory)), RC_UNSUPPORTED);
    EXPECT_EQ(factory, sentinel);
    EXPECT_EQ(ResultCode(m_create(0x10001, kTypeIdLog, &factory)), RC_UNAVAILABLE);
    EXPECT_EQ(ResultCode(m_create(0x10000, kTypeIdLog, nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(factory, sentinel);
    // The refused calls must not leave a reference behind, or the library could never be unloaded.
    EXPECT_EQ(m_canUnload(), 1u);

    ASSERT_EQ(m_create(0x10000, kTypeIdLog, &factory), 0u);
    EXPECT_EQ(factory->GetTypeId(), kTypeIdLog);
    EXPECT_EQ(m_canUnload(), 0u);
    // Nothing but the library itself shows symbols to the loader.
    EXPECT_EQ(dlsym(m_library, "_ZN8imgmerge10ModuleLockEv"), nullptr);
    // Gives up the only reference, so factory must not be used after this.
    factory->Release();
    EXPECT_EQ(m_canUnload(), 1u);
}

TEST_F(ScribeLibraryTest, TheLoggerWritesWhereTheEnvironmentSaysFromCreation) {
    ScopedEnv env("IMGMERGE_LOG", m_logPath.string());
    IVoCreator* factory = nullptr;
    ASSERT_EQ(m_create(0x10000, kTypeIdLog, &factory), 0u);
    auto* log = static_cast<ILog*>(factory->CreateInstance());
    // The logger has to outlive its factory; from here on it alone keeps the library in use.
    factory->Release();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(m_canUnload(), 0u);  // the logger counts as a reference
    EXPECT_EQ(log->Trace(1, 243, u"%S %S %d nRet=0x%08X End\n", "VoImgMerger", "CVoImgMerger::Merge", 7, 0x00BF3005u),
              0u);
    log->Release();
    EXPECT_EQ(m_canUnload(), 1u);
    EXPECT_EQ(Texts(m_logPath), std::vector<std::string>{"VoImgMerger CVoImgMerger::Merge 7 nRet=0x00BF3005 End"});
}

}  // namespace
}  // namespace imgmerge
