// Writes the seed corpora of converter_revert_fuzz and fastlz_roundtrip_fuzz:
// blocks stored by the converters themselves, in the fuzz targets' input
// layout.  Built by hand, against a build's core library:
//   c++ -std=c++20 -I. -Iinclude -Itests fuzz/tools/MakeConverterSeeds.cpp \
//       BUILD/lib/static/libimgmerge_core.a -lz -lcrypto -llz4 -ldl -o /tmp/make-seeds
//   (cd /work/main && /tmp/make-seeds fuzz/corpus)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/ConverterTestData.h"
#include "imagelib/codec/CodecChain.h"
#include "imagelib/codec/FastLz.h"
#include "imagelib/format/LittleEndian.h"

using namespace imgmerge;

namespace {

// The file is closed even after a short write, since fclose runs before ok is looked at. Buffered
// bytes may reach the disk only at the close, so its result counts too.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// chain: 0 cipher, 1 zlib, 2 FastLZ, 3 LZ4, 4..6 cipher behind them.
std::vector<uint8_t> Stored(uint32_t chain, std::vector<uint8_t> plain) {
    static const char16_t kPassword[] = u"fuzz-password";
    const VoCompression compressions[] = {{VO_COMPRESS_ZLIB, 1},
                                          {VO_COMPRESS_FASTLZ, kFastLzSetting},
                                          {VO_COMPRESS_LZ4, kLz4Setting}};
    // Chains 4 to 6 repeat 1 to 3 with the cipher added. Chain 5 gives 5 - 3 = 2, then index 1,
    // the FastLZ entry, while chain 0 has no compression at all.
    const bool encrypt = chain == 0 || chain >= 4;
    const VoCompression* compression = chain == 0 ? nullptr : &compressions[(chain >= 4 ? chain - 3 : chain) - 1];
    CCodecChain codec;
    if (Failed(codec.Init(CodecDirection::Encode, compression, encrypt ? kPassword : nullptr, encrypt ? 26 : 0)))
        return {};
    const uint32_t n = static_cast<uint32_t>(plain.size());
    const uint8_t* stored = nullptr;
    uint32_t length = 0;
    // An empty result means failure. A successful one holds at least the five header bytes, so
    // main can tell them apart by empty().
    if (Failed(codec.Encode(plain.data(), n, false, &stored, &length))) return {};
    // The header is the chain number and the plain length in little-endian order: 700 bytes are
    // stored as BC 02 00 00. The stored bytes follow, copied while codec and plain still exist.
    std::vector<uint8_t> input(5);
    input[0] = static_cast<uint8_t>(chain);
    StoreLe32(input.data() + 1, n);
    input.insert(input.end(), stored, stored + length);
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    // The subfolders converter_revert and fastlz_roundtrip must exist already, because fopen
    // creates files but no folders.
    const std::string root = argv[1];
    struct Sample {
        const char* name;
        test::SampleKind kind;
        size_t size;
    };
    const Sample samples[] = {{"text", test::SampleKind::Text, 700},
                              {"mixed", test::SampleKind::Mixed, 3000},
                              {"random", test::SampleKind::Random, 90},
                              {"zeros", test::SampleKind::Zeros, 1000},
                              {"periodic", test::SampleKind::Periodic, 500}};
    bool ok = true;
    for (uint32_t chain = 0; chain < 7; ++chain) {
        for (const Sample& s : samples) {
            const std::vector<uint8_t> input = Stored(chain, test::MakeSample(s.kind, s.size, chain + 1));
            // After the first failure ok stays false and no further file is written, though files
            // already written remain.
            ok = ok && !input.empty() &&
                 WriteFile(root + "/converter_revert/chain" + std::to_string(chain) + "_" + s.name, input);
        }
    }
    // These inputs are the bare samples, with no header in front.
    for (const Sample& s : samples)
        ok = ok && WriteFile(root + "/fastlz_roundtrip/" + s.name, test::MakeSample(s.kind, s.size, 9));
    if (!ok) std::fprintf(stderr, "could not write every seed\n");
    return ok ? 0 : 1;
}
