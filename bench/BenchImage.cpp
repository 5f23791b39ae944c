/*
 * Stores a benchmark volume in a set of image files and reads it back, by sector runs or block by
 * block. Make first deletes the previous set, then drives the maker, which asks HostCallback for
 * file names; the callback records each name in m_files. Both read methods open exactly that list
 * with the method of the last successful Make, so they return RC_NOT_READY before one or after
 * Remove. The volume given to a read must be the one written, since its size and, with verify, its
 * contents are what the result is checked against.
 */
#include "bench/BenchImage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bench/BenchDisk.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "platform/Platform.h"

namespace imgmerge::bench {

namespace {

Result Fail(uint32_t code, uint32_t line) { return MakeResult(line, MODULE_MERGE, code); }
// A macro, so that __LINE__ expands at the failing statement; inside Fail it would give the same
// line for every failure.
#define BENCH_FAIL(code) Fail(code, __LINE__)

// The password of the encrypted variants: benchmark data, not a credential.
constexpr char16_t kPassword[] = u"bench volume password";
// In bytes and without the terminating null: 22 code units less one, times 2, gives 42.
constexpr uint32_t kPasswordBytes = (sizeof(kPassword) / sizeof(char16_t) - 1) * sizeof(char16_t);
constexpr uint32_t kEncryptionType = 1;

const char16_t* PasswordOf(const ImageMethod& method) { return method.password ? kPassword : nullptr; }
uint32_t PasswordBytesOf(const ImageMethod& method) { return method.password ? kPasswordBytes : 0; }

// Releases an accessor and closes the user on every way out of a read.
struct ReadSession {
    ComPtr<CVoImgUser> user;
    IVoVolNorAccessor* accessor = nullptr;
    // The accessor came from the user, so it is released before the user is closed. Members are
    // destroyed only after this body, so user is still usable here; the checks cover sessions that
    // failed part-way through OpenVolume.
    ~ReadSession() {
        if (accessor) accessor->Release();
        if (user && user->IsOpen()) user->Close();
    }
};

// Leaves whatever it obtained in the session even on failure, so that the caller's ReadSession
// cleans up. Index 0 is enough because WriteVolume adds a single volume.
Result OpenVolume(const std::vector<std::string>& files, const ImageMethod& method, ReadSession* session) {
    Result r = RC_OK;
    session->user = ComPtr<CVoImgUser>(new (std::nothrow) CVoImgUser());
    if (!session->user) return BENCH_FAIL(RC_NO_MEMORY);
    for (const std::string& file : files) {
        const std::u16string path = plat::Utf8ToUtf16(file);
        if (Failed(r = session->user->AddImageFile(path.c_str()))) return r;
    }
    if (Failed(r = session->user->Open(PasswordOf(method), PasswordBytesOf(method)))) return r;
    return session->user->GetVolAccessor(0, kVolKindNor, &session->accessor);
}

}  // namespace

// Each name must be unique: EnsureImage compares names to decide whether the image on disk can be
// reused, and they form the benchmark labels. The list is built on the first call and lives until
// the program ends, so the reference stays valid.
const std::vector<ImageMethod>& ImageMethods() {
    // zlib at setting 2: deflate level 1, what every setting below 8 uses.
    static const std::vector<ImageMethod> methods = {
        {"none", 0, false},    {"zlib", 2, false},    {"fastlz", 1, false},    {"lz4", 3, false},
        {"none-aes", 0, true}, {"zlib-aes", 2, true}, {"fastlz-aes", 1, true}, {"lz4-aes", 3, true},
    };
    return methods;
}

CBenchImage::CBenchImage(std::string folder, std::string stem) : m_folder(std::move(folder)), m_stem(std::move(stem)) {}

Result CBenchImage::HostCallback(uintptr_t context, uint32_t kind, void* data) {
    auto* self = reinterpret_cast<CBenchImage*>(context);
    // A failed write is given up: a benchmark does not wait for a disk.
    if (kind != kImgCallbackNextFile) return BENCH_FAIL(RC_WRITE_FAILED);
    auto* request = static_cast<VoFileRequest*>(data);
    if (request->fileNumber == kNoMoreFiles) return RC_OK;
    const std::string file = self->m_folder + "/" + self->m_stem + "_" + std::to_string(request->fileNumber) + ".kzi";
    const std::u16string path = plat::Utf8ToUtf16(file);
    // Equality fails too, because the copy below also needs room for the terminating null.
    if (path.size() >= sizeof(request->path) / sizeof(char16_t)) return BENCH_FAIL(RC_BAD_PATH);
    std::memcpy(request->path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    request->hostValue = request->fileNumber;
    request->sizeLimit = 0;
    request->mediaId = kNoMedia;
    // Recorded as soon as the name is handed out, so that Remove knows the file even when Make
    // fails later.
    self->m_files.push_back(file);
    return RC_OK;
}

Result CBenchImage::WriteVolume(CVoImgMaker* maker, const CBenchVolume& volume) {
    Result r = RC_OK;
    uint32_t index = 0;
    if (Failed(r = maker->AddVolume(&index))) return r;
    IVOCommon* object = nullptr;
    if (Failed(r = maker->GetVolCreator(index, kVolKindNor, &object))) return r;
    ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
    uint8_t info[kVolumeInfoSize];
    std::memset(info, 0x42, sizeof(info));
    uint32_t written = 0;
    if (Failed(r = creator->SetInfo(kItemVolumeInfo, info, sizeof(info), &written))) return r;
    const VoBlockZoneInfo zone = volume.ZoneInfo();
    uint32_t zoneIndex = 0;
    if (Failed(r = creator->AddBlockZone(&zone, &zoneIndex))) return r;
    // Header and unit data lie apart, as a caller that reads blocks with
    // ReadBlock has them: the creator joins them in its reused buffer.
    for (uint32_t b = 0; b < volume.BlockCount(); ++b) {
        // Blocks go in ascending order from 0, the order ReadByBlocks checks for. Their CRCs were
        // computed when the volume was built, so this loop does not spend time on them.
        r = creator->WriteBlock(zoneIndex, b, volume.BlockCrc(b), volume.Block(b), CBenchVolume::kBlockSize,
                                volume.Header(), CBenchVolume::kHeaderSize);
        if (Failed(r)) return r;
    }
    return creator->Finish();
}

Result CBenchImage::Make(const CBenchVolume& volume, const ImageMethod& method) {
    // Clears m_made as well, so a Make that fails below leaves no method to read with.
    Remove();
    ComPtr<CVoImgMaker> maker(new (std::nothrow) CVoImgMaker());
    if (!maker) return BENCH_FAIL(RC_NO_MEMORY);
    Result r = maker->SetCallback(&CBenchImage::HostCallback, reinterpret_cast<uintptr_t>(this));
    if (Succeeded(r))
        r = maker->CreateImage(method.setting, PasswordOf(method), PasswordBytesOf(method),
                               method.password ? kEncryptionType : 0);
    uint8_t imageSet[176];
    for (uint32_t i = 0; i < sizeof(imageSet); ++i) imageSet[i] = static_cast<uint8_t>(0xB0 + i);
    uint32_t written = 0;
    if (Succeeded(r)) r = maker->SetImgItem(kItemImageSet, imageSet, sizeof(imageSet), &written);
    if (Succeeded(r)) r = WriteVolume(maker.Get(), volume);
    // Finish runs even after an earlier step failed; the next line keeps the first error and takes
    // the result of Finish only when everything before it succeeded.
    const Result finished = maker->Finish();
    if (Succeeded(r)) r = finished;
    if (Succeeded(r)) {
        m_method = method;
        m_made = true;
    }
    return r;
}

void CBenchImage::Remove() {
    RemoveFiles(m_files);
    m_files.clear();
    m_made = false;
}

Result CBenchImage::ReadBySectors(const CBenchVolume& volume, bool verify) {
    if (!m_made) return BENCH_FAIL(RC_NOT_READY);
    ReadSession session;
    Result r = OpenVolume(m_files, m_method, &session);
    if (Failed(r)) return r;
    CAlignedBuffer buffer(uint64_t{kSectorsPerRead} * CBenchVolume::kSectorSize);
    if (!buffer.Data()) return BENCH_FAIL(RC_NO_MEMORY);
    const uint64_t sectors = volume.Size() / CBenchVolume::kSectorSize;
    for (uint64_t first = 0; first < sectors; first += kSectorsPerRead) {
        // The last call asks only for what is left: 5 MiB is 10240 sectors, read as 8192 and then
        // 2048.
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kSectorsPerRead, sectors - first));
        uint32_t found = 0;
        if (Failed(r = session.accessor->ReadSectors(first, buffer.Data(), count, &found))) return r;
        // Every unit of the volume is stored, so every sector must be found.
        if (found != count) return BENCH_FAIL(RC_BAD_DATA);
        if (verify && std::memcmp(buffer.Data(), volume.Data() + first * CBenchVolume::kSectorSize,
                                  uint64_t{count} * CBenchVolume::kSectorSize) != 0)
            return BENCH_FAIL(RC_BAD_DATA);
    }
    return RC_OK;
}

Result CBenchImage::ReadByBlocks(const CBenchVolume& volume, bool verify) {
    if (!m_made) return BENCH_FAIL(RC_NOT_READY);
    ReadSession session;
    Result r = OpenVolume(m_files, m_method, &session);
    if (Failed(r)) return r;
    // The size query (which loads the zone list) fails by design; the count stands.
    uint32_t zones = 0;
    (void)session.accessor->GetBlockZones(nullptr, 0, &zones);
    if (zones != 1) return BENCH_FAIL(RC_BAD_DATA);
    VoBlockZoneInfo zone{};
    if (Failed(r = session.accessor->GetBlockZones(&zone, 1, &zones))) return r;
    if (zone.blockCount != volume.BlockCount()) return BENCH_FAIL(RC_BAD_DATA);
    std::vector<uint8_t> data(CBenchVolume::kBlockSize);
    uint8_t header[CBenchVolume::kHeaderSize];
    uint32_t block = 0;
    uint32_t blocks = 0;
    r = session.accessor->GetFirstBlock(0, kWalkByBlock, &block);
    while (Succeeded(r)) {
        uint32_t dataLength = 0;
        uint32_t headerLength = 0;
        r = session.accessor->ReadBlock(0, block, data.data(), CBenchVolume::kBlockSize, header, sizeof(header),
                                        &dataLength, &headerLength);
        // Returned at once, so that a not-found result from ReadBlock is not taken for the end of
        // the walk below.
        if (Failed(r)) return r;
        // blocks counts those already visited, so it is also the index expected next; a gap, a
        // repeat or a wrong order in the walk fails here.
        if (dataLength != CBenchVolume::kBlockSize || headerLength != sizeof(header) || block != blocks)
            return BENCH_FAIL(RC_BAD_DATA);
        if (verify && (std::memcmp(data.data(), volume.Block(block), dataLength) != 0 ||
                       std::memcmp(header, volume.Header(), headerLength) != 0))
            return BENCH_FAIL(RC_BAD_DATA);
        ++blocks;
        const uint32_t current = block;
        r = session.accessor->GetNextBlock(0, current, &block);
    }
    if (ResultCode(r) != RC_NOT_FOUND) return r;  // 0x037 ends the walk
    // A walk that stops early is an error: a 1 MiB volume has 16 blocks, so ending after 15 gives
    // RC_BAD_DATA.
    return blocks == volume.BlockCount() ? RC_OK : BENCH_FAIL(RC_BAD_DATA);
}

}  // namespace imgmerge::bench
