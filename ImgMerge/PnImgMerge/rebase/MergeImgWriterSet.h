// CMergeImgWriterSet: writes one image file of a later version again, in
// place, and goes on into new image files when the written data no longer
// fits the set's maximum file size.
//
// The old file's data area stays where it is: the head is rewritten at
// offset 0 (it must keep its size), data are appended after the kept data
// area (after the cut position in the version's end image), and the tail
// follows.  Every change to the existing file goes through a
// CJournalledImgFile and is journalled before it is made; a new file is
// journalled as created before it exists.  Every file is synced before it
// is closed.
//
// Sequence: Init -> SetDataInfo -> SetNextFile -> [JournalRewrite] -> WriteHead ->
// SeekToDataAreaEnd -> WriteDataArea ... -> WriteDataEntry -> Uninit(true).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/image/VoImgWriterEx.h"
#include "ImgMerge/PnImgMerge/journal/JournalledImgFile.h"
#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

class CVoImgReaderEx;
class CVoItemSet;
struct MergeGlobalParams;

// How new image files are named: the host's function for event 7.
struct MergeFileNamer {
    ImgEventFn function = nullptr;
    uintptr_t context = 0;
};

struct MergeImgWriterInit {
    const char16_t* path = nullptr;        // the file under its new name
    CVoImgReaderEx* reader = nullptr;      // the old file, read-only
    bool endImage = false;                 // the version's indexes are written into this file
    bool existing = true;                  // the file existed before the merge
    uint32_t versionNumber = 0;            // the version's number in the merged set
    uint32_t versionFirstFile = 0;         // the version's first file number in the merged set
    uint64_t cutPosition = 0;              // end image: the old stream position where its data area ends now
    const CVoItemSet* lastTail = nullptr;  // end image: the old tail of the version's last file
    MergeFileNamer namer;
    std::vector<std::u16string>* writtenNames = nullptr;  // every file written is added
};

class CMergeImgWriterSet {
public:
    CMergeImgWriterSet() = default;
    ~CMergeImgWriterSet();
    CMergeImgWriterSet(const CMergeImgWriterSet&) = delete;
    CMergeImgWriterSet& operator=(const CMergeImgWriterSet&) = delete;

    // 0x009 for missing inputs.
    Result Init(MergeGlobalParams* params, const MergeImgWriterInit& init);
    // Closes the current file: final writes the tail (with the version's
    // tail items in the end image), pads, cuts, syncs and records the file in
    // the merge parameters; not final abandons it (the journal undoes it).
    Result Uninit(bool final);

    // The file's number and first stream position in the merged set.
    Result SetDataInfo(uint32_t fileNumber, uint64_t firstPosition);
    Result SetNextFile(const VoFileRequest& request);
    // Journals every change that WriteHead and SeekToDataAreaEnd make to an
    // existing file (the caller may batch them); nothing for a new one.
    Result JournalRewrite();
    // Rebuilds the head for the merged set and writes it at offset 0.
    // 0x00C when its size would change (before anything is written).
    Result WriteHead();
    // Places the writer after the data that stay and journals the file from
    // there to its end; the length of data kept in *kept.
    Result SeekToDataAreaEnd(uint64_t* kept);
    // Appends data at the stream position StreamPosition(), first starting a
    // new file when they would pass the maximum file size.
    Result WriteDataArea(const void* data, uint32_t size);
    // Appends the version's stored data entry blob and keeps its entry for the tail.
    Result WriteDataEntry(const void* data, uint32_t size, uint32_t plainSize);

    // Where the next byte lands in the merged set's data stream.
    uint64_t StreamPosition() const;
    uint64_t EffectiveMaxFileSize() const { return m_effectiveMax; }

    // The effective maximum file size of the set's maximum (item 0x200003,
    // or none when absent) and a file's request block.
    static uint64_t GetMaxFileSize(const uint64_t* setMaximum, const VoFileRequest& request);
    // Whether `size` more bytes after `filePosition` pass `maximum`.
    static bool CheckMaxFileSize(uint64_t filePosition, uint64_t size, uint64_t maximum);
    // Asks the host to name file `fileNumber` (event 7).
    static Result GetNextFile(const MergeFileNamer& namer, uint32_t previousHostValue, uint32_t fileNumber,
                              VoFileRequest* request);

private:
    Result InitImgWrite(const char16_t* path, bool existing);
    Result BuildHead(CVoItemSet* head);
    // Length of the old data area that stays (all of it, or up to the cut position in the end image).
    Result KeptData(const VoDataZone& old, uint64_t* keep) const;
    // An existing file as the rewrite finds it: where its data area starts,
    // how much of it stays and where that ends, and how long the file is.
    struct KeptExtent {
        uint64_t dataOffset = 0;
        uint64_t keep = 0;
        uint64_t end = 0;
        uint64_t fileSize = 0;
    };
    Result MeasureKept(KeptExtent* kept) const;
    Result WriteTail(bool final);
    Result CloseFile(bool final);
    Result SplitImgFile();
    void UpdateGlobalParamter(uint64_t dataLength);

    bool m_initialised = false;
    MergeGlobalParams* m_params = nullptr;
    MergeImgWriterInit m_init{};
    ComPtr<CJournalledImgFile> m_file;
    ComPtr<CVoImgWriterEx> m_writer;
    bool m_existing = false;  // the current file existed before the merge
    uint64_t m_effectiveMax = UINT64_MAX;
    VoFileRequest m_request{};
    bool m_hasEntry = false;
    VoDataEntry m_dataEntry{};
};

}  // namespace imgmerge
