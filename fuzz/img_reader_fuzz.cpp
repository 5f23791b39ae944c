// Opening files of any content with the image reader and using what it
// accepts: every head and tail item through GetItem's size query and copy,
// and reads at both ends of the data area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "support/ImageFuzzInput.h"
#include "support/MemoryFile.h"

using namespace imgmerge;

namespace {

// An input becomes an in-memory image file. If Init refuses it, the run ends once the reader is
// seen to hold nothing; otherwise ReadItems, ReadDataEnds and Uninit follow in that order. Reads
// that damaged content may fail go unchecked, while abort marks an answer that contradicts what
// the reader accepted or reported before.
const uint32_t kIdentifiers[] = {kItemImageSet,        kItemCompression,    kItemPasswordCheck, kItemMaxFileSize,
                                 kItemVersionIdentity, kItemBackupFlag,     kItemFileRequest,   kItemBackupType,
                                 kItemBaseVersion,     kItemVersionRecords, kItemDataEntry,     kItemDataZone,
                                 kItemFileLengths,     kItemMediaRecords,   kItemFilePositions};

void ReadItems(CVoImgReader& reader) {
    for (const uint32_t fromHead : {0u, 1u}) {
        for (const uint32_t identifier : kIdentifiers) {
            uint32_t length = 0;
            reader.GetItem(identifier, nullptr, 0, &length, fromHead);
            // Covers absent and empty items alike; beyond this point the copy must succeed and
            // report the queried length again.
            if (length == 0) continue;
            std::vector<uint8_t> buffer(length);
            uint32_t again = 0;
            if (Failed(reader.GetItem(identifier, buffer.data(), length, &again, fromHead)) || again != length) abort();
        }
    }
}

void ReadDataEnds(CVoImgReader& reader) {
    VoDataZone zone{};
    // Taken from the tail; an accepted file without this item is a failure of Init.
    if (Failed(reader.GetItem(kItemDataZone, &zone, sizeof(zone), nullptr, 0))) abort();
    uint8_t buffer[256];
    uint32_t read = 0;
    const uint32_t length = zone.dataLength < sizeof(buffer) ? static_cast<uint32_t>(zone.dataLength) : sizeof(buffer);
    if (length == 0) {
        if (Succeeded(reader.ReadData(0, buffer, 1, &read))) abort();  // nothing to read
        return;
    }
    reader.ReadData(0, buffer, length, &read);
    // With dataLength 1000, length is 256 and this read starts at 744; below 256 bytes both reads
    // cover the whole area. Asking for one byte more, up to 1001, must be refused.
    reader.ReadData(zone.dataLength - length, buffer, length, &read);
    if (Succeeded(reader.ReadData(zone.dataLength - length, buffer, length + 1, &read))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > fuzz::kMaxImageInput) return 0;
    ComPtr<test::CMemoryFile> file(new test::CMemoryFile(fuzz::ImageFileFromInput(data, size)));
    ComPtr<CVoImgReader> reader(new CVoImgReader);
    if (Failed(reader->Init(file.Get()))) {
        // AddRef returns the new count, so 2 means `file` alone held the object; Release takes the
        // probe's reference back.
        if (reader->IsInitialised() || file->AddRef() != 2) abort();  // no reference kept
        file->Release();
        return 0;
    }
    uint32_t version = 0;
    if (Failed(reader->GetHeadVersion(&version)) || version < kImageFormatVersion) abort();
    ReadItems(*reader.Get());
    ReadDataEnds(*reader.Get());
    if (Failed(reader->Uninit())) abort();
    return 0;
}
