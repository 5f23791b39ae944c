// Class factories and the body of a library's VOCreateObject.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "frame/ModuleExports.h"
#include "frame/VoCreator.h"

namespace imgmerge {
namespace {

// Exercises CVoCreator and ExportCreateObject with a tiny interface and two implementations, one
// that constructs and one that throws. Factories and objects both move the process-wide
// ModuleCount, so the tests that watch it take a base value first and check differences from it,
// and each test leaves the count where it found it. The creator tests use local factories, while
// the export tests go through Create and reach one shared factory.
struct IWidget : IVOCommon {
    virtual uint32_t Id() = 0;
};

class CWidget : public CInterfaceImpl<IWidget> {
public:
    CWidget() { ++s_constructed; }
    uint32_t Id() override { return 0xABCD; }
    static inline int s_constructed = 0;

private:
    // Being private, the destructor stops a test from deleting a widget directly or placing one on
    // the stack; widgets are given back through Release.
    ~CWidget() override = default;
};

class CBrokenWidget : public CInterfaceImpl<IWidget> {
public:
    CBrokenWidget() { throw std::bad_alloc(); }  // a member that cannot get its memory
    uint32_t Id() override { return 0; }
};

TEST(CVoCreator, MakesCountedObjectsOfItsClass) {
    CVoCreator<IWidget, CWidget> factory(0x42000);
    const int32_t base = ModuleCount();
    EXPECT_EQ(factory.GetTypeId(), 0x42000u);

    // The constructor counter is static and keeps its value between tests, so only the increase is
    // compared.
    const int before = CWidget::s_constructed;
    IVOCommon* made = factory.CreateInstance();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(CWidget::s_constructed, before + 1);
    EXPECT_EQ(ModuleCount(), base + 1) << "the new object holds one reference";
    auto* widget = static_cast<IWidget*>(made);
    EXPECT_EQ(widget->Id(), 0xABCDu);
    IVOCommon* another = factory.CreateInstance();
    EXPECT_NE(another, made);
    another->Release();
    widget->Release();
    EXPECT_EQ(ModuleCount(), base);
}

TEST(CVoCreator, ItsReferencesAreOnlyCounted) {
    CVoCreator<IWidget, CWidget> factory(0x42000);
    const int32_t base = ModuleCount();
    EXPECT_EQ(factory.AddRef(), 0u);
    EXPECT_EQ(ModuleCount(), base + 1);
    EXPECT_EQ(factory.Release(), 0u);
    EXPECT_EQ(factory.Release(), 0u);  // a static object: Release never deletes it
    // One AddRef and two Releases leave the count one below base; the AddRef that follows restores
    // it for later tests.
    EXPECT_EQ(ModuleCount(), base - 1);
    factory.AddRef();
    // The variable's own address serves as a recognisable value, so a refused query that wrote
    // anything, even null, would show.
    void* target = &target;
    EXPECT_EQ(ResultCode(factory.QueryInterface(1, &target)), RC_UNSUPPORTED);
    EXPECT_EQ(target, &target);
    EXPECT_EQ(ResultCode(factory.QueryInterface(1, nullptr)), RC_NO_OBJECT);
    EXPECT_EQ(factory.GetTypeId(), 0x42000u);
}

TEST(CVoCreator, AFailedConstructionGivesNoObjectAndNoCount) {
    CVoCreator<IWidget, CBrokenWidget> factory(0x43000);
    const int32_t base = ModuleCount();
    // The std::bad_alloc from the constructor must not reach the caller: it becomes a null result,
    // and a count taken for the object would show in the next check.
    EXPECT_EQ(factory.CreateInstance(), nullptr);
    EXPECT_EQ(ModuleCount(), base);
}

TEST(CVoCreator, IsRecognisedByTheInterfaceItMakes) {
    CVoCreator<IWidget, CWidget> factory(0x42000);
    IVoCreator* plain = &factory;
    EXPECT_NE(dynamic_cast<CVoBaseCreator<IWidget>*>(plain), nullptr);
    // CVoBaseCreator<IVOCommon> is a separate class from CVoBaseCreator<IWidget>, although IWidget
    // derives from IVOCommon, so this cast gives null.
    EXPECT_EQ(dynamic_cast<CVoBaseCreator<IVOCommon>*>(plain), nullptr);
}

constexpr uint32_t kExported = 0xF3000;

Result Create(uint32_t version, uint32_t typeId, IVoCreator** factory) {
    return ExportCreateObject<IWidget, CWidget>(version, typeId, factory, kExported);
}

TEST(ExportCreateObject, ChecksOutPointerVersionAndTypeInThatOrder) {
    auto* const sentinel = reinterpret_cast<IVoCreator*>(0x5A5A);
    struct Case {
        uint32_t version, typeId;
        bool withOut;
        uint32_t code;
    };
    const Case cases[] = {
        {0x10001, kExported, true, RC_UNAVAILABLE},  {0xFFFFFFFF, kExported, true, RC_UNAVAILABLE},
        {0x10000, 0x6000, true, RC_UNSUPPORTED},     {0x10000, kExported + 1, true, RC_UNSUPPORTED},
        {0x10000, kExported, false, RC_INVALID_ARG}, {0x10000, 0x6000, false, RC_INVALID_ARG},
        {0x10001, 0x6000, false, RC_INVALID_ARG},    {0x10001, 0x6000, true, RC_UNAVAILABLE},
    };
    const int32_t base = ModuleCount();
    for (const Case& c : cases) {
        IVoCreator* factory = sentinel;
        const Result r = Create(c.version, c.typeId, c.withOut ? &factory : nullptr);
        EXPECT_EQ(ResultCode(r), c.code) << std::hex << c.version << " " << c.typeId << " " << c.withOut;
        EXPECT_EQ(ResultModule(r), 0xF3u);
        EXPECT_EQ(factory, sentinel) << "target untouched";
    }
    EXPECT_EQ(ModuleCount(), base) << "refusals hand out no reference";
}

TEST(ExportCreateObject, HandsOutTheOneFactoryWithAReferenceEachTime) {
    const int32_t base = ModuleCount();
    IVoCreator* first = nullptr;
    IVoCreator* second = nullptr;
    ASSERT_EQ(Create(0x10000, kExported, &first), 0u);
    ASSERT_EQ(Create(0x10000, kExported, &second), 0u);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(ModuleCount(), base + 2);
    EXPECT_EQ(first->GetTypeId(), kExported);
    EXPECT_NE(dynamic_cast<CVoBaseCreator<IWidget>*>(first), nullptr);
    IVOCommon* widget = first->CreateInstance();
    ASSERT_NE(widget, nullptr);
    // Both factory references go first while the widget lives on, which leaves just the widget's
    // own count, base + 1.
    first->Release();
    second->Release();
    EXPECT_EQ(ModuleCount(), base + 1) << "the object keeps the library counted";
    widget->Release();
    EXPECT_EQ(ModuleCount(), base);
    // Versions below the current one are served too.
    ASSERT_EQ(Create(0x0FFFF, kExported, &first), 0u);
    first->Release();
}

}  // namespace
}  // namespace imgmerge
