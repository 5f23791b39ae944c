// The language-file reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "Utility/mod.IniFile/IniFile.h"
#include "platform/Platform.h"

namespace imgmerge::test {
namespace {

// readlink adds no terminating zero, so the string is built from the returned length. A failure
// gives an empty string.
std::string Exe() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class IniFile : public ::testing::Test {
protected:
    IniFile() {
        char pattern[] = "/tmp/imgmerge-ini-XXXXXX";
        const int fd = mkstemp(pattern);
        path = pattern;
        const std::string text = "; comment\n[ImgMerge]\nSTEP_A=First text\nEMPTY=\n[Other]\nSTEP_A=Other text\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~IniFile() override { unlink(path.c_str()); }
    std::u16string Read(const char16_t* section, const char16_t* key, uint32_t units = 64,
                        const std::u16string* file = nullptr) {
        char16_t buffer[1024] = {};
        const std::u16string file16 = plat::Utf8ToUtf16(path);
        const uint32_t n =
            ReadIniString(section, key, u"fallback", buffer, units, file ? file->c_str() : file16.c_str());
        EXPECT_EQ(n, plat::U16Length(buffer));
        return buffer;
    }
    std::string path;
};

TEST_F(IniFile, LooksUpKeysOfASection) {
    EXPECT_EQ(Read(u"ImgMerge", u"STEP_A"), u"First text");
    EXPECT_EQ(Read(u"Other", u"STEP_A"), u"Other text");
    EXPECT_EQ(Read(u"ImgMerge", u"EMPTY"), u"");
    EXPECT_EQ(Read(u"ImgMerge", u"MISSING"), u"fallback");
    EXPECT_EQ(Read(u"Missing", u"STEP_A"), u"fallback");
    // Six units hold five characters and the terminator, so "First text" becomes "First" and the
    // count is 5.
    EXPECT_EQ(Read(u"ImgMerge", u"STEP_A", 6), u"First") << "cut to the buffer";
    const std::u16string missing = u"/nonexistent/language.ini";
    EXPECT_EQ(Read(u"ImgMerge", u"STEP_A", 64, &missing), u"fallback");
}

TEST(LanguageFile, LiesBesideTheHostExecutablesFolder) {
    std::u16string file;
    ASSERT_TRUE(GetLanguageFilePath(&file));
    const std::string exe = Exe();
    // The path is compared as text with its ".." unresolved: a test at /b/bin/t expects
    // /b/bin/../res/language.ini.
    EXPECT_EQ(plat::Utf16ToUtf8(file), exe.substr(0, exe.find_last_of('/')) + "/../res/language.ini");
}

TEST(LanguageFile, IsReadWithoutAFileName) {
    // The build copies res/language.ini beside bin/, where this test runs.
    char16_t buffer[1024] = {};
    const uint32_t n =
        ReadIniString(u"ImgMerge", u"STEP_VO_IMG_MERGE_MODIFY", u"not in the file", buffer, 1024, nullptr);
    EXPECT_EQ(std::u16string(buffer), u"Modify related backup images.");
    EXPECT_EQ(n, 29u);
}

TEST(LanguageFile, NothingIsCopiedIntoNoBuffer) {
    EXPECT_EQ(ReadIniString(u"ImgMerge", u"STEP_VO_IMG_MERGE_MODIFY", u"x", nullptr, 10, nullptr), 0u);
    // The array is full without a terminator, so just its first unit is compared. With zero units
    // not even an empty string may be stored.
    char16_t buffer[4] = {u'k', u'e', u'p', u't'};
    EXPECT_EQ(ReadIniString(u"ImgMerge", u"STEP_VO_IMG_MERGE_MODIFY", u"x", buffer, 0, nullptr), 0u);
    EXPECT_EQ(buffer[0], u'k');
}

}  // namespace
}  // namespace imgmerge::test
