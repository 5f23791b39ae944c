// The step messages: the host message header, the texts, quiet hosts and the
// host's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ImgMerge/PnImgMerge/hostlink/ImgMergeInitInfo.h"
#include "ImgMerge/PnImgMerge/hostlink/MergeStepMessage.h"
#include "../MergeTestSupport.h"

namespace imgmerge::test {
namespace {

// Stands in for the host and travels as the callback's context. The two answers are separate:
// returned is the function's return value, replyWord is what it writes into the reply block.
struct Host {
    std::vector<std::vector<uint8_t>> messages;
    uint32_t returned = 0;
    uint32_t replyWord = 0;
    uint32_t sizes[2] = {};
};

uint32_t HostFunction(const void* message, uint32_t messageSize, void* reply, uint32_t replySize, uintptr_t context) {
    auto* host = reinterpret_cast<Host*>(context);
    host->sizes[0] = messageSize;
    host->sizes[1] = replySize;
    const auto* bytes = static_cast<const uint8_t*>(message);
    // The message is copied because the buffer belongs to the sender, while the test looks at it
    // after the call has returned.
    host->messages.emplace_back(bytes, bytes + messageSize);
    uint8_t zero[kHostMessageSize] = {};
    // This check has to come before the answer is stored below, which makes the block non-zero for
    // a non-zero reply word.
    EXPECT_EQ(std::memcmp(reply, zero, sizeof zero), 0) << "the reply block starts zeroed";
    std::memcpy(static_cast<uint8_t*>(reply) + hostmsg::kReplyAnswer, &host->replyWord, 4);
    return host->returned;
}

class StepMessage : public ::testing::Test {
protected:
    StepMessage() {
        // Each word gets its own value, so a word copied to the wrong place in the message shows
        // up as a difference.
        for (uint32_t i = 0; i < kHostBlockWords; ++i) block[i] = 0x1000 + i;
        Install(0);
    }
    // The process-wide record holds the address of this fixture's host, so it must be emptied
    // before the fixture goes away.
    ~StepMessage() override { CImgMergeInitInfo::Instance()->SetCallback(nullptr, 0, 0, nullptr); }
    void Install(uint32_t quiet) {
        CImgMergeInitInfo::Instance()->SetCallback(&HostFunction, reinterpret_cast<uintptr_t>(&host), quiet, block);
    }
    Host host;
    uint32_t block[kHostBlockWords];
};

// The expected message starts as zeros and gets only the known fields, and then every byte is
// compared. A stray value in a gap therefore fails just like a wrong field.
TEST_F(StepMessage, BuildsTheHostMessageByteForByte) {
    ASSERT_EQ(CMergeStepMessage::SendStepMessage(*CImgMergeInitInfo::Instance(), MergeStep::Merge), RC_OK);
    ASSERT_EQ(host.messages.size(), 1u);
    const std::vector<uint8_t>& m = host.messages[0];
    ASSERT_EQ(m.size(), kHostMessageSize);
    EXPECT_EQ(host.sizes[1], kHostMessageSize);

    std::vector<uint8_t> expected(kHostMessageSize, 0);
    std::memcpy(&expected[0], "CMBK", 4);
    auto put = [&](size_t offset, uint32_t v) { std::memcpy(&expected[offset], &v, 4); };
    put(4, 0x00040092);
    put(8, 184);
    put(12, 1280);
    expected[16] = 3;
    put(20, block[0]);
    put(24, 0xFFFFFFFF);
    // The block is not copied in order: words 18 to 34 fill offsets 44 to 111, and words 1 to 17
    // follow at 112 to 179. Word 0 stands apart at offset 20.
    for (uint32_t w = 18; w <= 34; ++w) put(44 + (w - 18) * 4, block[w]);
    for (uint32_t w = 1; w <= 17; ++w) put(112 + (w - 1) * 4, block[w]);
    put(180, 1280);
    put(184, 14);
    const std::u16string text = u"Merge selected backup images.";
    // The text is UTF-16 from offset 200: 29 units, so 58 bytes up to offset 257. The zeros after
    // it end the string.
    std::memcpy(&expected[200], text.data(), text.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(m[i], expected[i]) << "offset " << i;
}

TEST_F(StepMessage, EachStepCarriesItsText) {
    for (const MergeStep step : {MergeStep::Merge, MergeStep::Modify, MergeStep::Delete})
        ASSERT_EQ(CMergeStepMessage::SendStepMessage(*CImgMergeInitInfo::Instance(), step), RC_OK);
    ASSERT_EQ(host.messages.size(), 3u);
    const char16_t* texts[] = {u"Merge selected backup images.", u"Modify related backup images.",
                               u"Delete temporary files."};
    for (size_t i = 0; i < 3; ++i) {
        // Read as a zero-terminated string, so a text without its end, or with leftovers behind
        // it, would not compare equal.
        const auto* sent = reinterpret_cast<const char16_t*>(host.messages[i].data() + hostmsg::kStepText);
        EXPECT_EQ(std::u16string(sent), texts[i]);
    }
}

TEST_F(StepMessage, AQuietHostGetsNothing) {
    Install(1);
    // The host is set up to fail, so a call made by mistake would change the returned code as well
    // as the list of messages.
    host.returned = MakeResult(1, 2, RC_FAILED);
    EXPECT_EQ(CMergeStepMessage::SendStepMessage(*CImgMergeInitInfo::Instance(), MergeStep::Delete), RC_OK);
    EXPECT_TRUE(host.messages.empty());
}

// The function and the context are taken away one at a time, because either gap alone must lead to
// a refusal. The check must come before the call: HostFunction uses the context as a pointer
// straight away.
TEST_F(StepMessage, NoFunctionOrNoContextIsRefused) {
    CImgMergeInitInfo::Instance()->SetCallback(nullptr, reinterpret_cast<uintptr_t>(&host), 0, block);
    EXPECT_EQ(ResultCode(CMergeStepMessage::SendStepMessage(*CImgMergeInitInfo::Instance(), MergeStep::Merge)),
              RC_INVALID_ARG);
    CImgMergeInitInfo::Instance()->SetCallback(&HostFunction, 0, 0, block);
    EXPECT_EQ(ResultCode(CMergeStepMessage::SendStepMessage(*CImgMergeInitInfo::Instance(), MergeStep::Merge)),
              RC_INVALID_ARG);
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(StepMessage, TheAnswerIsTheReplyWordWhenTheFunctionReturnsZero) {
    struct Case {
        uint32_t returned, replyWord, answer;
    } cases[] = {
        {0, 0, 0},
        {0, 0x703, 0x703},
        {0x105, 0x703, 0x105},  // a non-zero return wins
        {0x105, 0, 0x105},
    };
    for (const Case& c : cases) {
        host.returned = c.returned;
        host.replyWord = c.replyWord;
        EXPECT_EQ(CMergeStepMessage::SendStepMessage(*CImgMergeInitInfo::Instance(), MergeStep::Modify), c.answer);
    }
}

// The first call leaves ones in the block, so the second must clear them. With a null block simply
// ignored, the first three words would still be 1.
TEST(ImgMergeInitInfo, ANullHostBlockIsTakenAsZeros) {
    CImgMergeInitInfo info;
    const uint32_t ones[kHostBlockWords] = {1, 1, 1};
    info.SetCallback(&HostFunction, 5, 0, ones);
    info.SetCallback(&HostFunction, 5, 0, nullptr);
    for (uint32_t i = 0; i < kHostBlockWords; ++i) EXPECT_EQ(info.HostBlock()[i], 0u);
}

}  // namespace
}  // namespace imgmerge::test
