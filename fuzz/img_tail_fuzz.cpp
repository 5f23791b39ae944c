// Locating and parsing the tail of whole files of any content.  A tail that is
// accepted must hold the data zone item, and the tail built again from its
// items must be found again, with the same items, in a file of the writer's layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/file/VoImgTail.h"
#include "support/ImageFuzzInput.h"
#include "support/MemoryFile.h"

using namespace imgmerge;

namespace {

uint32_t Touch(const CVoItemSet& set) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < set.Count(); ++i) {
        const VoItem item = set.GetAt(i);
        for (uint32_t j = 0; j < item.length; ++j) sum += item.payload[j];
    }
    return sum;
}

bool SameItems(const CVoItemSet& a, const CVoItemSet& b) {
    if (a.Count() != b.Count()) return false;
    for (uint32_t i = 0; i < a.Count(); ++i) {
        const VoItem x = a.GetAt(i), y = b.GetAt(i);
        if (x.identifier != y.identifier || x.length != y.length) return false;
        if (x.length && std::memcmp(x.payload, y.payload, x.length) != 0) return false;
    }
    return true;
}

Result Locate(const std::vector<uint8_t>& bytes, CVoImgTail& tail) {
    ComPtr<test::CMemoryFile> file(new test::CMemoryFile(bytes));
    return tail.Locate(file.Get(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > fuzz::kMaxImageInput) return 0;
    const std::vector<uint8_t> bytes = fuzz::ImageFileFromInput(data, size);
    CVoImgTail tail;
    if (Failed(Locate(bytes, tail))) {
        if (tail.IsLoaded() || tail.Size() != 0) abort();  // nothing kept after a refusal
        return 0;
    }
    if (tail.Offset() + tail.Size() > bytes.size() || tail.Size() < CVoImgTail::kFixedSize) abort();
    if (!tail.Items().Find(kItemDataZone, nullptr, nullptr)) abort();
    volatile uint32_t sink = Touch(tail.Items());
    (void)sink;

    std::vector<uint8_t> rebuilt;
    if (Failed(CVoImgTail::Build(tail.Items(), rebuilt))) abort();
    std::vector<uint8_t> again(100, 0);
    again.insert(again.end(), rebuilt.begin(), rebuilt.end());
    again.resize((again.size() + 4095) / 4096 * 4096, 0xFF);
    CVoImgTail found;
    if (Failed(Locate(again, found)) || found.Offset() != 100 || found.Size() != rebuilt.size()) abort();
    if (!SameItems(tail.Items(), found.Items())) abort();
    return 0;
}
