/*
 * Moves single stored blocks out of the merged-away files into the version being written and
 * repoints their index records. Correct walks the listed record indexes, and for each one the
 * block is checked, read, appended through the writer and entered in the stream map. One buffer
 * serves all blocks, and the reader, writer and map are borrowed from the caller, so they must
 * outlive the work.
 */
#include "ImgMerge/PnImgMerge/rebase/CorrectDifBackup.h"

#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "ImgMerge/PnImgMerge/rebase/MergeImgWriterSet.h"
#include "ImgMerge/PnImgMerge/rebase/RebaseStreamMap.h"
#include "frame/Trace.h"
#include "imagelib/volume/VoVolDataUser.h"

namespace imgmerge {

Result CCorrectDifBackup::Init(CVoImgUserEx* mergedAway, CMergeImgWriterSet* writer, CRebaseStreamMap* map) {
    Result nRet = RC_OK;
    do {
        // Cleared first, so that after a failed Init Correct refuses to run with the old pointers.
        m_initialised = false;
        if (!mergedAway || !writer || !map) VO_FAIL(nRet, RC_INVALID_ARG);
        if (!mergedAway->VolDataUser()) VO_FAIL(nRet, RC_NOT_READY);
        m_mergedAway = mergedAway;
        m_writer = writer;
        m_map = map;
        m_copied = 0;
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CCorrectDifBackup::Correct(std::vector<VoDataIndexRecord>* records, const std::vector<size_t>& copies) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!records) VO_FAIL(nRet, RC_INVALID_ARG);
        // Each index must be listed once: a second pass would look up the new position in the
        // merged-away files. A failure stops the walk with earlier records already repointed.
        for (const size_t i : copies) {
            if (i >= records->size()) {
                nRet = VO_ERR(RC_INVALID_ARG);
                break;
            }
            VO_CHECK(nRet, MergeFullBackupBlock(&(*records)[i]));
        }
    } while (false);
    return nRet;
}

Result CCorrectDifBackup::MergeFullBackupBlock(VoDataIndexRecord* record) {
    Result nRet = RC_OK;
    do {
        CVoVolDataUser* data = m_mergedAway->VolDataUser();
        // The record's sizes come from an image: check them against the file
        // that holds the copy before sizing a buffer for it.
        VO_CHECK(nRet, data->CheckStoredLengths(record->position, record->plainSize, record->storedSize));
        if (record->storedSize == 0) VO_FAIL(nRet, RC_BAD_DATA);
        try {
            // The buffer only grows, so it may be longer than the block; the calls below pass
            // storedSize, not its size.
            if (m_block.size() < record->storedSize) m_block.resize(record->storedSize);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        uint32_t read = 0;
        VO_CHECK(nRet, data->ReadStored(record->position, m_block.data(), record->storedSize, &read));
        if (read != record->storedSize) VO_FAIL(nRet, RC_BAD_DATA);
        // The old position is the map's key for this copy and must be saved before the record is
        // overwritten. The new one is taken before the write, while the stream still stands at the
        // copy's first byte.
        const uint64_t oldPosition = record->position;
        record->position = m_writer->StreamPosition();
        VO_CHECK(nRet, m_writer->WriteDataArea(m_block.data(), record->storedSize));
        VO_CHECK(nRet, m_map->AddCopied(oldPosition, *record));
        ++m_copied;
    } while (false);
    return nRet;
}

}  // namespace imgmerge
