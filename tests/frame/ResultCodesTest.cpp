// Result codes: the three fields, success on the low twelve bits, the table.
#include <gtest/gtest.h>

#include <set>

#include "imgmerge/ResultCodes.h"

namespace imgmerge {
namespace {

// Pins the 32-bit layout of a Result and the rules that rest on it. Packing and unpacking are
// checked against fixed values, then with fields that are too wide for their place. Success
// depends on the code field alone, which lets a good result still carry a line and a module. The
// last test compares the name lookup with a table written out here, so a code added to the lookup
// must be added to that table too.
TEST(ResultCodes, FieldsArePackedAndUnpacked) {
    struct Case {
        uint32_t line, module, code;
        Result packed;
    };
    const Case cases[] = {
        {0, 0, 0, 0x00000000},
        {42, 0xF3, RC_INVALID_ARG, 0x02AF3009},
        {4095, 0xF3, RC_FILE_IN_USE, 0xFFFF3971},
        {1, 0xF2, RC_CREATE_DIR_FAILED, 0x001F2111},
        {300, 0x06, RC_NOT_READY, 0x12C06005},
        {17, 0xF3, RC_OK, 0x011F3000},  // a success that still names where it was made
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " code " << c.code);
        EXPECT_EQ(MakeResult(c.line, c.module, c.code), c.packed);
        EXPECT_EQ(ResultLine(c.packed), c.line);
        EXPECT_EQ(ResultModule(c.packed), c.module);
        EXPECT_EQ(ResultCode(c.packed), c.code);
    }
}

TEST(ResultCodes, AFieldTooWideDoesNotSpillIntoItsNeighbour) {
    // Line 4097 keeps only its low twelve bits; the module and code stay whole.
    const Result r = MakeResult(4097, 0x1F3, 0x1009);
    // 4097 is 0x1001, so 0x001 remains; in the same way 0x1F3 is cut to 0xF3 and 0x1009 to 0x009.
    EXPECT_EQ(ResultLine(r), 1u);
    EXPECT_EQ(ResultModule(r), 0xF3u);
    EXPECT_EQ(ResultCode(r), 0x009u);
}

TEST(ResultCodes, SuccessIsDecidedByTheLowTwelveBitsOnly) {
    struct Case {
        Result r;
        bool success;
    };
    // 0xFFFFF000 has every bit above the code set and still succeeds, while 0x00000800 fails on
    // the top bit of the code alone.
    const Case cases[] = {
        {0x00000000, true},  {0xFFF00000, true},  {0x000FF000, true},  {0xFFFFF000, true},
        {0x00000001, false}, {0x00000800, false}, {0xFFF00FFF, false}, {0x02AF3009, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Succeeded(c.r), c.success) << std::hex << c.r;
        EXPECT_EQ(Failed(c.r), !c.success) << std::hex << c.r;
    }
}

TEST(ResultCodes, EveryErrorCodeOfTheTableHasItsNameAndMeaning) {
    struct Entry {
        uint32_t code;
        const char* name;
    };
    const Entry table[] = {
        {0x000, "RC_OK"},
        {0x001, "RC_FAILED"},
        {0x002, "RC_UNAVAILABLE"},
        {0x005, "RC_NOT_READY"},
        {0x006, "RC_UNSUPPORTED"},
        {0x007, "RC_BUSY"},
        {0x008, "RC_NO_MEMORY"},
        {0x009, "RC_INVALID_ARG"},
        {0x00A, "RC_NO_OBJECT"},
        {0x00B, "RC_DISK_FULL"},
        {0x00C, "RC_BAD_DATA"},
        {0x00D, "RC_BAD_PATH"},
        {0x00E, "RC_BUFFER_TOO_SMALL"},
        {0x00F, "RC_NET_NAME_DELETED"},
        {0x017, "RC_OUT_OF_RANGE"},
        {0x01A, "RC_STOPPED"},
        {0x01E, "RC_CANNOT_MAKE"},
        {0x027, "RC_DUPLICATE"},
        {0x02D, "RC_TARGET_LOST"},
        {0x030, "RC_PASSWORD_MISMATCH"},
        {0x031, "RC_DIGEST_FAILED"},
        {0x037, "RC_NOT_FOUND"},
        {0x080, "RC_NO_FULL_BACKUP"},
        {0x081, "RC_VERSION_OUT_OF_RANGE"},
        {0x084, "RC_BAD_FILE_SIZE"},
        {0x100, "RC_SYSTEM_CALL_FAILED"},
        {0x104, "RC_FILE_NOT_FOUND"},
        {0x105, "RC_OPEN_FAILED"},
        {0x106, "RC_READ_FAILED"},
        {0x107, "RC_WRITE_FAILED"},
        {0x109, "RC_POSITION_MISMATCH"},
        {0x10D, "RC_DELETE_FAILED"},
        {0x10E, "RC_POSITION_NOT_FOUND"},
        {0x111, "RC_CREATE_DIR_FAILED"},
        {0x245, "RC_BAD_CONVERTER"},
        {0x354, "RC_REMOVE_DIR_FAILED"},
        {0x703, "RC_EVENT_NOT_HANDLED"},
        {0x970, "RC_NOT_PRESENT"},
        {0x971, "RC_FILE_IN_USE"},
    };
    std::set<uint32_t> listed;
    for (const Entry& e : table) {
        listed.insert(e.code);
        ASSERT_NE(ResultCodeName(e.code), nullptr) << std::hex << e.code;
        EXPECT_STREQ(ResultCodeName(e.code), e.name);
        EXPECT_NE(ResultCodeMeaning(e.code), nullptr);
        // The name is found from a full code too: line and module are ignored.
        EXPECT_STREQ(ResultCodeName(MakeResult(99, 0xF3, e.code)), e.name);
    }
    // Nothing outside the table is given a name.
    for (uint32_t code = 0; code < 0x1000; ++code) {
        // The loop runs through every value twelve bits can hold, so a name given to a code that
        // has no entry above fails here; 0x003, for one, must yield null.
        if (!listed.count(code)) {
            EXPECT_EQ(ResultCodeName(code), nullptr) << std::hex << code;
        }
    }
}

}  // namespace
}  // namespace imgmerge
