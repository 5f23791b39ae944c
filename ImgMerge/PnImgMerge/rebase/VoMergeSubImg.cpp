/*
 * Rewrites one image file of a later version under its temporary name, then moves it to its new
 * one. Init finds the new name and sets up the reader, the encoder and the writer. Merge journals
 * the whole change, writes the head, keeps the stored blocks and, for the end image alone, adds
 * copied blocks, data indexes and the data entry. SaveDataIndex fills m_entries, from which
 * SaveVolumeDataExt then points the volumes at their new indexes.
 */
#include "ImgMerge/PnImgMerge/rebase/VoMergeSubImg.h"

#include <cstring>
#include <new>

#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/rebase/CorrectDifBackup.h"
#include "ImgMerge/PnImgMerge/journal/JournalledImgFile.h"
#include "ImgMerge/PnImgMerge/rebase/MergeDataIndex.h"
#include "ImgMerge/PnImgMerge/rebase/MergeVolDataExt.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogBatch.h"
#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

Result CVoMergeSubImg::Init(MergeGlobalParams* params, const LaterImgInit& init) {
    Result nRet = RC_OK;
    do {
        Uninit();
        if (!params || !params->journal || !init.record || !init.version || !init.version->dataIndex ||
            !init.version->streamMap || !init.version->namer.function)
            VO_FAIL(nRet, RC_INVALID_ARG);
        // Only the end image writes indexes and a data entry, so only it needs the old tail, the
        // volumes and the merged-away files.
        if (init.endImage && (!init.version->lastTail || !init.version->volumes || !init.version->mergedAway))
            VO_FAIL(nRet, RC_INVALID_ARG);
        m_params = params;
        m_init = init;
        // The order matters: RenameImg supplies the names, the reader opens the temporary one, and
        // the encoder and the writer are both given the reader.
        VO_CHECK(nRet, RenameImg());
        VO_CHECK(nRet, InitImgReader());
        VO_CHECK(nRet, InitDataOperator());
        VO_CHECK(nRet, InitImgWriterSet());
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) {
        // The names written stay known to the caller's journal; the objects go.
        std::vector<std::u16string> names = std::move(m_names);
        Uninit();
        m_names = std::move(names);
    }
    return nRet;
}

void CVoMergeSubImg::Uninit() {
    // Users go before what they use: the writer and the encoder were given the reader, and the
    // reader was given the file. False is passed here, where MergeFinish passes true to complete
    // the rewrite.
    VO_TRACE_TEMP(m_writer.Uninit(false));
    m_encoder.Uninit();
    if (m_reader) VO_TRACE_TEMP(m_reader->UninitEx());
    m_reader.Reset();
    m_file.Reset();
    m_entries.clear();
    m_names.clear();
    m_path.clear();
    m_temporary.clear();
    m_request = VoFileRequest{};
    m_params = nullptr;
    m_init = LaterImgInit{};
    m_copied = 0;
    m_initialised = false;
}

Result CVoMergeSubImg::RenameImg() {
    Result nRet = RC_OK;
    do {
        char16_t temporary[kPathUnits] = {};
        VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(m_init.record, temporary, kPathUnits));
        // Zero is passed as the previous host value when no file precedes this one.
        const uint32_t previousHost = m_params->imgNameRecords.empty() ? 0 : m_params->imgNameRecords.back().hostValue;
        VO_CHECK(nRet, CMergeImgWriterSet::GetNextFile(m_init.version->namer, previousHost,
                                                       m_params->lastFileNumber + 1, &m_request));
        m_path = m_request.path;
        m_temporary = temporary;
        m_names.push_back(m_path);
        // The move is journalled with the rewrite and made after it (Merge).
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::InitImgReader() {
    Result nRet = RC_OK;
    do {
        m_file.Reset(new (std::nothrow) CVoFileEx(m_params->hostLink));
        m_reader.Reset(new (std::nothrow) CVoImgReaderEx());
        if (!m_file || !m_reader) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, m_file->Open(m_temporary.c_str(), VO_OPEN_READ));
        VO_CHECK(nRet, m_reader->InitEx(m_file.Get(), m_params->password, false));
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::InitDataOperator() {
    Result nRet = RC_OK;
    do {
        // Other files store no newly converted data, so their encoder stays unset and
        // SetConvertData is reached for the end image only.
        if (!m_init.endImage) break;
        // Data indexes and the data entry are stored as the image stores its blocks.
        VO_CHECK(nRet, m_encoder.Init(m_reader.Get(), m_params->password, false));
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::InitImgWriterSet() {
    Result nRet = RC_OK;
    do {
        MergeImgWriterInit init;
        // The path points into m_temporary, and the name list below is this object's own member,
        // so neither may go away while the writer uses it.
        init.path = m_temporary.c_str();
        init.reader = m_reader.Get();
        init.endImage = m_init.endImage;
        init.existing = true;
        init.versionNumber = m_init.version->versionNumber;
        init.versionFirstFile = m_init.version->versionFirstFile;
        init.cutPosition = m_init.version->cutPosition;
        init.lastTail = m_init.version->lastTail;
        init.namer = m_init.version->namer;
        init.writtenNames = &m_names;
        VO_CHECK(nRet, m_writer.Init(m_params, init));
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::Merge() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        const VoDataZone* old = nullptr;
        VO_CHECK(nRet, m_reader->GetDataZone(&old));
        // The file's slice moves by the distance the version's data moved.
        const uint64_t first = old->firstPosition - m_init.version->ownBegin + m_init.version->newBase;
        // lastFileNumber still names the file before this one, so this is the same number for
        // which RenameImg obtained the name.
        VO_CHECK(nRet, m_writer.SetDataInfo(m_params->lastFileNumber + 1, first));
        VO_CHECK(nRet, m_writer.SetNextFile(m_request));
        {
            // Every change of the file is known before the first: their
            // records share one pair of syncs, the move's last.
            CTrackLogBatch batch(*m_params->journal);
            // The batch must be committed before WriteHead runs, or the file could be changed with
            // no journal entry to account for it.
            VO_CHECK(nRet, batch.Begin());
            VO_CHECK(nRet, m_writer.JournalRewrite());
            VO_CHECK(nRet, CJournalledImgFile::JournalMove(*m_params->journal, m_temporary.c_str(), m_path.c_str()));
            VO_CHECK(nRet, batch.Commit());
        }
        if (Failed(nRet)) break;
        VO_CHECK(nRet, m_writer.WriteHead());
        VO_CHECK(nRet, MergeDataArea());
        VO_CHECK(nRet, MergeFinish());
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::MergeDataArea() {
    Result nRet = RC_OK;
    do {
        uint64_t kept = 0;
        // The stored blocks are not written again; the writer goes past them, and what the end
        // image adds follows.
        VO_CHECK(nRet, m_writer.SeekToDataAreaEnd(&kept));
        if (!m_init.endImage) break;
        // The indexes go first, because the volume data names their positions, sizes and
        // checksums.
        VO_CHECK(nRet, SaveDataIndex());
        VO_CHECK(nRet, SaveVolumeDataExt());
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::SetConvertData(uint8_t* data, uint32_t size, uint8_t** out, uint32_t* outSize) {
    // Indexes and data entry both pass through here, so they are stored with the same conversion.
    return VO_TRACED(m_encoder.SetConvertData(data, size, out, outSize));
}

Result CVoMergeSubImg::SaveDataIndex() {
    Result nRet = RC_OK;
    do {
        // One correction object serves all keys, so the count read after the loop covers the
        // blocks copied for all of them.
        CCorrectDifBackup correction;
        VO_CHECK(nRet, correction.Init(m_init.version->mergedAway, &m_writer, m_init.version->streamMap));
        m_entries.clear();
        std::vector<VoDataIndexRecord> records;
        std::vector<size_t> copies;
        uint8_t info[kVolumeInfoSize] = {};
        for (const DataIndexKey& key : m_init.version->dataIndex->Keys()) {
            VO_CHECK(nRet, m_init.version->dataIndex->MergeKey(key, &records, &copies, info));
            // Copies first: the index then names where they landed.
            VO_CHECK(nRet, correction.Correct(&records, copies));
            VO_CHECK(nRet, WriteDataIndex(key, records));
        }
        m_copied = correction.CopiedBlocks();
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::WriteDataIndex(const DataIndexKey& key, std::vector<VoDataIndexRecord>& records) {
    Result nRet = RC_OK;
    do {
        DataIndexEntry entry;
        entry.key = key;
        // The entry is still listed, with zeros, because CMergeVolDataExt fails on a zone that has
        // none.
        if (records.empty()) {
            m_entries.push_back(entry);  // a zone without blocks has no stored index
            break;
        }
        const uint64_t bytes = uint64_t{records.size()} * sizeof(VoDataIndexRecord);
        // At 24 bytes a record, 178956970 records still fit in 32 bits (4294967280 bytes); one
        // more does not.
        if (bytes > UINT32_MAX) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        entry.plainSize = static_cast<uint32_t>(bytes);
        // Checksum, count and last block are taken from the plain records now, since the
        // conversion may overwrite them.
        entry.crc = VoCrc32(records.data(), entry.plainSize);
        entry.count = static_cast<uint32_t>(records.size());
        entry.lastBlock = records.back().blockNumber;
        // Read before the index is written, so that it names the first stored byte. Correct has
        // already run for this key, so the copied blocks do not shift it.
        entry.position = m_writer.StreamPosition();
        uint8_t* stored = nullptr;
        // The converters may work in place: the records are not used again.
        VO_CHECK(nRet, SetConvertData(reinterpret_cast<uint8_t*>(records.data()), entry.plainSize, &stored,
                                      &entry.storedSize));
        VO_CHECK(nRet, m_writer.WriteDataArea(stored, entry.storedSize));
        m_entries.push_back(entry);
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::MergeVolumeDataExt(CVoItemSet* entry, uint32_t volume, const uint8_t* ext, uint32_t length) {
    Result nRet = RC_OK;
    do {
        CVoItemSet oldExt;
        VoBlobHeader header{};
        VO_CHECK(nRet, oldExt.Init(false));
        VO_CHECK(nRet, CVoItemSet::ParseBlob(ext, length, oldExt, &header));
        CVoItemSet newExt;
        VO_CHECK(nRet, newExt.Init(true));
        CMergeVolDataExt merger;
        // m_entries holds the zones of all volumes in this image; the merger picks those of one
        // volume by key.
        VO_CHECK(nRet, merger.Init(&m_entries));
        VO_CHECK(nRet, merger.Merge(&newExt, oldExt));
        std::vector<uint8_t> blob;
        // The volume keeps its kind: the blob keeps its magic and version.
        VO_CHECK(nRet, CVoItemSet::BuildBlob(header.magic, header.version, newExt, blob));
        VO_CHECK(nRet, entry->Add(volume, blob.data(), static_cast<uint32_t>(blob.size())));
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::SaveVolumeDataExt() {
    Result nRet = RC_OK;
    do {
        const CVoItemSet& volumes = *m_init.version->volumes;
        CVoItemSet entry;
        VO_CHECK(nRet, entry.Init(true));
        for (uint32_t i = 0; i < volumes.Count(); ++i) {
            const VoItem item = volumes.GetAt(i);
            // Each volume keeps its identifier and its place in the sequence.
            VO_CHECK(nRet, MergeVolumeDataExt(&entry, item.identifier, item.payload, item.length));
        }
        // A failure in the loop leaves only the loop; without this test a data entry lacking some
        // volumes would be written.
        if (Failed(nRet)) break;
        std::vector<uint8_t> blob;
        VO_CHECK(nRet, CVoItemSet::BuildBlob(kMagicDataEntry, kDataEntryVersion, entry, blob));
        // Noted before the conversion, because the stored size can differ and the writer is given
        // both.
        const uint32_t plain = static_cast<uint32_t>(blob.size());
        uint8_t* stored = nullptr;
        uint32_t storedSize = 0;
        VO_CHECK(nRet, SetConvertData(blob.data(), plain, &stored, &storedSize));
        VO_CHECK(nRet, m_writer.WriteDataEntry(stored, storedSize, plain));
    } while (false);
    return nRet;
}

Result CVoMergeSubImg::MergeFinish() {
    Result nRet = RC_OK;
    do {
        // The writer finishes before the move; if it fails, the file keeps its temporary name. The
        // move itself needs no new journal entry, as Merge committed one earlier.
        VO_CHECK(nRet, m_writer.Uninit(true));
        // Synced with the other deferred entries before the merge commits.
        VO_CHECK(nRet, CJournalledImgFile::MoveJournalled(m_temporary.c_str(), m_path.c_str()));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
