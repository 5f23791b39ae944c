// Parsing item set blobs of any content.  A blob that parses must hold its
// items inside itself, and building a blob from the parsed items must give
// one that parses back to the same items in the same order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagelib/format/VoItemSet.h"

using namespace imgmerge;

namespace {

constexpr size_t kMaxInput = 1 << 20;

void CheckInside(const CVoItemSet& set, const uint8_t* begin, size_t size) {
    for (uint32_t i = 0; i < set.Count(); ++i) {
        const VoItem item = set.GetAt(i);
        if (item.length && (item.payload < begin || item.payload + item.length > begin + size)) abort();
    }
}

bool SameItems(const CVoItemSet& a, const CVoItemSet& b) {
    if (a.Count() != b.Count() || a.TotalLength() != b.TotalLength()) return false;
    for (uint32_t i = 0; i < a.Count(); ++i) {
        const VoItem x = a.GetAt(i), y = b.GetAt(i);
        if (x.identifier != y.identifier || x.length != y.length) return false;
        if (x.length && std::memcmp(x.payload, y.payload, x.length) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    // An exact-size copy, so that any read past the blob shows under the sanitizer.
    const std::vector<uint8_t> blob(data, data + size);
    CVoItemSet set;
    if (Failed(set.Init(false))) abort();
    VoBlobHeader header{};
    if (Failed(CVoItemSet::ParseBlob(blob.data(), static_cast<uint32_t>(size), set, &header))) {
        if (set.Count() != 0) abort();  // a refused blob adds nothing
        return 0;
    }
    CheckInside(set, blob.data(), size);

    std::vector<uint8_t> rebuilt;
    const Result built = CVoItemSet::BuildBlob(header.magic, header.version, set, rebuilt);
    if (set.Count() == 0) {
        if (Succeeded(built)) abort();  // an empty set makes no blob
        return 0;
    }
    if (Failed(built) || rebuilt.size() != 44 + set.TableLength() + set.TotalLength()) abort();
    CVoItemSet again;
    if (Failed(again.Init(false))) abort();
    if (Failed(CVoItemSet::ParseBlob(rebuilt.data(), static_cast<uint32_t>(rebuilt.size()), again, nullptr))) abort();
    if (!SameItems(set, again)) abort();
    return 0;
}
