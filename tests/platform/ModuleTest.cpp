#include <gtest/gtest.h>

#include <string>

#include "platform/Module.h"
#include "platform/Platform.h"

namespace imgmerge::plat {
namespace {

void AnchorInTheTestProgram() {}

// libImTestSibling.so lies only in the test program's folder, which is on no
// search path: finding it proves the lookup beside the loading module.
TEST(Module, LoadsASiblingBesideTheLoadingModule) {
    const void* anchor = reinterpret_cast<const void*>(&AnchorInTheTestProgram);
    EXPECT_EQ(ModuleFolderOf(anchor), std::string(IMGMERGE_BUILD_DIR) + "/bin");
    void* module = LoadSiblingLibrary("ImTestSibling", anchor);
    ASSERT_NE(module, nullptr);
    using Answer = int (*)();
    auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "ImTestSiblingAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "NotExported"), nullptr);
    FreeLibrary(module);

    EXPECT_EQ(LoadSiblingLibrary("NoSuchSibling", anchor), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "ImTestSiblingAnswer"), nullptr);
}

TEST(Module, HostExecutableIsThisProgram) {
    std::u16string path;
    ASSERT_TRUE(GetHostExecutablePath(&path));
    EXPECT_EQ(Utf16ToUtf8(path), std::string(IMGMERGE_BUILD_DIR) + "/bin/test_platform");
}

}  // namespace
}  // namespace imgmerge::plat
