// The image-set information object the merger creates: it reads a set with the
// reader of the current image format and falls back to the reader of the older
// format when a file is not of the current one.  One call at a time gets in;
// a second one arriving meanwhile fails at once with 0x007.
#pragma once

#include <mutex>

#include "ImgMerge/PnImgMerge/setinfo/IDiskImgInfo.h"
#include "frame/InterfaceImpl.h"

namespace imgmerge {

// Makes an inner reader (one reference), or nullptr when out of memory.
using DiskImgReaderFactory = IDiskImgInfo* (*)();

// The inner readers this build has.  A null entry is a reader the build does
// not have: without a current-format reader every file counts as not of the
// current format (0x001); without an older-format reader that code is the answer.
struct DiskImgReaderFactories {
    DiskImgReaderFactory current = nullptr;
    DiskImgReaderFactory older = nullptr;
};

class CDiskImgInfo : public CInterfaceImpl<IDiskImgInfo> {
public:
    CDiskImgInfo() = default;

    Result Open(const char16_t* path) override;
    Result GetImgInfo(void* block) override;
    Result GetVersionList(void* records, uint32_t capacity) override;
    Result Reserved7() override;
    Result Reserved8() override;
    Result Reserved9() override;
    Result Reserved10() override;
    Result Reserved11() override;
    Result Reserved12() override;
    Result SetPassword(const char16_t* password, uint32_t length) override;
    Result Close() override;
    Result Reserved15() override;
    Result Reserved16() override;

    static DiskImgReaderFactories ReaderFactories();
    // Replaces the inner readers (tests); returns the previous ones.
    static DiskImgReaderFactories SetReaderFactories(const DiskImgReaderFactories& factories);

protected:
    ~CDiskImgInfo() override;

private:
    class BusyScope;
    // Runs `call` on the open inner reader, one caller at a time.
    template <class Call>
    Result Forward(Call call);
    Result OpenWith(DiskImgReaderFactory factory, const char16_t* path, IDiskImgInfo** reader);

    std::mutex m_lock;  // guards m_busy
    bool m_busy = false;
    bool m_open = false;
    ComPtr<IDiskImgInfo> m_inner;
};

}  // namespace imgmerge
