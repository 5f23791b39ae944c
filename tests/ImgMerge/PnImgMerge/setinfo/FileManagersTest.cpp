// The file index and file list managers of the merge global parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/FileIndexManager.h"
#include "ImgMerge/PnImgMerge/setinfo/FileListManager.h"
#include "ImgMerge/PnImgMerge/run/MergeGlobalParamter.h"

namespace imgmerge::test {
namespace {

ImageRecord Record(uint32_t version, uint32_t fileNumber, const std::u16string& path) {
    ImageRecord record{};
    record.version = version;
    record.fileNumber = fileNumber;
    std::memcpy(record.path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return record;
}

TEST(FileIndexManager, AKeyKeepsItsFirstValue) {
    CFileIndexManager manager;
    ASSERT_EQ(manager.Add(3, 3), RC_OK);
    ASSERT_EQ(manager.Add(5, 9), RC_OK);
    ASSERT_EQ(manager.Add(5, 7), RC_OK);
    uint32_t value = 0;
    ASSERT_EQ(manager.GetFileIndex(5, &value), RC_OK);
    EXPECT_EQ(value, 9u);
    ASSERT_EQ(manager.GetFileIndex(3, &value), RC_OK);
    EXPECT_EQ(value, 3u);
    value = 77;
    EXPECT_EQ(ResultCode(manager.GetFileIndex(4, &value)), RC_INVALID_ARG);
    EXPECT_EQ(value, 77u);
}

TEST(FileListManager, ListsByTheLastFileOfTheirVersion) {
    CFileListManager manager;
    ImageRecord a = Record(1, 2, u"/s/set_2.kzi"), b = Record(1, 3, u"/s/set_3.kzi");
    ASSERT_EQ(manager.AddToFileListManager(ImgRecordList{&a, &b}), RC_OK);
    std::vector<VoFileRequest> requests(2);
    const std::u16string p4 = u"/s/set_4.kzi", p5 = u"/s/set_5.kzi";
    requests[0].fileNumber = 4;
    requests[1].fileNumber = 5;
    std::memcpy(requests[0].path, p4.c_str(), (p4.size() + 1) * 2);
    std::memcpy(requests[1].path, p5.c_str(), (p5.size() + 1) * 2);
    ASSERT_EQ(manager.AddToFileListManager(requests), RC_OK);

    CFileListManager::PathList paths = {u"kept"};
    ASSERT_EQ(manager.GetFileList(3, &paths), RC_OK);
    EXPECT_EQ(paths, (CFileListManager::PathList{u"kept", u"/s/set_2.kzi", u"/s/set_3.kzi"})) << "appended";
    paths.clear();
    ASSERT_EQ(manager.GetFileList(5, &paths), RC_OK);
    EXPECT_EQ(paths, (CFileListManager::PathList{p4, p5}));

    EXPECT_EQ(ResultCode(manager.AddFileList(3, {u"other"})), RC_INVALID_ARG);
    paths.clear();
    ASSERT_EQ(manager.GetFileList(3, &paths), RC_OK);
    EXPECT_EQ(paths.size(), 2u) << "the first list stays";
    EXPECT_EQ(ResultCode(manager.GetFileList(2, &paths)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(manager.AddToFileListManager(ImgRecordList{})), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(manager.AddToFileListManager(std::vector<VoFileRequest>{})), RC_INVALID_ARG);
}

TEST(MergeGlobalParamter, RefusesANullMerger) {
    CMergeGlobalParamter builder;
    MergeGlobalParams params;
    EXPECT_EQ(ResultCode(builder.InitGlobalParamter(nullptr, &params)), RC_INVALID_ARG);
}

}  // namespace
}  // namespace imgmerge::test
