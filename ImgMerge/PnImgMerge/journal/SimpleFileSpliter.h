// One growing byte stream stored as numbered piece files of a fixed maximum
// size, listed by a small index file.
//
// Names, for folder F, prefix P and extension E:
//   index file  F/PE
//   piece n     F/P%08XE   (n in eight upper-case hexadecimal digits)
// The index file is a plain sequence of u32 piece numbers, in stream order, no
// header.  Piece k holds the stream bytes [k * max, (k + 1) * max); every piece
// but the last is exactly max bytes long.
//
// Invariants:
//  1. A piece is created (and, with the journal flag, its creation journalled
//     first) before its number is written to the index; the index is flushed at
//     once, before any byte is written to the piece.  After a crash the index may
//     list a last piece that is shorter than the maximum, never a missing one; an
//     empty piece that was created but not yet listed may be left behind, and
//     the number that was being appended for it may be cut short (a reader
//     passes a cut-short last number over).
//  2. Numbers only grow within one object, so a name is never reused.
//  3. A temporary stream (SetTemporary: one that is deleted before the run
//     ends, and whose files Recovery deletes after a crash by their journalled
//     creations) is never synced: neither its index, nor its pieces, nor their
//     entries in the folder; only the records of their creation (one batch
//     for the index and the first piece) are durable before the files exist.
//     Every other stream's files have durable folder entries, and its index
//     lists each piece durably, before the first byte is written to it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/ResultCodes.h"
#include "imgmerge/VoImgMerger.h"

namespace imgmerge {

class CSimpleFileSpliter {
public:
    CSimpleFileSpliter();
    ~CSimpleFileSpliter();
    CSimpleFileSpliter(const CSimpleFileSpliter&) = delete;
    CSimpleFileSpliter& operator=(const CSimpleFileSpliter&) = delete;

    // Before Create or Open.  journal (when given): journal the creation of
    // every file in it first; it outlives the stream.
    Result SetMaxFileSize(uint32_t size, IJournal* journal);
    // Before Create or Open: asked when a write meets a full disk.
    void SetHostLink(const IHostLink* host) { m_host = host; }
    // Before Create: the stream is temporary (invariant 3).
    void SetTemporary(bool temporary) { m_temporary = temporary; }
    // A new, empty stream: a fresh (emptied) index file and one empty piece.
    Result Create(const char16_t* folder, const char16_t* prefix, const char16_t* extension, uint8_t flag);
    // The stream an earlier object created, read-only.  On failure the object
    // may be partly open and must be closed.
    Result Open(const char16_t* folder, const char16_t* prefix, const char16_t* extension);
    // Closes every file; deletes nothing.
    Result Close();

    // method: VO_SEEK_BEGIN, VO_SEEK_CURRENT or VO_SEEK_END (from the logical end).
    Result Seek(int64_t offset, uint32_t method, uint64_t* position);
    Result Read(void* buffer, uint32_t length, uint32_t* read);
    Result Write(const void* buffer, uint32_t length, uint32_t* written);
    // Flushes every piece written since its last flush (the index file is
    // flushed with every number it gets).
    Result Flush();
    // The paths of the index file and of every piece, in that order.
    Result GetFileList(std::vector<std::u16string>* list);

    bool IsOpen() const { return !m_pieces.empty(); }
    uint64_t GetLogicalSize() const { return m_size; }

    // Path of the index file, or of the piece with `number`; 0x00E when it
    // does not fit `units` (a path field of 272 units at most).
    static Result BuildIndexPath(const char16_t* folder, const char16_t* prefix, const char16_t* extension,
                                 char16_t* out, uint32_t units);
    static Result BuildPiecePath(const char16_t* folder, const char16_t* prefix, const char16_t* extension,
                                 uint32_t number, char16_t* out, uint32_t units);
    // The piece numbers an index file lists; a torn last number is ignored.
    // A missing index file gives an empty list.
    static Result ReadIndexNumbers(const char16_t* indexPath, std::vector<uint32_t>* numbers);

private:
    Result StoreNames(const char16_t* folder, const char16_t* prefix, const char16_t* extension);
    Result GetUnusedFileName(char16_t* name, uint32_t units);
    Result GetIndexFileName(char16_t* name, uint32_t units, uint32_t number) const;
    Result CreateNewFile();
    // Opens the piece named `name` as the stream's next piece and lists it.
    Result AddPiece(const char16_t* name, uint32_t mode);
    Result NewFile(ComPtr<CVoFileEx>* file) const;
    Result RecordFileIndex();
    Result ReadFileIndex(std::vector<uint32_t>* numbers);
    static Result ReadNumbers(CVoFileEx* file, std::vector<uint32_t>* numbers);
    Result OpenAllSplitFile();
    Result SplitRead(uint64_t piece, uint64_t offset, uint8_t* buffer, uint32_t length);
    Result SplitWrite(uint64_t piece, uint64_t offset, uint32_t length, const uint8_t* buffer);
    void Clear();

    char16_t m_folder[kPathUnits];
    char16_t m_prefix[kPathUnits];
    char16_t m_extension[kPathUnits];
    uint64_t m_maxFileSize = 0;
    IJournal* m_journal = nullptr;
    const IHostLink* m_host = nullptr;
    bool m_temporary = false;
    uint8_t m_createFlag = 0;
    bool m_readOnly = false;
    uint32_t m_nameCounter = 0;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
    ComPtr<CVoFileEx> m_indexFile;
    std::map<uint64_t, ComPtr<CVoFileEx>> m_pieces;  // stream order
    std::set<uint64_t> m_dirtyPieces;                // written since their last flush
};

}  // namespace imgmerge
