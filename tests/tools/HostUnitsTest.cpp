// The host's own pieces: the progress line (with a clock the test moves), the
// size option, the volume identity and the password sources.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/PasswordSource.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/SizeText.h"
#include "tools/imgmerge/engine/VolumeIdentity.h"

namespace imgmerge::host {
namespace {

// A FILE* whose text the test reads back.
class CapturedFile {
public:
    // std::tmpfile opens an unnamed file for both writing and reading, so the code under test
    // writes to the same stream that Text() reads back, and nothing is left on disk after the
    // close.
    CapturedFile() : m_file(std::tmpfile()) {}
    ~CapturedFile() { std::fclose(m_file); }
    std::FILE* Get() const { return m_file; }
    std::string Text() const {
        // C allows a switch from writing to reading on one stream only after a flush or a
        // reposition.
        std::fflush(m_file);
        std::string text;
        std::rewind(m_file);
        char chunk[4096];
        // Reading until fread returns 0 leaves the stream at its end, so Text() can be called in
        // the middle of a test: what is written later is appended, and the next call returns the
        // whole text again.
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, m_file)) > 0) text.append(chunk, n);
        return text;
    }

private:
    std::FILE* m_file;
};

// The function that Fn() returns holds a pointer to this object, not a copy of ms, so a test moves
// time by changing ms and the progress line sees the new value at its next reading.
struct FakeClock {
    uint64_t ms = 1000;
    CProgressLine::Clock Fn() {
        return [this] { return ms; };
    }
};

// Updates come a hundred times more often than draws are allowed: 2000 ms at one draw per 100 ms
// makes 20, plus the first one. The lower bound catches a limiter that draws too rarely.
TEST(ProgressLineTest, TheLineIsRedrawnAtMostTenTimesASecond) {
    CapturedFile terminal, json;
    CProgressLine line(ProgressMode::Always, false, terminal.Get(), json.Get());
    FakeClock clock;
    line.SetClockForTesting(clock.Fn());
    line.Begin("backup", 1000000);
    // Two seconds of updates every millisecond.
    for (uint64_t i = 1; i <= 2000; ++i) {
        clock.ms += 1;
        line.Update(i * 400);
    }
    EXPECT_LE(line.Draws(), 1u + 20u);
    EXPECT_GE(line.Draws(), 1u + 19u);
    line.End();
    const std::string text = terminal.Text();
    // Each counted draw stands for one carriage return, and two more are expected that Draws()
    // does not count. A change to how the line is redrawn or ended has to keep this sum or change
    // it here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), static_cast<long>(line.Draws()) + 2);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, redrawn in place";
    // The last update is 2000 * 400 = 800000 of 1000000, so 80.0%. The rate is 400 bytes a
    // millisecond, 400000 a second, and 400000 / 1024 = 390.6 KiB/s.
    EXPECT_NE(text.find("backup  80.0%"), std::string::npos) << text;
    EXPECT_NE(text.find("390.6 KiB/s"), std::string::npos) << text;
    EXPECT_TRUE(json.Text().empty());
}

// The limit has to outlive Begin and End. 100 tasks of 10 ms make 1000 ms, so about 10 draws and
// the first one; a limiter that started afresh with each task would draw about 100 times.
TEST(ProgressLineTest, TasksOneAfterAnotherKeepToTheLimitToo) {
    CapturedFile terminal;
    CProgressLine line(ProgressMode::Always, false, terminal.Get());
    FakeClock clock;
    line.SetClockForTesting(clock.Fn());
    // A second of tasks of 10 ms each.
    for (int task = 0; task < 100; ++task) {
        line.Begin("verify v" + std::to_string(task), 10, "blocks");
        for (uint64_t i = 1; i <= 10; ++i) {
            clock.ms += 1;
            line.Update(i);
        }
        line.End();
    }
    EXPECT_LE(line.Draws(), 11u);
    EXPECT_GE(line.Draws(), 9u);
}

TEST(ProgressLineTest, RateAndTimeLeftFollowASmoothedRate) {
    CapturedFile terminal;
    CProgressLine line(ProgressMode::Always, false, terminal.Get());
    FakeClock clock;
    line.SetClockForTesting(clock.Fn());
    line.Begin("verify", 100000, "blocks");
    // A negative value means unknown, which FormatDuration turns into "--:--".
    EXPECT_LT(line.SecondsLeft(), 0) << "unknown before the first sample";
    uint64_t done = 0;
    for (int i = 0; i < 50; ++i) {  // 100 blocks a second
        clock.ms += 100;
        done += 10;
        line.Update(done);
    }
    // Each step is 10 blocks in 100 ms, so 100 a second. After 50 steps 500 blocks are done, and
    // (100000 - 500) / 100 gives 995 seconds left.
    EXPECT_NEAR(line.Rate(), 100.0, 0.5);
    EXPECT_NEAR(line.SecondsLeft(), (100000.0 - done) / 100.0, 10.0);
    // Ten times faster: the rate moves towards it, not there at once.
    clock.ms += 100;
    done += 100;
    line.Update(done);
    // One sample at 1000 blocks a second against a settled 100: the bounds demand a visible move,
    // yet well short of the new speed. The 40 samples after it must then close the gap to within
    // 5.
    EXPECT_GT(line.Rate(), 150.0);
    EXPECT_LT(line.Rate(), 900.0);
    for (int i = 0; i < 40; ++i) {
        clock.ms += 100;
        done += 100;
        line.Update(done);
    }
    EXPECT_NEAR(line.Rate(), 1000.0, 5.0);
    EXPECT_NE(terminal.Text().find("blocks/s"), std::string::npos);
}

TEST(ProgressLineTest, NothingIsDrawnWhereNoTerminalIsAndJsonGoesAsLines) {
    CapturedFile notATerminal, out;
    {
        // Auto depends on the stream being a terminal, which a temporary file is not. Never wins
        // even over the JSON flag, which is why that object is built with the flag set.
        CProgressLine automatic(ProgressMode::Auto, false, notATerminal.Get(), out.Get());
        EXPECT_FALSE(automatic.Enabled());
        automatic.Begin("restore", 10);
        automatic.Update(5);
        automatic.End();
        CProgressLine never(ProgressMode::Never, true, notATerminal.Get(), out.Get());
        EXPECT_FALSE(never.Enabled());
    }
    EXPECT_TRUE(notATerminal.Text().empty());
    EXPECT_TRUE(out.Text().empty());

    // The same Auto mode and the same file, but with the JSON flag: the records go to the second
    // stream and need no terminal.
    CProgressLine json(ProgressMode::Auto, true, notATerminal.Get(), out.Get());
    FakeClock clock;
    json.SetClockForTesting(clock.Fn());
    json.Begin("backup", 3000);
    for (uint64_t i = 1; i <= 3000; ++i) {
        clock.ms += 1;
        json.Update(i);
    }
    json.End();
    EXPECT_TRUE(notATerminal.Text().empty());
    std::vector<nlohmann::json> lines;
    std::string text = out.Text();
    // Cuts the text at each newline and parses every piece by itself; parse throws on anything
    // that is not one whole JSON value, so a record spread over two lines fails the test.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    ASSERT_EQ(lines.size(), 1u + 3u + 1u) << text;  // start, one a second, the end
    EXPECT_EQ(lines.front()["done"], 0);
    EXPECT_EQ(lines.back()["finished"], true);
    EXPECT_EQ(lines.back()["percent"], 100.0);
    EXPECT_EQ(lines.back()["seconds_left"], 0.0);
    EXPECT_NEAR(lines.back()["rate"].get<double>(), 1000.0, 1.0);
}

TEST(ProgressLineTest, DurationsReadAsMinutesOrHours) {
    EXPECT_EQ(CProgressLine::FormatDuration(-1), "--:--");
    EXPECT_EQ(CProgressLine::FormatDuration(0), "0:00");
    EXPECT_EQ(CProgressLine::FormatDuration(65.4), "1:05");
    // 3723 = 1 * 3600 + 2 * 60 + 3; from an hour on, the minutes are padded to two digits as well.
    EXPECT_EQ(CProgressLine::FormatDuration(3723), "1:02:03");
    // Converting a double beyond the integer's range is undefined behaviour in C++, so the range
    // has to be checked before the conversion. NaN needs care too, since every ordering comparison
    // with it is false.
    EXPECT_EQ(CProgressLine::FormatDuration(1e300), "--:--");  // beyond any integer
    EXPECT_EQ(CProgressLine::FormatDuration(std::nan("")), "--:--");
}

TEST(SizeTextTest, SizesWithBinaryAndDecimalSuffixes) {
    // A bare letter or a suffix with "iB" counts in powers of 1024, a suffix with a plain "B" in
    // powers of 1000: 64K is 65536 but 64KB is 64000. Case does not matter in the letters tried
    // here.
    const std::pair<const char*, uint64_t> good[] = {
        {"4096", 4096},
        {"64K", 65536},
        {"64k", 65536},
        {"64KiB", 65536},
        {"10MiB", 10 << 20},
        {"1G", 1ull << 30},
        {"2T", 2ull << 40},
        {"2TiB", 2ull << 40},
        {"512B", 512},
        {"16m", 16 << 20},
        {"64KB", 64000},
        {"10MB", 10000000},
        {"1gb", 1000000000},
        {"2TB", 2000000000000ull},
        {"0", 0},
    };
    for (const auto& [text, bytes] : good) {
        uint64_t value = 0;
        EXPECT_TRUE(CSizeText::Parse(text, &value)) << text;
        EXPECT_EQ(value, bytes) << text;
    }
    // Three of these are too large rather than malformed. 17179869184T is 2^34 * 2^40 = 2^74,
    // which would wrap to 0 in 64 bits, and 18446744073709552KB is only 384 past 2^64 and would
    // wrap to 384, so the check must come before or with the multiplication.
    for (const char* bad : {"", "K", "-1", "1.5M", "12X", "4 K", "99999999999999999999", "17179869184T",
                            "18446744073709552KB", "1KB2", "1KIBB", "1iB"}) {
        // A value that no parse produces here: a failed Parse must leave the caller's variable as
        // it was.
        uint64_t value = 7;
        EXPECT_FALSE(CSizeText::Parse(bad, &value)) << bad;
        EXPECT_EQ(value, 7u);
    }
    EXPECT_EQ(CSizeText::Format(512), "512 B");
    EXPECT_EQ(CSizeText::Format(1536), "1.5 KiB");
    EXPECT_EQ(CSizeText::Format(3ull << 30), "3.0 GiB");
}

TEST(VolumeIdentityTest, AVolumeStaysTheSameVolumeForTheMergeWhileItsLayoutDoes) {
    VolumeGeometry g;
    // Only the size is set; the block, unit and sector sizes keep the defaults of VolumeGeometry
    // and are compared below through g.
    g.sizeBytes = 1 << 30;
    VolumeInfoItem first{}, second{}, renewed{}, resized{};
    ASSERT_EQ(CVolumeIdentity::MakeNew(0, "/dev/sdb", g, &first), RC_OK);
    ASSERT_EQ(CVolumeIdentity::MakeNew(1, "/dev/sdc", g, &second), RC_OK);
    EXPECT_TRUE(CVolumeIdentity::IsOurs(first));
    EXPECT_NE(CVolumeIdentity::Number(first), 0u);
    // Two volumes of one layout: the merge's data index key (the number at
    // byte 16) tells them apart.
    EXPECT_NE(CVolumeIdentity::Number(first), CVolumeIdentity::Number(second));

    // A later full backup of the same volume, under another name.
    CVolumeIdentity::Renew(first, "/mnt/copy-of-sdb.img", g, &renewed);
    EXPECT_EQ(CVolumeIdentity::Number(renewed), CVolumeIdentity::Number(first));
    // The merge code's own comparison decides, not one of the test's, so the path must stay out of
    // what it compares: the two items were made under different paths.
    EXPECT_TRUE(CMergerPublicFunc::IsSameVolumeInfo(first.data(), renewed.data()));
    const VolumeGeometry back = CVolumeIdentity::Geometry(renewed);
    EXPECT_EQ(back.sizeBytes, g.sizeBytes);
    EXPECT_EQ(back.blockSize, g.blockSize);
    EXPECT_EQ(back.unitSize, g.unitSize);
    EXPECT_EQ(back.sectorSize, g.sectorSize);
    // Grown, or cut into other blocks: no longer the same for the merge.
    VolumeGeometry bigger = g;
    // One change at a time: the name is the first one again, so the size alone makes the
    // difference here, and below the block size alone, because reblocked starts from g and not
    // from bigger.
    bigger.sizeBytes += 4096;
    CVolumeIdentity::Renew(first, "/dev/sdb", bigger, &resized);
    EXPECT_FALSE(CMergerPublicFunc::IsSameVolumeInfo(first.data(), resized.data()));
    VolumeGeometry reblocked = g;
    reblocked.blockSize = 1 << 20;
    CVolumeIdentity::Renew(first, "/dev/sdb", reblocked, &resized);
    EXPECT_FALSE(CMergerPublicFunc::IsSameVolumeInfo(first.data(), resized.data()));
    // An item of zeros carries no mark of this program, so IsOurs must reject it.
    VolumeInfoItem foreign{};
    EXPECT_FALSE(CVolumeIdentity::IsOurs(foreign));
}

TEST(PasswordSourceTest, TheFilesFirstLineOrTheVariableIsThePassword) {
    test::TempFolder dir;
    // The first line ends in CR LF and holds a two-byte UTF-8 letter: the password must lose both
    // line-end characters, ignore the second line, and arrive as UTF-16, where C3 A4 becomes the
    // single unit 00E4.
    ASSERT_TRUE(test::WriteWholeFile(dir / "pw", "p\xC3\xA4ss word\r\nsecond line\n"));
    // A variable set in the shell that runs the tests must not take part in the file's case.
    unsetenv(kPasswordVariable);
    CPasswordSource fromFile(dir / "pw");
    EXPECT_TRUE(fromFile.Given());
    std::u16string password;
    ASSERT_EQ(fromFile.Get("unused", false, &password), RC_OK) << fromFile.Problem();
    EXPECT_EQ(password, u"p\u00E4ss word");
    EXPECT_FALSE(fromFile.Warning().empty()) << "a file others can read is worth a warning";

    setenv(kPasswordVariable, "from the environment", 1);
    CPasswordSource fromVariable("");
    EXPECT_TRUE(fromVariable.Given());
    ASSERT_EQ(fromVariable.Get("unused", false, &password), RC_OK);
    EXPECT_EQ(password, u"from the environment");
    unsetenv(kPasswordVariable);

    // The variable is unset by now, so the missing file has nothing to fall back on and must be
    // reported with its path.
    CPasswordSource missing(dir / "none");
    EXPECT_EQ(ResultCode(missing.Get("unused", false, &password)), RC_FILE_NOT_FOUND);
    EXPECT_NE(missing.Problem().find(dir / "none"), std::string::npos);

    std::u16string wiped = u"secret";
    CPasswordSource::Wipe(&wiped);
    EXPECT_TRUE(wiped.empty());
}

// A command that runs several jobs (prune) asks once: the kept answer stands.
TEST(PasswordSourceTest, AKeptAnswerServesEveryLaterAsk) {
    setenv(kPasswordVariable, "first", 1);
    CPasswordSource source("");
    // Comes before the first Get, so that the answer to it is the one kept.
    source.KeepAnswer();
    std::u16string password;
    ASSERT_EQ(source.Get("unused", false, &password), RC_OK);
    // The variable changes between the two asks, so a source that read it again would answer
    // "second".
    setenv(kPasswordVariable, "second", 1);
    ASSERT_EQ(source.Get("unused", false, &password), RC_OK);
    EXPECT_EQ(password, u"first");
    unsetenv(kPasswordVariable);
}

// A process that holds a password writes no core dump of it.
TEST(PasswordSourceTest, HoldingAPasswordTurnsCoreDumpsOff) {
    // The dumpable flag belongs to the whole process, so the password is fetched in a child and
    // the test runner keeps its own setting.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(kPasswordVariable, "secret", 1);
        CPasswordSource source("");
        std::u16string password;
        const bool got = source.Get("unused", false, &password) == RC_OK;
        // The flag is read after the wipe, so dumps have to stay off even once the password is
        // gone.
        CPasswordSource::Wipe(&password);
        // A failed expectation in the child would be lost with its memory, so the exit status
        // carries the result. _exit skips the exit handlers and stdio buffers inherited from the
        // test runner, which would otherwise run or be written twice.
        _exit(got && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace imgmerge::host

namespace imgmerge::host {
namespace {

// Names and paths from a set's files reach the terminal with their control
// characters escaped, never as cursor moves, screen clears or fake lines.
TEST(HostReportTest, ControlCharactersInTextsAreEscaped) {
    // Each control byte becomes a backslash, an x and two upper-case hex digits; DEL (7F) counts
    // as one although it lies above the printable range. The bytes of a UTF-8 letter are 80 or
    // higher and pass through.
    EXPECT_EQ(CHostReport::Printable("set\x1B[2J\r\nDAMAGED: none\x7F"), "set\\x1B[2J\\x0D\\x0ADAMAGED: none\\x7F");
    EXPECT_EQ(CHostReport::Printable("p\xC3\xA4th/disk_1.kzi"), "p\xC3\xA4th/disk_1.kzi") << "UTF-8 stays as it is";

    char* buffer = nullptr;
    size_t size = 0;
    // The buffer and its size are valid only after a flush or close of the stream, so the text is
    // taken after fclose; the buffer then belongs to the caller, who frees it.
    std::FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    {
        // Both of the report's streams are the same one, so a single text shows the plain line and
        // the warning in the order they were written.
        CHostReport report("list", false, out, out);
        report.Line("image set \x1B]0;owned\x07");
        report.Warning("the file a\nb is missing");
    }
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);
    // The newlines that end the two lines come from the report and stay real; the one inside the
    // file name is escaped, so a text cannot start a line of its own.
    EXPECT_EQ(text, "image set \\x1B]0;owned\\x07\nimgmerge list: warning: the file a\\x0Ab is missing\n");
}

}  // namespace
}  // namespace imgmerge::host
