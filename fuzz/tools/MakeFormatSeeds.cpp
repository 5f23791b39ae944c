// Writes the seed corpora of itemset_blob_fuzz, img_tail_fuzz, img_reader_fuzz
// and img_reader_ex_fuzz: blobs and image files laid out by the format code itself,
// in the fuzz targets' input layout.  Built by hand, against a build's core library:
//   c++ -std=c++20 -I. -Iinclude -Itests -Ifuzz fuzz/tools/MakeFormatSeeds.cpp tests/support/TestImage.cpp
//       BUILD/lib/static/libimgmerge_core.a -lz -lcrypto -llz4 -linih -ldl -o /tmp/make-format-seeds
//   (cd /work/main && /tmp/make-format-seeds fuzz/corpus)
#include <cstdio>
#include <string>
#include <vector>

#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"
#include "support/ImageFuzzInput.h"
#include "support/TestImage.h"

using namespace imgmerge;
using test::Pattern;
using test::TestImage;

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> Blob(uint32_t magic, uint32_t version, const std::vector<test::TestItem>& items) {
    CVoItemSet set;
    std::vector<uint8_t> blob;
    if (Failed(set.Init(true))) return {};
    for (const test::TestItem& item : items)
        if (Failed(set.Add(item.identifier, item.payload.data(), static_cast<uint32_t>(item.payload.size()))))
            return {};
    if (Failed(CVoItemSet::BuildBlob(magic, version, set, blob))) return {};
    return blob;
}

// The last file of a version, a non-last one (tail of 84 bytes) and one whose tail outgrows the window.
std::vector<std::vector<uint8_t>> Images() {
    TestImage last = test::SmallTestImage(300);
    TestImage middle = test::SmallTestImage(1500);
    middle.tail.clear();
    TestImage large = test::SmallTestImage(200);
    large.tail.push_back({kItemMediaRecords, Pattern(140 * 32, 7)});
    return {last.Build(), middle.Build(), large.Build()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : "fuzz/corpus";
    bool ok = true;
    const TestImage head = test::SmallTestImage();
    ok &= WriteFile(root + "/itemset_blob/head", Blob(kMagicImageHead, kImageFormatVersion, head.head));
    ok &= WriteFile(root + "/itemset_blob/data_entry",
                    Blob(kMagicDataEntry, kDataEntryVersion, {{0, Pattern(300, 1)}, {1, Pattern(120, 2)}}));
    ok &= WriteFile(root + "/itemset_blob/one_item", Blob(kMagicVolDataExt, 0x02010000, {{5, Pattern(1)}}));

    const std::vector<std::vector<uint8_t>> images = Images();
    const char* names[] = {"last", "middle", "large"};
    for (size_t i = 0; i < images.size(); ++i) {
        // Padded by the target (choice 0) and as written (choice 1).
        for (const std::string target : {"img_tail", "img_reader"}) {
            ok &= WriteFile(root + "/" + target + "/" + names[i], fuzz::InputFromImageFile(images[i], 1));
        }
    }
    // The padded form: the file without its padding.
    test::TestImageLayout layout;
    std::vector<uint8_t> unpadded = test::SmallTestImage(300).Build(&layout);
    unpadded.resize(layout.tailOffset + layout.tailSize);
    ok &= WriteFile(root + "/img_tail/last_unpadded", fuzz::InputFromImageFile(unpadded, 0));
    ok &= WriteFile(root + "/img_reader/last_unpadded", fuzz::InputFromImageFile(unpadded, 0));
    // Last files whose data entry is stored in every way, for the reader with converters
    // (choice bit 1: the password "fuzz").
    const struct {
        const char* name;
        test::TestConversion conversion;
    } entries[] = {
        {"entry_plain", {-1, 0, u""}},
        {"entry_zlib", {0, 6, u""}},
        {"entry_fastlz_aes", {1, 1, u"fuzz"}},
        {"entry_lz4_aes", {2, 3, u"fuzz"}},
    };
    for (const auto& entry : entries) {
        TestImage image = test::SmallTestImage(200);
        std::vector<test::TestItem> volumes = {{0, Pattern(372, 4)}, {1, std::vector<uint8_t>(200, 0)}};
        ok &= test::AddDataEntry(image, volumes, entry.conversion);
        const uint8_t choice = entry.conversion.password.empty() ? 1 : 3;
        ok &= WriteFile(root + "/img_reader_ex/" + entry.name, fuzz::InputFromImageFile(image.Build(), choice));
    }
    if (!ok) std::fprintf(stderr, "could not write the seeds under %s\n", root.c_str());
    return ok ? 0 : 1;
}
