/*
 * Runs the writing of one version of an image set, using two helpers: m_writers holds the files
 * and head items, and m_volumeData holds the volumes and the conversion chain and works through
 * m_writers. CreateImage takes its settings from the host, while CreateNextImage checks the
 * password and reads the compression setting from an existing last file. Both then run BeginCreate
 * and SetUpConverters and set m_initialised as their last step, which the methods that add content
 * require. Finish ends the volume data before the writers, and a start that fails is undone by
 * AbandonCreate.
 */
#include "imagelib/image/VoImgMaker.h"

#include <cstring>
#include <new>
#include <vector>

#include "frame/Trace.h"
#include "imagelib/codec/Md5Digest.h"
#include "imagelib/volume/VoDataConvertOperator.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/volume/VoVolDataMaker.h"
#include "imagelib/volume/VoVolFatCreator.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "imagelib/volume/VoVolNtfsCreator.h"

namespace imgmerge {

namespace {

#pragma pack(push, 1)
// Written byte for byte as the payload of the compression item, so the packed layout is part of
// the file format.
struct CompressionItem {
    uint32_t method;
    uint32_t setting;
};
// Payload of the password check item: 4 bytes of type, then the 16-byte digest, 20 in all.
// CVoImgUser looks for the digest at offset 4, so the fields must keep their order and packing.
struct PasswordCheckItem {
    uint32_t encryptionType;
    uint8_t digest[kMd5DigestSize];
};
#pragma pack(pop)
static_assert(sizeof(CompressionItem) == 8);
static_assert(sizeof(PasswordCheckItem) == 20);

// A null pointer and a zero length both count as no password, so an empty password gives an
// unencrypted set.
bool HasPassword(const char16_t* password, uint32_t passwordBytes) { return password != nullptr && passwordBytes > 0; }

// The ComPtr holds the new creator until Init has succeeded, so a failed Init releases it and
// leaves *object as it was. Each creator type is handed out through its IVoVolNorCreator base, and
// its reference passes to the caller.
template <class Creator>
Result MakeCreator(uint32_t volume, CVoVolDataMaker* maker, IVOCommon** object) {
    Result nRet = RC_OK;
    do {
        ComPtr<Creator> creator(new (std::nothrow) Creator());
        if (!creator) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, creator->Init(volume, maker));
        *object = static_cast<IVoVolNorCreator*>(creator.Detach());
    } while (false);
    return nRet;
}

}  // namespace

// A constructor has no Result to return, so a failed allocation just leaves the pointer null;
// BeginCreate turns that into RC_NO_MEMORY.
CVoImgMaker::CVoImgMaker() : m_volumeData(new (std::nothrow) CVoVolDataMaker()) {}

// Finish returns at once when no version is open, so an earlier call is not repeated. Its result
// can only be traced here; a host that must know about write errors has to call Finish itself.
CVoImgMaker::~CVoImgMaker() {
    VO_TRACE_TEMP(Finish());
    if (m_volumeData) m_volumeData->Release();
}

// A callback can be replaced but not taken away, since null is refused.
Result CVoImgMaker::SetCallback(VoImgCallbackFn function, uintptr_t context) {
    if (!function) return VO_ERR(RC_INVALID_ARG);
    m_writers.SetCallback(function, context);
    return RC_OK;
}

Result CVoImgMaker::SetImgTime(const void* identity) {
    m_writers.SetPresetTime(static_cast<const uint8_t*>(identity));
    return RC_OK;
}

Result CVoImgMaker::AddImageFile(const char16_t* path) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_writers.AddImageFile(path));
    } while (false);
    return nRet;
}

// Must run before m_volumeData->Uninit, because the chain is cleared only while the data maker is
// still initialised.
void CVoImgMaker::ResetConverters() {
    if (m_volumeData && m_volumeData->IsInitialised()) m_volumeData->ClearChain();
}

// Undoes a start that failed at any step, so m_volumeData may be null or not yet initialised. It
// goes before the writers because it was initialised with a pointer to them.
void CVoImgMaker::AbandonCreate() {
    ResetConverters();
    if (m_volumeData && m_volumeData->IsInitialised()) VO_TRACE_TEMP(m_volumeData->Uninit());
    // Nothing was written: the host hears of no last file.
    m_writers.SetCallbackQuiet(true);
    // Traced only, so that the caller still gets the code that made the start fail.
    VO_TRACE_TEMP(m_writers.Uninit());
    m_writers.SetCallbackQuiet(false);
}

// Needs m_writers to have been set up by Init or InitNext, as the data maker is handed them here.
Result CVoImgMaker::BeginCreate() {
    Result nRet = RC_OK;
    do {
        if (!m_volumeData) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, m_volumeData->Init(&m_writers));
    } while (false);
    return nRet;
}

Result CVoImgMaker::SetCompressionItem(const VoCompression& compression) {
    CompressionItem item{};
    item.method = compression.method;
    item.setting = compression.setting;
    return VO_TRACED(m_writers.SetHeadItem(kItemCompression, &item, sizeof(item)));
}

Result CVoImgMaker::SetPasswordCheckItem(const char16_t* password, uint32_t passwordBytes, uint32_t encryptionType) {
    Result nRet = RC_OK;
    do {
        PasswordCheckItem item{};
        item.encryptionType = encryptionType;
        VO_CHECK(nRet, ComputeMd5Digest(password, passwordBytes, item.digest));
        VO_CHECK(nRet, m_writers.SetHeadItem(kItemPasswordCheck, &item, sizeof(item)));
    } while (false);
    return nRet;
}

// A layer that is not wanted goes to InitChain as null and gets no head item. ReadSetting and
// CheckPassword rely on this: they take a missing item to mean not compressed or no password.
Result CVoImgMaker::SetUpConverters(uint32_t setting, const char16_t* password, uint32_t passwordBytes,
                                    uint32_t encryptionType) {
    Result nRet = RC_OK;
    do {
        // Compress first, then encrypt: readers decrypt, then decompress.
        VoCompression compression;
        const bool compressed = VoCompression::OfSetting(setting, &compression);
        const bool encrypted = HasPassword(password, passwordBytes);
        VO_CHECK(nRet, m_volumeData->InitChain(compressed ? &compression : nullptr, encrypted ? password : nullptr,
                                               encrypted ? passwordBytes : 0));
        if (compressed) VO_CHECK(nRet, SetCompressionItem(compression));
        m_setting = setting;
        if (encrypted) VO_CHECK(nRet, SetPasswordCheckItem(password, passwordBytes, encryptionType));
    } while (false);
    return nRet;
}

// The encryption type is range-checked only when a password is given; without one it is not used
// at all.
Result CVoImgMaker::CreateImage(uint32_t setting, const char16_t* password, uint32_t passwordBytes,
                                uint32_t encryptionType) {
    if (m_initialised || setting > kMaxCompressionSetting ||
        (HasPassword(password, passwordBytes) && encryptionType >= kEncryptionTypeLimit))
        return VO_ERR(RC_FAILED);
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, m_writers.Init());
        VO_CHECK(nRet, BeginCreate());
        VO_CHECK(nRet, SetUpConverters(setting, password, passwordBytes, encryptionType));
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) AbandonCreate();
    return nRet;
}

Result CVoImgMaker::CheckPassword(CVoImgReader* previous, const char16_t* password, uint32_t passwordBytes) {
    Result nRet = RC_OK;
    do {
        // The length alone decides, not the result of the size query. It starts at 0, so a query
        // that fails without setting it also counts as no item.
        uint32_t length = 0;
        (void)previous->GetItem(kItemPasswordCheck, nullptr, 0, &length, 1);
        if (length == 0) {
            if (HasPassword(password, passwordBytes)) VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
            break;
        }
        if (length != sizeof(PasswordCheckItem)) VO_FAIL(nRet, RC_BAD_DATA);
        PasswordCheckItem item{};
        VO_CHECK(nRet, previous->GetItem(kItemPasswordCheck, &item, sizeof(item), &length, 1));
        if (!HasPassword(password, passwordBytes)) VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
        uint8_t digest[kMd5DigestSize] = {};
        VO_CHECK(nRet, ComputeMd5Digest(password, passwordBytes, digest));
        if (std::memcmp(digest, item.digest, sizeof(digest)) != 0) VO_FAIL(nRet, RC_PASSWORD_MISMATCH);
    } while (false);
    return nRet;
}

// Only the setting is handed back; SetUpConverters derives the method from it again through
// VoCompression::OfSetting.
Result CVoImgMaker::ReadSetting(CVoImgReader* previous, uint32_t* setting) {
    Result nRet = RC_OK;
    do {
        *setting = 0;
        uint32_t length = 0;
        (void)previous->GetItem(kItemCompression, nullptr, 0, &length, 1);
        if (length == 0) break;  // not compressed
        if (length != sizeof(CompressionItem)) VO_FAIL(nRet, RC_BAD_DATA);
        CompressionItem item{};
        VO_CHECK(nRet, previous->GetItem(kItemCompression, &item, sizeof(item), &length, 1));
        *setting = item.setting;
    } while (false);
    return nRet;
}

Result CVoImgMaker::CreateNextImage(const char16_t* previousPath, const char16_t* password, uint32_t passwordBytes) {
    if (m_initialised) return VO_ERR(RC_FAILED);
    if (!previousPath) return VO_ERR(RC_INVALID_ARG);
    Result nRet = RC_OK;
    // Declared outside the block so that the reader is still alive when AbandonCreate closes the
    // writers, which were given a pointer to it.
    ComPtr<CVoImgReader> reader;
    do {
        ComPtr<IVoFile> file(new (std::nothrow) CVoFile());
        reader.Reset(new (std::nothrow) CVoImgReader());
        if (!file || !reader) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, file->Open(previousPath, VO_OPEN_READ));
        VO_CHECK(nRet, reader->Init(file.Get()));
        // Comes before InitNext, so that a wrong password ends the call before any writer is set
        // up.
        VO_CHECK(nRet, CheckPassword(reader.Get(), password, passwordBytes));
        uint32_t setting = 0;
        VO_CHECK(nRet, ReadSetting(reader.Get(), &setting));
        VO_CHECK(nRet, m_writers.InitNext(reader.Get()));
        VO_CHECK(nRet, BeginCreate());
        VO_CHECK(nRet, SetUpConverters(setting, password, passwordBytes, 1));
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) AbandonCreate();
    return nRet;
}

// The writers are closed even when the volume data fail to finish, and the first error is the one
// returned. m_initialised is cleared on failure too, so a second call does nothing and returns
// RC_OK.
Result CVoImgMaker::Finish() {
    if (!m_initialised) return RC_OK;
    Result nRet = VO_TRACED(m_volumeData->Finish());
    ResetConverters();
    const Result writersRet = VO_TRACED(m_writers.Uninit());
    if (Succeeded(nRet)) nRet = writersRet;
    VO_TRACE_TEMP(m_volumeData->Uninit());
    m_initialised = false;
    return nRet;
}

Result CVoImgMaker::SetImgItem(uint32_t identifier, const void* payload, uint32_t length, uint32_t* written) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised || !payload) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_writers.SetHeadItem(identifier, payload, length));
        if (written) *written = length;
    } while (false);
    return nRet;
}

Result CVoImgMaker::AddVolume(uint32_t* volume) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_FAILED);
        VO_CHECK(nRet, m_volumeData->AddVolume(volume));
    } while (false);
    return nRet;
}

// Once the pointer itself is accepted, *object is cleared first, so any later failure leaves the
// caller with null and not a stale pointer.
Result CVoImgMaker::GetVolCreator(uint32_t volume, uint32_t kind, IVOCommon** object) {
    Result nRet = RC_OK;
    do {
        if (!object) VO_FAIL(nRet, RC_INVALID_ARG);
        *object = nullptr;
        if (!m_initialised) VO_FAIL(nRet, RC_FAILED);
        switch (kind) {
        case kVolKindNor: VO_CHECK(nRet, MakeCreator<CVoVolNorCreator>(volume, m_volumeData, object)); break;
        case kVolKindFat: VO_CHECK(nRet, MakeCreator<CVoVolFatCreator>(volume, m_volumeData, object)); break;
        case kVolKindNtfs: VO_CHECK(nRet, MakeCreator<CVoVolNtfsCreator>(volume, m_volumeData, object)); break;
        case kMakerKindConvertOperator: {
            ComPtr<CVoDataConvertOperator> op(new (std::nothrow) CVoDataConvertOperator());
            if (!op) VO_FAIL(nRet, RC_NO_MEMORY);
            VO_CHECK(nRet, op->Init(m_volumeData));
            *object = op.Detach();
            break;
        }
        default: VO_FAIL(nRet, RC_FAILED);
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
