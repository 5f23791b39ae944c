// CVoMakerWriterSet: the image files of one new version, one after another.
//
// It numbers the files, asks the host for each new one (callback kind 7 with
// a file request block), keeps every file within the maximum image file size
// (a write that would pass it starts a new file first; one write never spans
// two files), puts the version's common head items into every file, and
// carries the set-wide tail items (version records, file lengths, media and
// file position records) from the previous version to the last file of this
// one.  All data reach the files as one continuous data stream.
//
// Size rule of a file: head + tail + data already in the file + the write
// must not exceed the effective maximum (the limit of the file's request
// block when smaller than the set's maximum, item 0x200003).
#pragma once

#include <cstdint>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/IVoFile.h"
#include "imagelib/file/KilnLoader.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/file/VoImgWriter.h"
#include "imagelib/format/VoItemSet.h"

namespace imgmerge {

constexpr uint64_t kUnlimitedFileSize = 0xFFFFFFFFFFFFFFFFull;
// Smallest maximum image file size: values up to it count as it.
constexpr uint64_t kMinMaxFileSize = 0xA00000;  // 10 MiB

// The maximum a value of item 0x200003 stands for.
constexpr uint64_t MaxFileSizeOfItem(uint64_t value) { return value <= kMinMaxFileSize ? kMinMaxFileSize : value; }

class CVoMakerWriterSet {
public:
    CVoMakerWriterSet() = default;
    ~CVoMakerWriterSet();
    CVoMakerWriterSet(const CVoMakerWriterSet&) = delete;
    CVoMakerWriterSet& operator=(const CVoMakerWriterSet&) = delete;

    // Starts version 0 of a new set.  0x001 when initialised.
    Result Init();
    // Continues a set after the version whose last image file `previous`
    // reads: version records, file lengths, file position and media records
    // and the image set record.  0x001 when an inherited item has a length
    // that is no multiple of its record size or a required one is missing.
    Result InitNext(CVoImgReader* previous);
    // Finishes nothing: releases the files (a file still open gets the tail
    // of a non-last file) and, when the set was initialised and a callback is
    // set, tells the host that no further file follows.
    Result Uninit();
    bool IsInitialised() const { return m_initialised; }

    // The host function for file requests and I/O errors (kept across Init/Uninit).
    void SetCallback(VoImgCallbackFn function, uintptr_t context);
    // While quiet, Uninit tells the host nothing (a set abandoned before any file).
    void SetCallbackQuiet(bool quiet) { m_quiet = quiet; }
    // Files opened from now on go through the page cache instead of
    // unbuffered (kept across Init/Uninit).  They are synced at the end as
    // unbuffered ones are; a caller that reads while it writes lets the
    // kernel write back behind it.
    void SetBuffered(bool buffered) { m_buffered = buffered; }
    // Disk files opened from now on are written with write-ahead (see
    // CVoImgWriter::SetWriteAhead): the caller prepares the next piece while
    // the disk takes the last.  Kept across Init/Uninit.
    void SetWriteAhead(bool on) { m_writeAhead = on; }
    // A file to use, in order, before the host is asked; it is created or
    // opened unbuffered and must be empty.
    Result AddImageFile(const char16_t* path);
    // A head item of every file of the version; item 0x200003 also sets the
    // maximum file size.  0x001 when not initialised, for a null payload, a
    // zero length or a duplicate.
    Result SetHeadItem(uint32_t identifier, const void* payload, uint32_t length);
    bool HasHeadItem(uint32_t identifier) const;
    // The 8-byte time of the version identity record instead of the local
    // time; null goes back to the local time.  Kept across Init/Uninit.
    void SetPresetTime(const uint8_t* time);

    // Appends to the data stream: the stream position of the first byte and
    // the bytes written.  `dataEntry`: this is the data entry of the version,
    // so the file must also hold the last file's tail.
    Result WriteData(const void* buffer, uint32_t length, bool dataEntry, uint64_t* position, uint32_t* written);
    // Gives the current (last) file the version's tail items and closes it.
    Result FinishVersion(const VoDataEntry& entry);

    uint32_t VersionNumber() const { return m_versionNumber; }
    uint32_t FirstFileNumber() const { return m_firstFileNumber; }
    uint64_t StreamPosition() const { return m_streamPosition; }
    uint64_t MaxFileSize() const { return m_maxFileSize; }
    uint64_t EffectiveMaxFileSize() const { return m_effectiveMaxFileSize; }

private:
    Result BeginVersion();
    Result OpenFile(uint32_t index);
    Result RequestFile(uint32_t index, VoFileRequest* request);
    Result CreateFileWriter(const VoFileRequest& request, ComPtr<CVoImgWriter>* writer);
    // The optical-disc branch of creating a requested file: a target on a
    // file system mounted from an optical recorder is written through the
    // Kiln component.  The Kiln loader, a member of this set created once
    // per set, selects `recorder` (again only when it changes) and creates
    // the disc file here.
    Result CreateOpticalFile(const char16_t* path, uint32_t recorder, ComPtr<IVoFile>* file);
    Result PrepareWriter(CVoImgWriter* writer, uint32_t index, const VoFileRequest* request);
    void NoteRequestedFile(const VoFileRequest& request);
    Result FinishNonLastFile();
    uint64_t EffectiveMaxOf(const VoFileRequest& request) const;
    uint64_t HeadSizeOfCurrentFile() const;
    uint64_t LastTailSize() const;
    bool FitsInCurrentFile(uint32_t length, bool dataEntry) const;
    void ClearVersionState();

    bool m_initialised = false;
    bool m_writeAhead = false;
    bool m_identityWritten = false;
    uint32_t m_versionNumber = 0;
    uint32_t m_firstFileNumber = 0;
    uint64_t m_effectiveMaxFileSize = kUnlimitedFileSize;
    uint64_t m_maxFileSize = kUnlimitedFileSize;
    uintptr_t m_callbackContext = 0;
    VoImgCallbackFn m_callback = nullptr;
    uint32_t m_hostValue = 0;
    uint32_t m_fileIndex = 0;
    bool m_fileOpen = false;
    bool m_fileRequested = false;  // the current file has a request block item
    uint64_t m_dataInFile = 0;
    uint64_t m_streamPosition = 0;
    VoVersionIdentity m_identity{};
    std::vector<uint64_t> m_fileLengths;
    std::vector<VoVersionRecord> m_versionRecords;
    std::vector<VoMediaRecord> m_mediaRecords;
    std::vector<VoFilePositionRecord> m_filePositions;
    std::vector<ComPtr<CVoImgWriter>> m_writers;
    CVoItemSet m_headItems;
    CKilnLoader m_kiln;  // initialised at the first optical-disc file
    // A new image file is always made new, exclusively at the open.
    uint32_t OpenMode() const { return m_buffered ? VO_OPEN_READWRITE_NEW : VO_OPEN_UNBUFFERED_NEW; }

    bool m_quiet = false;
    bool m_buffered = false;
    bool m_presetTime = false;
    uint8_t m_time[8] = {};
};

}  // namespace imgmerge
