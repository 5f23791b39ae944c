// The image-set information wrapper: the choice of reader, forwarding, one
// call at a time.
#include <gtest/gtest.h>

#include <cstring>

#include "ImgMerge/PnImgMerge/setinfo/DiskImgInfo.h"

namespace imgmerge::test {
namespace {

// What the scripted readers did, shared by every reader a test makes.
struct ReaderLog {
    Result currentOpen = RC_OK;
    Result olderOpen = RC_OK;
    int currentMade = 0, olderMade = 0;
    int released = 0;
    int closed = 0;
    std::u16string opened;
    IDiskImgInfo* reenter = nullptr;  // a call made from inside GetImgInfo
    Result reentered = RC_OK;
    bool failAllocation = false;
};
ReaderLog* g_log = nullptr;

class ScriptedReader : public CPlainCountImpl<IDiskImgInfo> {
public:
    explicit ScriptedReader(Result openResult, uint32_t tag) : m_open(openResult), m_tag(tag) {}
    Result Open(const char16_t* path) override {
        g_log->opened = path ? path : u"";
        return m_open;
    }
    Result GetImgInfo(void* block) override {
        if (g_log->reenter) g_log->reentered = g_log->reenter->GetVersionList(nullptr, 0);
        std::memcpy(block, &m_tag, sizeof m_tag);
        return RC_OK;
    }
    Result GetVersionList(void*, uint32_t capacity) override {
        return capacity == 7 ? MakeResult(5, 9, RC_FAILED) : RC_OK;
    }
    Result Reserved7() override { return RC_OK; }
    Result Reserved8() override { return RC_OK; }
    Result Reserved9() override { return RC_OK; }
    Result Reserved10() override { return RC_OK; }
    Result Reserved11() override { return RC_OK; }
    Result Reserved12() override { return RC_OK; }
    Result SetPassword(const char16_t*, uint32_t length) override { return length; }
    Result Close() override {
        ++g_log->closed;
        return RC_OK;
    }
    Result Reserved15() override { return RC_OK; }
    Result Reserved16() override { return MakeResult(16, 1, RC_UNSUPPORTED); }

protected:
    ~ScriptedReader() override { ++g_log->released; }
    void CloseBeforeDelete() override { Close(); }

private:
    Result m_open;
    uint32_t m_tag;
};

IDiskImgInfo* MakeCurrent() {
    if (g_log->failAllocation) return nullptr;
    ++g_log->currentMade;
    return new ScriptedReader(g_log->currentOpen, 1);
}
IDiskImgInfo* MakeOlder() {
    ++g_log->olderMade;
    return new ScriptedReader(g_log->olderOpen, 2);
}

class DiskImgInfoTest : public ::testing::Test {
protected:
    DiskImgInfoTest() {
        g_log = &log;
        previous = CDiskImgInfo::SetReaderFactories({&MakeCurrent, &MakeOlder});
    }
    ~DiskImgInfoTest() override {
        info.Reset();
        CDiskImgInfo::SetReaderFactories(previous);
        g_log = nullptr;
    }
    uint32_t OpenedTag() {
        uint32_t tag = 0;
        uint8_t block[260] = {};
        EXPECT_EQ(info->GetImgInfo(block), RC_OK);
        std::memcpy(&tag, block, sizeof tag);
        return tag;
    }

    ReaderLog log;
    DiskImgReaderFactories previous;
    ComPtr<IDiskImgInfo> info{new CDiskImgInfo()};
};

TEST_F(DiskImgInfoTest, ACurrentFormatFileIsReadByTheCurrentReader) {
    ASSERT_EQ(info->Open(u"/set/a.kzi"), RC_OK);
    EXPECT_EQ(log.opened, u"/set/a.kzi");
    EXPECT_EQ(log.olderMade, 0);
    EXPECT_EQ(OpenedTag(), 1u);
}

TEST_F(DiskImgInfoTest, OnlyNotTheCurrentFormatFallsBackToTheOlderReader) {
    log.currentOpen = MakeResult(40, MODULE_MERGE, RC_FAILED);
    ASSERT_EQ(info->Open(u"/set/a.kzi"), RC_OK);
    EXPECT_EQ(log.olderMade, 1);
    EXPECT_EQ(log.released, 1) << "the refused current reader is released";
    EXPECT_EQ(OpenedTag(), 2u);
}

TEST_F(DiskImgInfoTest, AnyOtherFailureIsTheAnswer) {
    const Result failure = MakeResult(41, MODULE_MERGE, RC_BAD_FILE_SIZE);
    log.currentOpen = failure;
    EXPECT_EQ(info->Open(u"/set/a.kzi"), failure);
    EXPECT_EQ(log.olderMade, 0);
    EXPECT_EQ(log.released, 1);
    EXPECT_EQ(ResultCode(info->GetImgInfo(nullptr)), RC_FAILED) << "still closed";
}

TEST_F(DiskImgInfoTest, BothReadersRefusingGiveTheOlderReadersCode) {
    log.currentOpen = MakeResult(40, MODULE_MERGE, RC_FAILED);
    log.olderOpen = MakeResult(42, MODULE_MERGE, RC_BAD_DATA);
    EXPECT_EQ(info->Open(u"/set/a.kzi"), log.olderOpen);
    EXPECT_EQ(log.released, 2);
}

TEST_F(DiskImgInfoTest, WithoutAnOlderReaderTheCurrentCodeIsTheAnswer) {
    CDiskImgInfo::SetReaderFactories({&MakeCurrent, nullptr});
    log.currentOpen = MakeResult(40, MODULE_MERGE, RC_FAILED);
    EXPECT_EQ(info->Open(u"/set/a.kzi"), log.currentOpen);
}

TEST_F(DiskImgInfoTest, WithoutAnyReaderEveryFileIsNotOfTheCurrentFormat) {
    CDiskImgInfo::SetReaderFactories({});
    const Result r = info->Open(u"/set/a.kzi");
    EXPECT_EQ(ResultCode(r), RC_FAILED);
    EXPECT_EQ(ResultModule(r), MODULE_MERGE);
}

TEST_F(DiskImgInfoTest, AReaderThatCannotBeMadeIsOutOfMemory) {
    log.failAllocation = true;
    EXPECT_EQ(ResultCode(info->Open(u"/set/a.kzi")), RC_NO_MEMORY);
}

TEST_F(DiskImgInfoTest, ForwardsArgumentsAndResultsOnceOpen) {
    EXPECT_EQ(ResultCode(info->SetPassword(u"pw", 4)), RC_FAILED) << "closed: 0x001";
    ASSERT_EQ(info->Open(u"/set/a.kzi"), RC_OK);
    EXPECT_EQ(info->SetPassword(u"pw", 4), 4u);
    EXPECT_EQ(info->GetVersionList(nullptr, 7), MakeResult(5, 9, RC_FAILED));
    EXPECT_EQ(info->Reserved16(), MakeResult(16, 1, RC_UNSUPPORTED));
}

TEST_F(DiskImgInfoTest, OpenWhenOpenDoesNothing) {
    ASSERT_EQ(info->Open(u"/set/a.kzi"), RC_OK);
    ASSERT_EQ(info->Open(u"/set/b.kzi"), RC_OK);
    EXPECT_EQ(log.currentMade, 1);
    EXPECT_EQ(log.opened, u"/set/a.kzi");
}

TEST_F(DiskImgInfoTest, CloseReleasesTheReaderAndAllowsAnotherOpen) {
    EXPECT_EQ(ResultCode(info->Close()), RC_FAILED) << "nothing open";
    ASSERT_EQ(info->Open(u"/set/a.kzi"), RC_OK);
    ASSERT_EQ(info->Close(), RC_OK);
    EXPECT_EQ(log.closed, 2) << "Close, then the last Release closes again";
    EXPECT_EQ(log.released, 1);
    EXPECT_EQ(ResultCode(info->GetImgInfo(nullptr)), RC_FAILED);
    ASSERT_EQ(info->Open(u"/set/b.kzi"), RC_OK);
    EXPECT_EQ(log.currentMade, 2);
}

TEST_F(DiskImgInfoTest, ReleaseReleasesTheReader) {
    ASSERT_EQ(info->Open(u"/set/a.kzi"), RC_OK);
    info.Reset();
    EXPECT_EQ(log.released, 1);
}

TEST_F(DiskImgInfoTest, ASecondCallDuringACallIsRefusedAsBusy) {
    ASSERT_EQ(info->Open(u"/set/a.kzi"), RC_OK);
    log.reenter = info.Get();
    EXPECT_EQ(OpenedTag(), 1u);
    EXPECT_EQ(ResultCode(log.reentered), RC_BUSY);
    log.reenter = nullptr;
    EXPECT_EQ(info->GetVersionList(nullptr, 0), RC_OK) << "the busy mark is gone after the call";
}

TEST_F(DiskImgInfoTest, CountsInTheModuleCounter) {
    const int32_t before = ModuleCount();
    {
        ComPtr<IDiskImgInfo> other(new CDiskImgInfo());
        ASSERT_EQ(other->Open(u"/set/a.kzi"), RC_OK);
        EXPECT_EQ(ModuleCount(), before + 1);
    }
    EXPECT_EQ(ModuleCount(), before);
}

}  // namespace
}  // namespace imgmerge::test
