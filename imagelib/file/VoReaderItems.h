// Reading a whole head or tail item of an image reader into memory, and
// cutting an item into the fixed-size records it holds.
#pragma once

#include <cstring>
#include <new>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "frame/Trace.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"

namespace imgmerge {

// A reader over the image file at `path`, opened read-only, and the file's size.
inline Result OpenImageReader(const char16_t* path, ComPtr<CVoImgReader>* reader, uint64_t* size) {
    Result nRet = RC_OK;
    do {
        ComPtr<CVoFile> file(new (std::nothrow) CVoFile());
        ComPtr<CVoImgReader> opened(new (std::nothrow) CVoImgReader());
        if (!file || !opened) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, file->Open(path, VO_OPEN_READ));
        VO_CHECK(nRet, file->GetSize(size));
        VO_CHECK(nRet, opened->Init(file.Get()));  // the reader keeps its own reference
        *reader = opened;
    } while (false);
    return nRet;
}

// An item of the reader's head or tail: present and its bytes, or absent.
inline Result ReadReaderItem(CVoImgReader* reader, uint32_t identifier, bool fromHead, std::vector<uint8_t>* bytes,
                             bool* present) {
    Result nRet = RC_OK;
    do {
        uint32_t length = 0;
        *present = false;
        bytes->clear();
        // A size query: fails, but reports the length (0 when absent).
        (void)reader->GetItem(identifier, nullptr, 0, &length, fromHead ? 1 : 0);
        if (length == 0) break;
        try {
            bytes->resize(length);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, reader->GetItem(identifier, bytes->data(), length, &length, fromHead ? 1 : 0));
        *present = true;
    } while (false);
    return nRet;
}

// The records an item's bytes hold; 0x001 when they are not whole records.
template <class Record>
Result CopyRecords(const std::vector<uint8_t>& bytes, std::vector<Record>* records) {
    if (bytes.size() % sizeof(Record) != 0) return VO_ERR(RC_FAILED);
    try {
        records->resize(bytes.size() / sizeof(Record));
    } catch (const std::bad_alloc&) {
        return VO_ERR(RC_NO_MEMORY);
    }
    if (!bytes.empty()) std::memcpy(records->data(), bytes.data(), bytes.size());
    return RC_OK;
}

}  // namespace imgmerge
