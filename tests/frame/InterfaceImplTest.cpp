// The two counting styles and the module counter they feed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "frame/InterfaceImpl.h"

namespace imgmerge {
namespace {

// Checks reference counting on small probe objects that implement one interface through two base
// templates. The probes report destruction, and for style B also closing, through pointers to
// locals of the test, so the outcome can still be read after the object is gone. Each test that
// reads the module counter takes its value first and compares against that base, because the
// counter is shared by the whole process. Style A moves that counter with each reference, style B
// leaves it alone, and the last test follows one reference through the smart pointer's copy, move
// and detach.
struct IThing : IVOCommon {
    virtual int Value() = 0;
};

// Style A object that reports its own destruction.
class CCounted : public CInterfaceImpl<IThing> {
public:
    explicit CCounted(bool* destroyed) : m_destroyed(destroyed) {}
    int Value() override { return 7; }

private:
    // Private, so a CCounted can be neither put on the stack nor deleted by a test; the last
    // Release is the way to end it.
    ~CCounted() override { *m_destroyed = true; }
    bool* m_destroyed;
};

class CThrowingMember {
public:
    // Throws while the enclosing object is being built, after its base is complete and before its
    // own constructor body runs.
    CThrowingMember() { throw std::runtime_error("member"); }
};

// Style A object whose construction fails after the base is built.
class CFailsToConstruct : public CInterfaceImpl<IThing> {
public:
    int Value() override { return 0; }

private:
    CThrowingMember m_member;
};

TEST(CInterfaceImpl, EveryReferenceIsCountedInTheModuleCounter) {
    const int32_t base = ModuleCount();
    bool destroyed = false;
    IThing* thing = new CCounted(&destroyed);
    EXPECT_EQ(ModuleCount(), base + 1) << "construction holds the first reference";
    // Style A returns 0 from AddRef and Release whatever the count is, so callers can't learn the
    // count from the result; the module counter shows it instead.
    EXPECT_EQ(thing->AddRef(), 0u);
    EXPECT_EQ(thing->AddRef(), 0u);
    // One reference from construction plus two from AddRef gives base + 3. Two releases bring it
    // back to base + 1 with the object still alive.
    EXPECT_EQ(ModuleCount(), base + 3);
    EXPECT_EQ(thing->Release(), 0u);
    EXPECT_EQ(thing->Release(), 0u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(ModuleCount(), base + 1);
    EXPECT_EQ(thing->Value(), 7);
    EXPECT_EQ(thing->Release(), 0u);
    EXPECT_TRUE(destroyed) << "the release that brings the count to 0 deletes";
    EXPECT_EQ(ModuleCount(), base);
}

TEST(CInterfaceImpl, QueryInterfaceNeverHandsOutAnInterface) {
    bool destroyed = false;
    IThing* thing = new CCounted(&destroyed);
    void* target = &destroyed;
    const Result withOut = thing->QueryInterface(0x1234, &target);
    EXPECT_EQ(ResultCode(withOut), RC_UNSUPPORTED);
    EXPECT_EQ(ResultModule(withOut), 0xF3u);
    // Style A leaves the caller's pointer as it was on refusal, whereas style B sets it to null. A
    // caller must go by the result here, not by the pointer.
    EXPECT_EQ(target, &destroyed) << "target untouched";
    EXPECT_EQ(ResultCode(thing->QueryInterface(0x1234, nullptr)), RC_NO_OBJECT);
    thing->Release();
}

TEST(CInterfaceImpl, AFailedConstructionLeavesTheCounterAsItWas) {
    const int32_t base = ModuleCount();
    // The derived destructor doesn't run for an object that never finished construction. Whatever
    // the base counted has to be taken back as the base is unwound, or the module counter would
    // stay one too high.
    EXPECT_THROW(new CFailsToConstruct(), std::runtime_error);
    EXPECT_EQ(ModuleCount(), base);
}

TEST(CInterfaceImpl, ReferencesFromManyThreadsAddUp) {
    const int32_t base = ModuleCount();
    bool destroyed = false;
    IThing* thing = new CCounted(&destroyed);
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([thing] {
            // Each round adds two references and drops two, and the creator keeps its own, so the
            // count moves between 1 and 17 and can't reach 0 while the threads run.
            for (int i = 0; i < kRounds; ++i) {
                thing->AddRef();
                thing->AddRef();
                thing->Release();
                thing->Release();
            }
        });
    // All threads must be joined before the plain bool and the counter are read; a lost update
    // would show up as a wrong final count or an early deletion.
    for (std::thread& th : threads) th.join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(ModuleCount(), base + 1);
    thing->Release();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(ModuleCount(), base);
}

// Style B object with a close step.
class CPlain : public CPlainCountImpl<IThing> {
public:
    CPlain(int* closes, bool* destroyed) : m_closes(closes), m_destroyed(destroyed) {}
    int Value() override { return static_cast<int>(RefCount()); }

protected:
    void CloseBeforeDelete() override {
        // Runs on the last Release while the object is still whole; the check fails if the
        // destructor has already run.
        EXPECT_FALSE(*m_destroyed);
        ++*m_closes;
    }

private:
    ~CPlain() override { *m_destroyed = true; }
    int* m_closes;
    bool* m_destroyed;
};

TEST(CPlainCountImpl, CountsPlainlyAndClosesBeforeDeletion) {
    const int32_t base = ModuleCount();
    int closes = 0;
    bool destroyed = false;
    IThing* plain = new CPlain(&closes, &destroyed);
    // Unlike style A, the new count is returned: construction holds 1, so the first AddRef gives
    // 2.
    EXPECT_EQ(plain->AddRef(), 2u);
    EXPECT_EQ(plain->AddRef(), 3u);
    EXPECT_EQ(ModuleCount(), base) << "style B objects are not in the module counter";
    EXPECT_EQ(plain->Release(), 2u);
    EXPECT_EQ(plain->Release(), 1u);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(plain->Value(), 1);
    EXPECT_EQ(plain->Release(), 0u);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(destroyed);
}

TEST(CPlainCountImpl, QueryInterfaceClearsTheOutPointer) {
    int closes = 0;
    bool destroyed = false;
    IThing* plain = new CPlain(&closes, &destroyed);
    void* target = &closes;
    // Style B answers 0 even though it hands out nothing, so success here doesn't mean that the
    // pointer can be used.
    EXPECT_EQ(plain->QueryInterface(1, &target), 0u);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(plain->QueryInterface(1, nullptr), 0u);
    plain->Release();
}

TEST(ComPtr, ReleasesWhatItHoldsOnce) {
    const int32_t base = ModuleCount();
    bool destroyed = false;
    {
        // The raw pointer's first reference is taken over, not added to: the counter is at base +
        // 1 here and reaches base + 2 only with the copy.
        ComPtr<IThing> first(new CCounted(&destroyed));
        ComPtr<IThing> copy = first;  // takes a reference of its own
        EXPECT_EQ(ModuleCount(), base + 2);
        ComPtr<IThing> moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(ModuleCount(), base + 2);
        // Detach gives the reference to the caller without releasing it, so the explicit Release
        // below is required. That leaves the reference held by copy, which ends the object when
        // the scope closes.
        IThing* raw = moved.Detach();
        EXPECT_FALSE(moved);
        raw->Release();
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(ModuleCount(), base);
}

}  // namespace
}  // namespace imgmerge
