/*
 * Puts one image-set reader in front of two possible inner ones: Open picks the reader that
 * accepts the file, and the other calls are passed on to it through Forward. Open and Forward both
 * hold a BusyScope for their whole length, so m_open and m_inner are touched by one call at a
 * time. Open has to succeed before any other call gets through, and Close returns the object to
 * its unopened state, after which it can be opened again. The factories that make the inner
 * readers are shared by all objects and have a lock of their own.
 */
#include "ImgMerge/PnImgMerge/setinfo/DiskImgInfo.h"

#include "ImgMerge/PnImgMerge/setinfo/VoDiskImgInfo.h"
#include "frame/Trace.h"

namespace imgmerge {

namespace {

std::mutex g_factoriesLock;
DiskImgReaderFactories g_factories{&CreateVoDiskImgInfo, nullptr};  // no older-format library in this build

}  // namespace

// Marks the object busy for one call; a second call meanwhile is refused.
class CDiskImgInfo::BusyScope {
public:
    explicit BusyScope(CDiskImgInfo& owner) : m_owner(owner) {
        std::lock_guard<std::mutex> lock(m_owner.m_lock);
        // The mutex is held only while the mark is tested and set, not during the call, which is
        // why a second caller is turned away at once and does not wait.
        m_entered = !m_owner.m_busy;
        m_owner.m_busy = true;
    }
    ~BusyScope() {
        // A refused call must not clear the mark, which belongs to the call still running.
        if (!m_entered) return;
        std::lock_guard<std::mutex> lock(m_owner.m_lock);
        m_owner.m_busy = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    bool Entered() const { return m_entered; }

private:
    CDiskImgInfo& m_owner;
    bool m_entered = false;
};

CDiskImgInfo::~CDiskImgInfo() = default;  // the inner reader's last Release closes it

DiskImgReaderFactories CDiskImgInfo::ReaderFactories() {
    std::lock_guard<std::mutex> lock(g_factoriesLock);
    // Returns a copy, so Open works with one consistent pair even if the table is replaced
    // meanwhile.
    return g_factories;
}

DiskImgReaderFactories CDiskImgInfo::SetReaderFactories(const DiskImgReaderFactories& factories) {
    std::lock_guard<std::mutex> lock(g_factoriesLock);
    // Read and replaced under one lock, so the caller gets exactly the table it displaced and can
    // put it back later.
    const DiskImgReaderFactories previous = g_factories;
    g_factories = factories;
    return previous;
}

Result CDiskImgInfo::OpenWith(DiskImgReaderFactory factory, const char16_t* path, IDiskImgInfo** reader) {
    Result nRet = RC_OK;
    do {
        // Holds the new reader's reference until Detach passes it to the caller; if Open fails,
        // the reader is released here and *reader stays untouched.
        ComPtr<IDiskImgInfo> made(factory());
        if (!made) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, made->Open(path));
        *reader = made.Detach();
    } while (false);
    return nRet;
}

Result CDiskImgInfo::Open(const char16_t* path) {
    Result nRet = RC_OK;
    BusyScope busy(*this);
    do {
        if (!busy.Entered()) VO_FAIL(nRet, RC_BUSY);
        // An object that is already open reports success and keeps its reader, whatever path is
        // given; Close has to come first to change sets.
        if (m_open) break;
        const DiskImgReaderFactories factories = ReaderFactories();
        IDiskImgInfo* reader = nullptr;
        if (factories.current) {
            // The result is stored without leaving the block, because the code below still has to
            // decide whether the older reader gets a try.
            nRet = OpenWith(factories.current, path, &reader);
        } else {
            nRet = VO_MAKE(RC_FAILED);  // no current-format reader: not of the current format
        }
        // Only a file of another format goes to the older reader; any other
        // failure is the answer.
        if (ResultCode(nRet) == RC_FAILED && factories.older) {
            // Records the first reader's failure before the next line overwrites it.
            VO_TRACE_RET(nRet);
            nRet = OpenWith(factories.older, path, &reader);
        }
        // Common exit for both attempts: whichever failure is left in nRet is returned, and
        // m_inner and m_open stay unchanged.
        VO_CHECK(nRet, nRet);
        // Takes over the reference OpenWith detached. m_inner and m_open are always set together,
        // so Forward can use m_inner once m_open is true.
        m_inner.Reset(reader);
        m_open = true;
    } while (false);
    return nRet;
}

template <class Call>
Result CDiskImgInfo::Forward(Call call) {
    Result nRet = RC_OK;
    BusyScope busy(*this);
    do {
        if (!busy.Entered()) VO_FAIL(nRet, RC_BUSY);
        // Before Open and after Close there is no inner reader, and the call fails with RC_FAILED.
        if (!m_open) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, call(m_inner.Get()));
    } while (false);
    return nRet;
}

Result CDiskImgInfo::GetImgInfo(void* block) {
    return Forward([&](IDiskImgInfo* inner) { return inner->GetImgInfo(block); });
}
Result CDiskImgInfo::GetVersionList(void* records, uint32_t capacity) {
    return Forward([&](IDiskImgInfo* inner) { return inner->GetVersionList(records, capacity); });
}
Result CDiskImgInfo::Reserved7() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved7(); });
}
Result CDiskImgInfo::Reserved8() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved8(); });
}
Result CDiskImgInfo::Reserved9() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved9(); });
}
Result CDiskImgInfo::Reserved10() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved10(); });
}
Result CDiskImgInfo::Reserved11() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved11(); });
}
Result CDiskImgInfo::Reserved12() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved12(); });
}
Result CDiskImgInfo::SetPassword(const char16_t* password, uint32_t length) {
    return Forward([&](IDiskImgInfo* inner) { return inner->SetPassword(password, length); });
}
Result CDiskImgInfo::Reserved15() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved15(); });
}
Result CDiskImgInfo::Reserved16() {
    return Forward([](IDiskImgInfo* inner) { return inner->Reserved16(); });
}

Result CDiskImgInfo::Close() {
    return Forward([&](IDiskImgInfo* inner) {
        // Runs inside Forward, so the busy mark covers the state change. The result is saved first
        // because Reset may destroy the inner reader, and the object counts as closed even when
        // the inner Close fails.
        const Result closed = inner->Close();
        m_inner.Reset();
        m_open = false;
        return closed;
    });
}

}  // namespace imgmerge
