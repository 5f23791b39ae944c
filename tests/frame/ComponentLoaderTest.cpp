// Loading sibling components: the factory step's checks, the once-only load,
// and the real logging component found and accepted across shared objects.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/ComponentLoader.h"
#include "imgmerge/sibling/IKiln.h"
#include "imgmerge/sibling/ILog.h"
#include "imgmerge/sibling/ISteward.h"
#include "platform/Module.h"
#include "tests/frame/CaptureLog.h"

namespace imgmerge {
namespace {

namespace fs = std::filesystem;

struct IProbe : IVOCommon {};
struct IOther : IVOCommon {};

class CProbeObject : public IProbe {
public:
    uint32_t Release() override {
        delete this;
        return 0;
    }
    uint32_t AddRef() override { return 0; }
    Result QueryInterface(uint32_t, void**) override { return RC_UNSUPPORTED; }
};

// A sibling's factory as the loader meets it, counting what is asked of it.
template <class I>
class CFakeFactory : public CVoBaseCreator<I> {
public:
    explicit CFakeFactory(uint32_t typeId) : m_typeId(typeId) {}
    uint32_t Release() override {
        ++releases;
        return 0;
    }
    uint32_t AddRef() override { return 0; }
    Result QueryInterface(uint32_t, void**) override { return RC_UNSUPPORTED; }
    uint32_t GetTypeId() override { return m_typeId; }
    IVOCommon* CreateInstance() override {
        ++creations;
        return new CProbeObject();
    }
    int releases = 0, creations = 0;

private:
    uint32_t m_typeId;
};

// What the fake export hands out and answers.
IVoCreator* g_handedOut = nullptr;
Result g_answer = 0;
uint32_t g_askedVersion = 0, g_askedType = 0;

Result FakeExport(uint32_t version, uint32_t typeId, IVoCreator** factory) {
    g_askedVersion = version;
    g_askedType = typeId;
    *factory = g_handedOut;
    return g_answer;
}

class CreateFromExportTest : public testing::Test {
protected:
    IVOCommon* Create(IVoCreator* factory, Result answer, const char* name = "Probe", uint32_t typeId = 0x77000) {
        g_handedOut = factory;
        g_answer = answer;
        return CreateFromExport(&FakeExport, name, typeId, &IsCreatorOf<IProbe>);
    }
    test::ScopedCapture m_capture;
};

TEST_F(CreateFromExportTest, AMatchingFactoryMakesTheInstanceAndIsReleased) {
    CFakeFactory<IProbe> factory(0x77000);
    IVOCommon* instance = Create(&factory, 0);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(g_askedVersion, 0x10000u);
    EXPECT_EQ(g_askedType, 0x77000u);
    EXPECT_EQ(factory.creations, 1);
    EXPECT_EQ(factory.releases, 1);
    instance->Release();
    EXPECT_TRUE(m_capture.Traces().empty());
}

TEST_F(CreateFromExportTest, AFactoryOfAnotherInterfaceOrTypeIsReleasedUnused) {
    CFakeFactory<IOther> otherInterface(0x77000);
    EXPECT_EQ(Create(&otherInterface, 0), nullptr);
    EXPECT_EQ(otherInterface.creations, 0);
    EXPECT_EQ(otherInterface.releases, 1);

    CFakeFactory<IProbe> otherType(0x78000);
    EXPECT_EQ(Create(&otherType, 0), nullptr);
    EXPECT_EQ(otherType.creations, 0);
    EXPECT_EQ(otherType.releases, 1);

    EXPECT_EQ(Create(nullptr, 0), nullptr) << "success without a factory";
}

TEST_F(CreateFromExportTest, AnyBitSetInTheAnswerIsAFailure) {
    // Low twelve bits 0 would pass everywhere else; the loader wants exactly 0.
    for (const Result answer : {0x00100000u, 0x000F3000u, MakeResult(12, 0xF3, RC_UNSUPPORTED)}) {
        CFakeFactory<IProbe> factory(0x77000);
        EXPECT_EQ(Create(&factory, answer), nullptr) << std::hex << answer;
        EXPECT_EQ(factory.creations, 0);
        EXPECT_EQ(factory.releases, 0) << "a refused call handed out no reference";
    }
    EXPECT_TRUE(m_capture.Traces().empty()) << "only Steward and Kiln are traced";
}

TEST_F(CreateFromExportTest, StewardAndKilnFailuresAreTraced) {
    CFakeFactory<IProbe> factory(0x77000);
    EXPECT_EQ(Create(&factory, 0x00100000u, "Steward"), nullptr);
    EXPECT_EQ(CreateFromExport(nullptr, "Kiln", kTypeIdKiln, &IsCreatorOf<IKiln>), nullptr);
    EXPECT_EQ(CreateFromExport(nullptr, "Scribe", kTypeIdLog, &IsCreatorOf<ILog>), nullptr);

    const auto traces = m_capture.Traces();
    ASSERT_EQ(traces.size(), 2u);
    for (const auto& t : traces) {
        EXPECT_EQ(t.format, u"Failed to Load lib (Err=0x%x) %S");
        EXPECT_EQ(t.level, 1u);
        EXPECT_EQ(t.module, 243u);
    }
    EXPECT_EQ(traces[0].args, (std::vector<std::string>{test::Num(0x00100000u), "Steward"}));
    ASSERT_EQ(traces[1].args.size(), 2u);
    EXPECT_EQ(ResultCode(static_cast<uint32_t>(std::stoul(traces[1].args[0]))), RC_UNAVAILABLE)
        << "a missing library or export is code 0x002";
    EXPECT_EQ(traces[1].args[1], "Kiln");
}

TEST(LoadComponentExport, RefusesNamesTooLongForAModuleName) {
    const std::string longest(255, 'n'), tooLong(256, 'n');  // with ".dll": 259 and 260
    EXPECT_EQ(LoadComponentExport(tooLong.c_str()), nullptr);
    EXPECT_EQ(LoadComponentExport(longest.c_str()), nullptr);  // allowed, but there is no such library
    EXPECT_EQ(LoadComponentExport(nullptr), nullptr);
}

// ---- the real loader, each check in a fresh process -----------------------------
//
// The loader's once-flag and cache live for the process, so these run in a
// child started anew (death-test style "threadsafe") and report by exit code.

fs::path BuiltScribe() { return fs::path(IMGMERGE_BUILD_DIR) / "lib" / "libScribe.so"; }

// Where the loader looks first: the folder of the code that holds it.
fs::path LoaderFolder() { return plat::ModuleFolderOf(reinterpret_cast<const void*>(&LoadComponentExport)); }

// Removes a file when the scope ends.
struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

bool IsLoaded(const fs::path& library) {
    void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

int MissingComponentIsTriedOnce() {
    const std::string name = "FrameProbe" + std::to_string(getpid());
    const fs::path file = LoaderFolder() / ("lib" + name + ".so");
    if (fs::exists(file)) return 10;
    if (CreateComponent<ILog>(name.c_str(), kTypeIdLog) != nullptr) return 11;
    // The library turns up after the first request ...
    RemoveAtEnd cleanup{file};
    std::error_code ec;
    if (!fs::copy_file(BuiltScribe(), file, ec)) return 12;
    // ... and the second request still does not look for it.
    if (CreateComponent<ILog>(name.c_str(), kTypeIdLog) != nullptr) return 13;
    if (IsLoaded(file)) return 14;
    // A look of its own would have found and accepted it.
    VOCreateObjectFn fn = LoadComponentExport(name.c_str());
    if (!fn || !IsLoaded(file)) return 15;
    IVOCommon* log = CreateFromExport(fn, name.c_str(), kTypeIdLog, &IsCreatorOf<ILog>);
    if (!log) return 16;
    return 0;  // the logger is never released, as in the library
}

int PresentComponentIsCreatedAcrossSharedObjects(const fs::path& logFile) {
    const std::string name = "FrameScribe" + std::to_string(getpid());
    const fs::path file = LoaderFolder() / ("lib" + name + ".so");
    RemoveAtEnd cleanup{file};
    std::error_code ec;
    if (!fs::copy_file(BuiltScribe(), file, ec)) return 20;
    setenv("IMGMERGE_LOG", logFile.c_str(), 1);
    // The downcast of libScribe's factory to CVoBaseCreator<ILog> happens in
    // this program, the factory's class comes from the library.
    ILog* log = CreateComponent<ILog>(name.c_str(), kTypeIdLog);
    if (!log) return 21;
    ILog* second = CreateComponent<ILog>(name.c_str(), kTypeIdLog);
    if (!second || second == log) return 22;
    if (CreateComponent<ILog>(name.c_str(), kTypeIdLog + 1) != nullptr) return 23;  // the library refuses the type
    if (log->Trace(1, 243, u"%S %d", "across", 2) != 0) return 24;
    second->Release();
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("] across 2\n") == std::string::npos) return 25;
    return 0;
}

class ComponentLoaderProcess : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(fs::exists(BuiltScribe())) << BuiltScribe();
    }
};

TEST_F(ComponentLoaderProcess, AMissingComponentIsTriedOncePerProcess) {
    EXPECT_EXIT(_exit(MissingComponentIsTriedOnce()), testing::ExitedWithCode(0), "");
}

TEST_F(ComponentLoaderProcess, TheLoggingComponentIsFoundBesideTheLoaderAndAccepted) {
    char pattern[] = "/tmp/frame-loader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    EXPECT_EXIT(_exit(PresentComponentIsCreatedAcrossSharedObjects(dir / "trace.log")), testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace imgmerge
