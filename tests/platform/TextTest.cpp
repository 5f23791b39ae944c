/*
 * Checks conversion between UTF-16 and UTF-8 in both directions, with broken input, and the
 * counting of UTF-16 units.
 */
#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace imgmerge::plat {
namespace {

TEST(Text, Utf16AndUtf8RoundTrip) {
    struct Case {
        std::u16string u16;
        std::string u8;
    } cases[] = {
        {u"", ""},
        {u"VORecovery", "VORecovery"},
        {u"Sicherung-\u00e4\u00f6\u00fc", "Sicherung-\xc3\xa4\xc3\xb6\xc3\xbc"},
        {u"\u5099\u4efd.kzi", "\xe5\x82\x99\xe4\xbb\xbd.kzi"},
        {u"\U0001F4BE disk", "\xf0\x9f\x92\xbe disk"},  // a surrogate pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.u16), c.u8);
        EXPECT_EQ(Utf8ToUtf16(c.u8), c.u16);
    }
}

TEST(Text, BrokenInputBecomesReplacementCharacters) {
    // 0xD800 needs a low surrogate after it and 0xDC00 a high one before it; each becomes one
    // U+FFFD and the 'b' between them survives.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(Utf16ToUtf8(lone),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
    // The literal is split because "\xffb" would be read as one hex escape.
    EXPECT_EQ(Utf8ToUtf16("a\xff"
                          "b"),
              u"a\uFFFDb");
}

TEST(Text, U16Length) {
    EXPECT_EQ(U16Length(nullptr), 0u);
    EXPECT_EQ(U16Length(u""), 0u);
    EXPECT_EQ(U16Length(u"TrackLog.itm"), 12u);
}

}  // namespace
}  // namespace imgmerge::plat
