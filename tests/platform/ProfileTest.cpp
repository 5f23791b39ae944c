/*
 * Checks reading of values from an INI file through GetPrivateProfileString. SetUp writes one file
 * holding the awkward cases together, and the tests query it through Get, which also checks the
 * terminator on each call. A test can point file_ elsewhere to try a missing file.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Platform.h"
#include "support/TempFolder.h"

namespace imgmerge::plat {
namespace {

using test::TempFolder;
using test::WriteWholeFile;

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WriteWholeFile(dir_ / "language.ini",
                                   "\xEF\xBB\xBF"  // a BOM, as editors write it
                                   "; step names\n"
                                   "[Other]\n"
                                   "Step1=wrong section\n"
                                   "[ImgMerge]\n"
                                   "Step1 = Preparing the merge\n"
                                   "STEP2=Zusammenf\xc3\xbchren\n"
                                   "Quoted=\"  padded  \"\n"
                                   "Semicolon=a;b ; c\n"
                                   "Step1=second copy is ignored\n"
                                   "Empty=\n"
                                   "Long=" +
                                       std::string(400, 'x') +
                                       "\n"
                                       "[imgmerge]\n"
                                       "Late=same section, other case\n"));
        file_ = Utf8ToUtf16(dir_ / "language.ini");
    }
    std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* def = u"(default)",
                       uint32_t units = 512) {
        // One unit more than the function is told of, filled with '#'. If it returned the full
        // size without a terminator, buffer[n] would still be inside the string and would hold
        // '#', so the check fails cleanly instead of reading past the end.
        std::u16string buffer(units + 1, u'#');
        const uint32_t n = GetPrivateProfileString(section, key, def, buffer.data(), units, file_.c_str());
        EXPECT_EQ(buffer[n], u'\0');
        return buffer.substr(0, n);
    }
    TempFolder dir_;
    std::u16string file_;
};

TEST_F(ProfileTest, LooksUpValuesAsWindowsDoes) {
    struct Case {
        const char16_t* section;
        const char16_t* key;
        std::u16string value;
    } cases[] = {
        {u"ImgMerge", u"Step1", u"Preparing the merge"},  // trimmed; the first copy wins
        {u"imgmerge", u"step2", u"Zusammenf\u00fchren"},  // names match in any case; UTF-8 value
        {u"ImgMerge", u"Quoted", u"  padded  "},          // quotes go, what they held stays
        {u"ImgMerge", u"Semicolon", u"a;b ; c"},          // ';' inside a value is no comment
        {u"ImgMerge", u"Empty", u""},
        {u"ImgMerge", u"Long", std::u16string(400, u'x')},
        {u"IMGMERGE", u"Late", u"same section, other case"},
        {u"Other", u"Step1", u"wrong section"},
        {u"ImgMerge", u"Absent", u"(default)"},
        {u"Absent", u"Step1", u"(default)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.key));
        EXPECT_EQ(Get(c.section, c.key), c.value);
    }
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) {
    // The fixture's file stays in place; only the name looked up changes.
    file_ = Utf8ToUtf16(dir_ / "absent.ini");
    EXPECT_EQ(Get(u"ImgMerge", u"Step1"), u"(default)");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A null default counts as an empty string.
    EXPECT_EQ(Get(u"ImgMerge", u"Step1", nullptr), u"");
}

TEST_F(ProfileTest, ValueIsCutToTheBufferAndTerminated) {
    // The size includes the terminator: 10 units leave room for 9 characters, which is just
    // "Preparing".
    EXPECT_EQ(Get(u"ImgMerge", u"Step1", u"", 10), u"Preparing");
    // A default is cut in the same way: 4 units hold "def" and the terminator.
    EXPECT_EQ(Get(u"ImgMerge", u"Absent", u"default text", 4), u"def");
    // One unit has room for the terminator only, so the value comes back empty.
    EXPECT_EQ(Get(u"ImgMerge", u"Step1", u"", 1), u"");
}

}  // namespace
}  // namespace imgmerge::plat
