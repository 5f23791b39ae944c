// Opening files of any content with the merge's image reader, converters on:
// password check, converter chain from the head items, and the data entry
// read, decoded and parsed.  Input: the image file of support/ImageFuzzInput.h;
// bit 1 of the choice byte gives the password "fuzz" (else none), bit 2 turns
// the converters off.  What is accepted is used: the volume items and one
// converted read through the chain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ImgMerge/PnImgMerge/image/VoImgReaderEx.h"
#include "imagelib/file/VoImgTail.h"
#include "support/ImageFuzzInput.h"
#include "support/MemoryFile.h"

using namespace imgmerge;

namespace {

// Data entries beyond this are refused by no check of the reader but cost a
// large buffer per run; such inputs teach the fuzzer nothing.
constexpr uint32_t kMaxFuzzedEntry = 1 << 20;

bool DataEntryTooLarge(test::CMemoryFile* file) {
    CVoImgTail tail;
    if (Failed(tail.Locate(file, file->Bytes().size()))) return false;
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    if (!tail.Items().Find(kItemDataEntry, &length, &payload) || length != sizeof(VoDataEntry)) return false;
    VoDataEntry entry;
    std::memcpy(&entry, payload, sizeof(entry));
    return entry.plainLength > kMaxFuzzedEntry;
}

uint32_t Touch(const CVoItemSet& set) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < set.Count(); ++i) {
        const VoItem item = set.GetAt(i);
        for (uint32_t j = 0; j < item.length; ++j) sum += item.payload[j];
    }
    return sum;
}

// Decodes the first bytes of the slice as if they were a stored block.
void ConvertFirstBlock(CVoImgReaderEx& reader) {
    const VoDataZone* zone = nullptr;
    if (Failed(reader.GetDataZone(&zone)) || !zone) abort();
    const uint32_t stored = zone->dataLength < 512 ? static_cast<uint32_t>(zone->dataLength) : 512;
    if (stored == 0) return;
    const uint32_t plain = 1024;
    std::vector<uint8_t> buffer(plain + CVoImgReaderEx::kConvertSlack);
    uint32_t length = 0;
    if (Succeeded(reader.ReadDataAreaConvertData(zone->firstPosition, buffer.data(), plain, stored, &length)) &&
        length != plain)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > fuzz::kMaxImageInput) return 0;
    const char16_t* password = (data[0] & 2) ? u"fuzz" : nullptr;
    const bool converters = (data[0] & 4) == 0;
    ComPtr<test::CMemoryFile> file(new test::CMemoryFile(fuzz::ImageFileFromInput(data, size)));
    if (converters && DataEntryTooLarge(file.Get())) return 0;
    ComPtr<CVoImgReaderEx> reader(new CVoImgReaderEx);
    if (Failed(reader->InitEx(file.Get(), password, converters))) {
        if (reader->IsInitialised() || file->AddRef() != 2) abort();  // nothing kept
        file->Release();
        return 0;
    }
    const CVoItemSet* volumes = nullptr;
    const CVoItemSet* head = nullptr;
    if (Failed(reader->GetVolList(&volumes)) || Failed(reader->GetDataExt(&head, 1))) abort();
    volatile uint32_t sink = Touch(*volumes) + Touch(*head);
    (void)sink;
    if (converters) ConvertFirstBlock(*reader.Get());
    if (Failed(reader->UninitEx())) abort();
    return 0;
}
