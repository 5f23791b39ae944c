/*
 * Drives the disc recorder through its interface, first as an object made in the test and then out
 * of libKiln.so. The fixture points the disc folder variable into a temporary folder, where
 * recorder n writes below discs/sr<n>, so results are checked as ordinary files. The calls have a
 * fixed order: select a recorder, open a file, write, close. Wrong order, bad places and injected
 * write errors must each give their own result code. The library tests add the reference counting
 * that decides whether the library may be unloaded.
 */
#include "components/Kiln/KilnRecorder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "KilnTestSupport.h"
#include "frame/ComponentLoader.h"
#include "platform/FaultInjection.h"
#include "support/TempFolder.h"

namespace imgmerge {
namespace {

using test::ScopedEnvironment;
using test::TempFolder;

class KilnRecorderTest : public testing::Test {
protected:
    // A fault that was armed but not used up would otherwise hit the next test.
    void TearDown() override { plat::fault::Disarm(); }

    TempFolder m_dir;
    // Declared after m_dir because its value is built from it. Members go in reverse order, so the
    // variable is put back before the folder object ends.
    ScopedEnvironment m_discs{kKilnFolderVariable, m_dir / "discs"};
    ComPtr<IKiln> m_kiln{new CKilnRecorder()};
};

TEST_F(KilnRecorderTest, EachRecorderWritesItsOwnDiscFolder) {
    ASSERT_EQ(m_kiln->SelectRecorder(3), RC_OK);
    ASSERT_EQ(m_kiln->OpenDiscFile(u"set/week 1/disk_0.kzi"), RC_OK);
    ASSERT_EQ(m_kiln->WriteDiscFile("head", 4), RC_OK);
    // A write of no bytes succeeds and leaves no trace: the file reads "headtail".
    ASSERT_EQ(m_kiln->WriteDiscFile("", 0), RC_OK);
    ASSERT_EQ(m_kiln->WriteDiscFile("tail", 4), RC_OK);
    ASSERT_EQ(m_kiln->CloseDiscFile(), RC_OK);
    // Another recorder can be chosen now because the file of recorder 3 is closed.
    ASSERT_EQ(m_kiln->SelectRecorder(0), RC_OK);
    ASSERT_EQ(m_kiln->OpenDiscFile(u"disk_1.kzi"), RC_OK);
    ASSERT_EQ(m_kiln->CloseDiscFile(), RC_OK);
    // The list is sorted, so sr0 comes first although its file was made last.
    EXPECT_EQ(test::FilesBelow(m_dir.Path()), "discs/sr0/disk_1.kzi discs/sr3/set/week 1/disk_0.kzi");
    EXPECT_EQ(test::ReadWholeFile(m_dir / "discs/sr3/set/week 1/disk_0.kzi"), "headtail");
    EXPECT_EQ(test::ReadWholeFile(m_dir / "discs/sr0/disk_1.kzi"), "");
}

TEST_F(KilnRecorderTest, PlacesThatLeaveTheDiscAreRefused) {
    ASSERT_EQ(m_kiln->SelectRecorder(0), RC_OK);
    // Not just places outside the disc are refused: an empty, "." or ".." part is enough. "set/.."
    // would end at the disc's own root, and "set/" has an empty last part.
    for (const char16_t* place : {u"", u"/etc/disk_0.kzi", u"../disk_0.kzi", u"..", u"set/../../../disk_0.kzi",
                                  u"set/..", u"./disk_0.kzi", u"set//disk_0.kzi", u"set/", u"."}) {
        SCOPED_TRACE(plat::Utf16ToUtf8(place));
        EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(place)), RC_INVALID_ARG);
    }
    EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(nullptr)), RC_INVALID_ARG);
    EXPECT_EQ(test::FilesBelow(m_dir.Path()), "");
    // The place has to be checked before the folders are made, or a refused call would leave
    // discs/sr0 behind.
    EXPECT_FALSE(test::PathExists(m_dir / "discs")) << "nothing made for a refused place";
    // Names that only look like dot names are ordinary names.
    EXPECT_EQ(m_kiln->OpenDiscFile(u"..set/.disk_0.kzi"), RC_OK);
    EXPECT_EQ(m_kiln->CloseDiscFile(), RC_OK);
    EXPECT_TRUE(test::PathExists(m_dir / "discs/sr0/..set/.disk_0.kzi"));
}

TEST_F(KilnRecorderTest, ItIsUsedInOrderOneFileAtATime) {
    EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(u"a.kzi")), RC_NOT_READY) << "no recorder yet";
    // Recorder numbers start at 0, so the count itself is the first one out of range. The refused
    // call selects nothing.
    EXPECT_EQ(ResultCode(m_kiln->SelectRecorder(kKilnRecorders)), RC_INVALID_ARG);
    EXPECT_EQ(ResultCode(m_kiln->WriteDiscFile("x", 1)), RC_NOT_READY);
    EXPECT_EQ(ResultCode(m_kiln->CloseDiscFile()), RC_NOT_READY);
    ASSERT_EQ(m_kiln->SelectRecorder(25), RC_OK);
    ASSERT_EQ(m_kiln->OpenDiscFile(u"a.kzi"), RC_OK);
    // With a.kzi open, neither a second file nor another recorder is accepted, and both refusals
    // leave a.kzi open for the close below.
    EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(u"b.kzi")), RC_BUSY);
    EXPECT_EQ(ResultCode(m_kiln->SelectRecorder(1)), RC_BUSY);
    // A null pointer with a length above zero is an argument error, and the file can still be
    // closed normally.
    EXPECT_EQ(ResultCode(m_kiln->WriteDiscFile(nullptr, 1)), RC_INVALID_ARG);
    ASSERT_EQ(m_kiln->CloseDiscFile(), RC_OK);
    EXPECT_EQ(ResultCode(m_kiln->CloseDiscFile()), RC_NOT_READY);
    EXPECT_EQ(ResultCode(m_kiln->Reserved5()), RC_UNSUPPORTED);
    EXPECT_EQ(ResultCode(m_kiln->Reserved18()), RC_UNSUPPORTED);
    void* out = &out;
    EXPECT_EQ(ResultCode(m_kiln->QueryInterface(1, &out)), RC_UNSUPPORTED);
}

TEST_F(KilnRecorderTest, ADiscFileIsWrittenOnceAndNeedsADiscFolder) {
    ASSERT_EQ(m_kiln->SelectRecorder(0), RC_OK);
    ASSERT_EQ(m_kiln->OpenDiscFile(u"a.kzi"), RC_OK);
    ASSERT_EQ(m_kiln->WriteDiscFile("first", 5), RC_OK);
    ASSERT_EQ(m_kiln->CloseDiscFile(), RC_OK);
    // The recorder is still selected after the close, so this failure comes from the existing
    // file, whose content must stay as it was.
    EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(u"a.kzi")), RC_OPEN_FAILED);
    EXPECT_EQ(test::ReadWholeFile(m_dir / "discs/sr0/a.kzi"), "first");

    // The recorder was selected while the variable was set, so the refusal shows that the folder
    // is looked up when a file is opened.
    ScopedEnvironment none(kKilnFolderVariable, std::nullopt);
    EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(u"b.kzi")), RC_NOT_READY);
    // An empty value counts like a missing one. The two scopes end in reverse order, which brings
    // back the fixture's value last.
    ScopedEnvironment empty(kKilnFolderVariable, "");
    EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(u"b.kzi")), RC_NOT_READY);
}

TEST_F(KilnRecorderTest, AFullDiscAndAFailedCompletionAreReported) {
    ASSERT_EQ(m_kiln->SelectRecorder(0), RC_OK);
    ASSERT_EQ(m_kiln->OpenDiscFile(u"a.kzi"), RC_OK);
    // Each fault is armed right before the call that is to meet it. ENOSPC becomes the disc-full
    // code, while another error such as EIO becomes the general write failure.
    plat::fault::Arm(1, plat::fault::Kind::Fail, ENOSPC);
    EXPECT_EQ(ResultCode(m_kiln->WriteDiscFile("abc", 3)), RC_DISK_FULL);
    plat::fault::Arm(1, plat::fault::Kind::Fail, EIO);
    EXPECT_EQ(ResultCode(m_kiln->WriteDiscFile("abc", 3)), RC_WRITE_FAILED);
    // A write that stores fewer bytes than asked is reported as a full disc too. The file has
    // stayed open through the failed writes, or this would be RC_NOT_READY.
    plat::fault::Arm(1, plat::fault::Kind::ShortWrite);
    EXPECT_EQ(ResultCode(m_kiln->WriteDiscFile("abcdef", 6)), RC_DISK_FULL);
    plat::fault::Arm(1, plat::fault::Kind::Fail, EIO);
    // A failing close still ends the file, so the caller must not try it again.
    EXPECT_EQ(ResultCode(m_kiln->CloseDiscFile()), RC_WRITE_FAILED);
    EXPECT_EQ(ResultCode(m_kiln->CloseDiscFile()), RC_NOT_READY) << "closed all the same";
    plat::fault::Arm(1, plat::fault::Kind::Fail, ENOSPC);
    EXPECT_EQ(ResultCode(m_kiln->OpenDiscFile(u"set/b.kzi")), RC_DISK_FULL) << "its folder cannot be made";
}

// ---- libKiln.so ---------------------------------------------------------------

TEST(KilnLibrary, ExportsOnlyTheRecorderFactory) {
    const std::string path = std::string(IMGMERGE_BUILD_DIR) + "/lib/libKiln.so";
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the library's names out of the global lookup.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<VOCreateObjectFn>(dlsym(library, "VOCreateObject"));
    auto canUnload = reinterpret_cast<VOCanUnloadNowFn>(dlsym(library, "VOCanUnloadNow"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(dlsym(library, "_ZN8imgmerge10ModuleLockEv"), nullptr) << "nothing else is visible";

    // A marker address that is never dereferenced. It shows that a refused request leaves the
    // caller's pointer alone.
    auto* const sentinel = reinterpret_cast<IVoCreator*>(0x5A5A);
    IVoCreator* factory = sentinel;
    EXPECT_EQ(ResultCode(create(0x10000, kTypeIdImgMerger, &factory)), RC_UNSUPPORTED);
    // Differs from the accepted call below in its first argument alone, and has a result code of
    // its own.
    EXPECT_EQ(ResultCode(create(0x10001, kTypeIdKiln, &factory)), RC_UNAVAILABLE);
    EXPECT_EQ(factory, sentinel);
    EXPECT_EQ(canUnload(), 1u);
    ASSERT_EQ(create(0x10000, kTypeIdKiln, &factory), 0u);
    EXPECT_EQ(factory->GetTypeId(), kTypeIdKiln);
    IVOCommon* object = factory->CreateInstance();
    // The factory goes before its product is used, so the recorder has to hold its own count on
    // the library.
    factory->Release();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(canUnload(), 0u) << "the recorder is counted";
    object->Release();
    EXPECT_EQ(canUnload(), 1u);
    // The recorder's code lives in the library, so the close comes after the last release.
    dlclose(library);
}

TEST(KilnLibrary, TheLoaderFindsAndAcceptsIt) {
    TempFolder dir;
    ScopedEnvironment discs(kKilnFolderVariable, dir / "discs");
    // The cast of libKiln's factory to CVoBaseCreator<IKiln> happens here,
    // the factory's class comes from the library.
    ComPtr<IKiln> kiln(CreateComponent<IKiln>("Kiln", kTypeIdKiln));
    ASSERT_TRUE(kiln) << "libKiln.so not found or its factory refused";
    ComPtr<IKiln> second(CreateComponent<IKiln>("Kiln", kTypeIdKiln));
    ASSERT_TRUE(second);
    // Both recorders are alive here, so equal addresses would mean one shared object with one
    // shared open file.
    EXPECT_NE(second.Get(), kiln.Get()) << "a new recorder per request";
    ASSERT_EQ(kiln->SelectRecorder(1), RC_OK);
    ASSERT_EQ(kiln->OpenDiscFile(u"a.kzi"), RC_OK);
    ASSERT_EQ(kiln->WriteDiscFile("disc", 4), RC_OK);
    ASSERT_EQ(kiln->CloseDiscFile(), RC_OK);
    EXPECT_EQ(test::ReadWholeFile(dir / "discs/sr1/a.kzi"), "disc");
}

}  // namespace
}  // namespace imgmerge
