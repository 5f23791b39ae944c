// Writes the seed corpus of imguser_fuzz: inputs that read each set intact
// in every mode, and inputs that damage the places the reader depends on (a
// block, a data index, the data entry, a head, a tail, a middle file, the
// last file's end), found by reading the sets with the image user itself.
// Built by hand, against a build's core library:
//   c++ -std=c++20 -I. -Iinclude -Itests -Ifuzz fuzz/tools/MakeImgUserSeeds.cpp fuzz/support/ImgUserFuzzSet.cpp
//       tests/support/ImageChainBuilder.cpp tests/support/ImageSetBuilder.cpp tests/support/TempFolder.cpp
//       BUILD/lib/static/libimgmerge_core.a -lz -lcrypto -llz4 -linih -ldl -o /tmp/make-imguser-seeds
//   (cd /work/main && /tmp/make-imguser-seeds fuzz/corpus/imguser)
#include <cstdio>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "platform/Platform.h"
#include "support/ImgUserFuzzSet.h"

using namespace imgmerge;
using fuzz::FuzzEdit;

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

struct Spot {
    bool found = false;
    uint8_t file = 0;
    uint16_t offset = 0;
};

// The file and offset of a stream position of the set.
Spot SpotOf(const fuzz::FuzzSet& set, uint64_t position) {
    const auto& files = set.chain->Files();
    for (uint32_t n = 0; n < files.size(); ++n) {
        ComPtr<CVoFile> file(new CVoFile());
        ComPtr<CVoImgReader> reader(new CVoImgReader());
        VoDataZone zone{};
        if (Failed(file->Open(plat::Utf8ToUtf16(files[n]).c_str(), VO_OPEN_READ)) || Failed(reader->Init(file.Get())) ||
            Failed(reader->GetItem(kItemDataZone, &zone, sizeof(zone), nullptr, 0)))
            continue;
        if (position >= zone.firstPosition && position < zone.firstPosition + zone.dataLength)
            return {true, static_cast<uint8_t>(n),
                    static_cast<uint16_t>(zone.dataOffset + position - zone.firstPosition)};
    }
    return {};
}

// Where version 1 keeps a stored block, volume 0's first data index and its data entry.
void FindPlaces(const fuzz::FuzzSet& set, Spot* block, Spot* index, Spot* entry) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (const std::string& path : set.chain->Files()) user->AddImageFile(plat::Utf8ToUtf16(path).c_str());
    const std::u16string& pw = set.chain->Options().password;
    if (Failed(user->Open(pw.empty() ? nullptr : pw.c_str(), static_cast<uint32_t>(pw.size() * 2)))) return;
    VoDataEntry dataEntry{};
    if (Succeeded(user->GetTailItem(kItemDataEntry, &dataEntry, sizeof(dataEntry), nullptr)))
        *entry = SpotOf(set, dataEntry.position + dataEntry.storedLength / 2);
    VoBlockZoneRecord zones[2] = {};
    if (Succeeded(user->GetVolumeItem(0, kItemBlockZones, zones, sizeof(zones), nullptr)))
        *index = SpotOf(set, zones[0].indexPosition + 5);
    IVoVolNorAccessor* made = nullptr;
    if (Failed(user->GetVolAccessor(0, kVolKindNor, &made))) return;
    ComPtr<IVoVolNorAccessor> accessor(made);
    uint32_t count = 0;
    accessor->GetBlockZones(nullptr, 0, &count);
    auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor.Get());
    VoBlockZoneInfo info{};
    const CDataIndexTable* table = nullptr;
    if (!source || Failed(source->GetZoneTable(0, &info, &table)) || !table || table->Count() == 0) return;
    const VoDataIndexRecord& record = table->Records()[0];
    *block = SpotOf(set, record.position + record.storedSize / 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const auto& sets = fuzz::FuzzSets();
    if (sets.empty()) {
        std::fprintf(stderr, "the sets could not be made\n");
        return 1;
    }
    int written = 0;
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& input) {
        if (WriteFile(out + "/" + name, input)) ++written;
    };
    const uint8_t modes[] = {0, fuzz::kFuzzOnRequest, fuzz::kFuzzShowVersion0 | fuzz::kFuzzCheckImage,
                             fuzz::kFuzzOnRequest | fuzz::kFuzzShowVersion0 | fuzz::kFuzzCheckImage |
                                 fuzz::kFuzzImageInfo};
    for (uint8_t s = 0; s < fuzz::kFuzzSetCount; ++s) {
        const std::string prefix = "set" + std::to_string(s) + "_";
        for (uint32_t m = 0; m < 4; ++m)
            write(prefix + "intact" + std::to_string(m), fuzz::EncodeFuzzInput(s | modes[m], {}));
        const uint8_t all = s | modes[3];
        const uint8_t files = static_cast<uint8_t>(sets[s].files.size());
        const uint8_t last = files - 1;
        Spot block, index, entry;
        FindPlaces(sets[s], &block, &index, &entry);
        if (block.found)
            write(prefix + "block", fuzz::EncodeFuzzInput(all, {{block.file, fuzz::kOpXor, block.offset, {0x20}}}));
        if (index.found)
            write(prefix + "index", fuzz::EncodeFuzzInput(all, {{index.file, fuzz::kOpXor, index.offset, {0x01}}}));
        if (entry.found)
            write(prefix + "entry", fuzz::EncodeFuzzInput(all, {{entry.file, fuzz::kOpXor, entry.offset, {0x80}}}));
        write(prefix + "middle", fuzz::EncodeFuzzInput(all, {{1, fuzz::kOpDrop, 0, {}}}));
        write(prefix + "cut", fuzz::EncodeFuzzInput(all, {{last, fuzz::kOpCut | fuzz::kOpFromEnd, 99, {}}}));
        write(prefix + "cut4096", fuzz::EncodeFuzzInput(all, {{last, fuzz::kOpCut | fuzz::kOpFromEnd, 4095, {}}}));
        write(prefix + "head", fuzz::EncodeFuzzInput(all, {{0, fuzz::kOpOverwrite, 0, {'I', 'M', 'G', 'G'}}}));
        write(prefix + "headsize", fuzz::EncodeFuzzInput(all, {{last, fuzz::kOpOverwrite, 4, {0xFF, 0xFF, 0, 0}}}));
        // Several edits in one input, so that the fuzzer starts with room for them.
        std::vector<FuzzEdit> several{{last, fuzz::kOpOverwrite | fuzz::kOpFromEnd, 300,
                                       std::vector<uint8_t>(40, 0x5A)},
                                      {0, fuzz::kOpXor, 200, {0x04}}};
        if (index.found) several.push_back({index.file, fuzz::kOpXor, index.offset, {0x02}});
        if (block.found) several.push_back({block.file, fuzz::kOpOverwrite, block.offset, std::vector<uint8_t>(24, 0)});
        write(prefix + "several", fuzz::EncodeFuzzInput(all, several));
        write(prefix + "tail", fuzz::EncodeFuzzInput(all, {{last, fuzz::kOpXor | fuzz::kOpFromEnd, 4000, {0x10}}}));
    }
    std::printf("%d seeds written to %s\n", written, out.c_str());
    return 0;
}
