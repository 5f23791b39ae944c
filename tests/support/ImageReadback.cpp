/*
 * Opens the files of an image set and walks their stored structures from the outside in. Open
 * comes first: it lists the files with the stream range each one holds, and sets up from the last
 * file the one decoder that later decoding shares. The way then leads from the last file's data
 * entry to a volume's ext, its zone records, a zone's data index and at last a block. Data entry,
 * indexes and blocks are found by stream position in ReadStored and decoded by ReadDecoded.
 */
#include "support/ImageReadback.h"

#include <cstring>

#include "imagelib/format/VoCrc32.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/format/VoItemSet.h"
#include "platform/Platform.h"

namespace imgmerge::test {

namespace {
Result Fail(uint32_t code) { return MakeResult(__LINE__, MODULE_MERGE, code); }
}  // namespace

// Resets the decoder and the list first, so one object can open several sets in turn. After a
// failure the decoder is not set up, so another Open has to succeed before anything is decoded.
Result CImageReadback::Open(const std::vector<std::string>& files, const std::u16string& password) {
    m_decoder.Uninit();
    m_files.clear();
    for (const std::string& path : files) {
        ComPtr<IVoFile> file(new CVoFile());
        const std::u16string path16 = plat::Utf8ToUtf16(path);
        Result r = file->Open(path16.c_str(), VO_OPEN_READ);
        if (Failed(r)) return r;
        File entry{ComPtr<CVoImgReader>(new CVoImgReader()), VoDataZone{}};
        if (Failed(r = entry.reader->Init(file.Get()))) return r;
        uint32_t length = 0;
        if (Failed(r = entry.reader->GetItem(kItemDataZone, &entry.zone, sizeof(entry.zone), &length, 0))) return r;
        m_files.push_back(std::move(entry));
    }
    // Has to come before LastReader, which calls back() on the list; that is undefined for an
    // empty vector.
    if (m_files.empty()) return Fail(RC_INVALID_ARG);
    return m_decoder.Init(LastReader(), password.empty() ? nullptr : password.c_str(), true);
}

bool CImageReadback::Item(CVoImgReader* reader, uint32_t identifier, bool fromHead, std::vector<uint8_t>* bytes) {
    uint32_t length = 0;
    (void)reader->GetItem(identifier, nullptr, 0, &length, fromHead ? 1 : 0);
    // The call above passes no buffer and serves only to learn the length. An item of zero length
    // therefore counts as absent too.
    if (length == 0) return false;
    bytes->assign(length, 0);
    return Succeeded(reader->GetItem(identifier, bytes->data(), length, &length, fromHead ? 1 : 0));
}

Result CImageReadback::ReadStored(uint64_t position, uint32_t length, std::vector<uint8_t>* bytes) const {
    for (const File& file : m_files) {
        const uint64_t first = file.zone.firstPosition;
        // The whole range must lie in the file's zone. With firstPosition 1000 and dataLength 500,
        // position 1400 and length 100 end exactly at 1500 and are read at offset 400; length 101
        // would pass over this file.
        if (position < first || position + length > first + file.zone.dataLength) continue;
        bytes->assign(length, 0);
        uint32_t read = 0;
        return file.reader->ReadData(position - first, bytes->data(), length, &read);
    }
    return Fail(RC_POSITION_NOT_FOUND);
}

Result CImageReadback::ReadDecoded(uint64_t position, uint32_t storedLength, uint32_t plainLength,
                                   std::vector<uint8_t>* plain) {
    std::vector<uint8_t> stored;
    Result r = ReadStored(position, storedLength, &stored);
    if (Failed(r)) return r;
    // Enlarges the buffer beyond both sizes, with the stored bytes kept at its start: 1000 stored
    // and 4096 plain bytes give 4351. The decoder is still told 1000.
    stored.resize(std::max(storedLength, plainLength) + 255);
    uint8_t* output = nullptr;
    if (Failed(r = m_decoder.GetConvertData(stored.data(), storedLength, &output, plainLength))) return r;
    plain->assign(output, output + plainLength);
    return RC_OK;
}

Result CImageReadback::DataEntryBlob(std::vector<uint8_t>* blob) {
    std::vector<uint8_t> bytes;
    if (!Item(LastReader(), kItemDataEntry, false, &bytes) || bytes.size() != sizeof(VoDataEntry))
        return Fail(RC_BAD_DATA);
    VoDataEntry entry{};
    std::memcpy(&entry, bytes.data(), sizeof(entry));
    return ReadDecoded(entry.position, entry.storedLength, entry.plainLength, blob);
}

Result CImageReadback::VolumeExt(uint32_t volume, std::vector<uint8_t>* ext) {
    std::vector<uint8_t> blob;
    Result r = DataEntryBlob(&blob);
    if (Failed(r)) return r;
    CVoItemSet items;
    items.Init(false);
    VoBlobHeader header{};
    if (Failed(r = CVoItemSet::ParseBlob(blob.data(), static_cast<uint32_t>(blob.size()), items, &header))) return r;
    // ParseBlob also reads blobs of other kinds, such as the exts in ExtItem, so the kind is
    // checked here.
    if (header.magic != kMagicDataEntry || header.version != kDataEntryVersion) return Fail(RC_BAD_DATA);
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    if (!items.Find(volume, &length, &payload)) return Fail(RC_NOT_FOUND);
    ext->assign(payload, payload + length);
    return RC_OK;
}

bool CImageReadback::ExtItem(const std::vector<uint8_t>& ext, uint32_t identifier, std::vector<uint8_t>* bytes) {
    CVoItemSet items;
    items.Init(false);
    if (Failed(CVoItemSet::ParseBlob(ext.data(), static_cast<uint32_t>(ext.size()), items, nullptr))) return false;
    uint32_t length = 0;
    const uint8_t* payload = nullptr;
    if (!items.Find(identifier, &length, &payload)) return false;
    bytes->assign(payload, payload + length);
    return true;
}

Result CImageReadback::ZoneRecords(uint32_t volume, std::vector<VoBlockZoneRecord>* records) {
    std::vector<uint8_t> ext, bytes;
    Result r = VolumeExt(volume, &ext);
    if (Failed(r)) return r;
    // The item must hold whole records; otherwise the division below would round down and the copy
    // would run past the records.
    if (!ExtItem(ext, kItemBlockZones, &bytes) || bytes.size() % sizeof(VoBlockZoneRecord) != 0)
        return Fail(RC_BAD_DATA);
    records->resize(bytes.size() / sizeof(VoBlockZoneRecord));
    std::memcpy(records->data(), bytes.data(), bytes.size());
    return RC_OK;
}

Result CImageReadback::DataIndex(const VoBlockZoneRecord& zone, std::vector<VoDataIndexRecord>* records) {
    records->clear();
    // A plain size of 0 means a zone without an index: an empty list, not an error.
    if (zone.indexPlainSize == 0) return RC_OK;
    if (zone.indexPlainSize % sizeof(VoDataIndexRecord) != 0) return Fail(RC_BAD_DATA);
    std::vector<uint8_t> plain;
    Result r = ReadDecoded(zone.indexPosition, zone.indexStoredSize, zone.indexPlainSize, &plain);
    if (Failed(r)) return r;
    if (VoCrc32(plain.data(), plain.size()) != zone.indexCrc) return Fail(RC_BAD_DATA);
    records->resize(plain.size() / sizeof(VoDataIndexRecord));
    std::memcpy(records->data(), plain.data(), plain.size());
    return RC_OK;
}

Result CImageReadback::Block(const VoBlockZoneRecord& zone, const VoDataIndexRecord& record,
                             std::vector<uint8_t>* header, std::vector<uint8_t>* data) {
    std::vector<uint8_t> plain;
    Result r = ReadDecoded(record.position, record.storedSize, record.plainSize, &plain);
    if (Failed(r)) return r;
    // A decoded block is the header followed by the unit data. With headerSize 2 and 8194 plain
    // bytes, 2 go to `header` and 8192 to `data`.
    const uint32_t headerSize = zone.info.headerSize;
    if (plain.size() < headerSize) return Fail(RC_BAD_DATA);
    header->assign(plain.begin(), plain.begin() + headerSize);
    data->assign(plain.begin() + headerSize, plain.end());
    // The CRC leaves out the header. Both outputs are already filled when it does not match.
    if (VoCrc32(data->data(), data->size()) != record.dataCrc) return Fail(RC_BAD_DATA);
    return RC_OK;
}

}  // namespace imgmerge::test
