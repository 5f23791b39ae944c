/*
 * Builds an image set of several versions by running the command line program, then reads each
 * version's index back through the program's own view to learn where every block lies and which
 * versions read it. Make comes first, since the queries only look at what it recorded. Blocks and
 * their writers are kept in two lists that share an index, with one entry for each distinct
 * position. A test can then choose a block by its writer and readers and have Plant damage it on
 * disk.
 */
#include "StagedSet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "CliRun.h"
#include "platform/Platform.h"
#include "support/TempFolder.h"
#include "tools/imgmerge/engine/ImageSetView.h"

namespace imgmerge::test {

namespace fs = std::filesystem;

void CStagedSet::Make(const std::string& dir, uint32_t versions) {
    fs::create_directories(dir + "/sets");
    m_set = dir + "/sets/disk";
    std::mt19937_64 rnd(TestSeed(0x5E7));
    CTestVolume volume(dir + "/vol.img", 1 << 20);
    volume.FillMixed(rnd);
    for (uint32_t v = 0; v < versions; ++v) {
        if (v > 0) volume.Change(rnd);
        ASSERT_TRUE(volume.Save());
        // Without compression and with at most 128K to a file, a file has room for no more than
        // eight 16K blocks, so a version can spread over several files.
        const CliResult run =
            RunImgMerge({"backup", m_set, "--volume", volume.Path(), "--kind", v == 0 ? "full" : "incremental",
                         "--compress", "none", "--block-size", "16K", "--max-file-size", "128K"});
        ASSERT_EQ(run.status, 0) << run.Describe();
    }
    // What each version's index reads, through the program's own view of the set.
    host::CImageSetView view;
    ASSERT_EQ(view.Open(m_set), RC_OK);
    ASSERT_EQ(view.OpenData(u"", false, versions - 1), RC_OK);
    m_positions.assign(versions, {});
    std::set<uint64_t> seen;
    for (uint32_t v = 0; v < versions; ++v) {
        ASSERT_EQ(view.ShowVersion(v), RC_OK);
        ComPtr<IVoVolNorAccessor> accessor;
        ASSERT_EQ(view.VolumeAccessor(0, &accessor), RC_OK);
        std::vector<VoBlockZoneInfo> zones;
        ASSERT_EQ(host::CImageSetView::VolumeZones(accessor.Get(), &zones), RC_OK);
        auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor.Get());
        ASSERT_NE(source, nullptr);
        VoBlockZoneInfo info{};
        const CDataIndexTable* table = nullptr;
        ASSERT_EQ(source->GetZoneTable(0, &info, &table), RC_OK);
        for (uint64_t i = 0; i < table->Count(); ++i) {
            const VoDataIndexRecord& r = table->Records()[i];
            // Recorded before the check for known positions, because a version that reads an older
            // version's block counts as its reader although the block itself is listed once.
            m_positions[v].insert(r.position);
            if (!seen.insert(r.position).second) continue;
            const ImageSetFile* file = view.FileAtPosition(r.position);
            ASSERT_NE(file, nullptr);
            // A position counts through the set, so it is turned into an offset in its file: with
            // data from offset 4096 and a first position of 1000, position 1500 lies at 4596.
            m_blocks.push_back({r.position, r.blockNumber, info.headerSize, plat::Utf16ToUtf8(file->path),
                                file->zone.dataOffset + (r.position - file->zone.firstPosition)});
            // The writer is taken from the file that holds the block, not from the version whose
            // index led to it.
            m_writers.push_back(file->zone.versionNumber);
        }
    }
    view.CloseData();
}

std::set<uint64_t> CStagedSet::DistinctPositions() const {
    std::set<uint64_t> all;
    for (const auto& positions : m_positions) all.insert(positions.begin(), positions.end());
    return all;
}

std::set<uint32_t> CStagedSet::VersionsReading(uint64_t position) const {
    std::set<uint32_t> readers;
    for (uint32_t v = 0; v < m_positions.size(); ++v)
        if (m_positions[v].count(position)) readers.insert(v);
    return readers;
}

// A block of version w can be read by the versions from w on. With four versions and writer 1 that
// is three, so two readers mean that a later version has dropped it. If no block fits, readByAll
// gives one with an empty file name.
StagedBlock CStagedSet::BlockWrittenBy(uint32_t writer, bool readByAll) const {
    // Without `readByAll`, best one that a later version no longer reads.
    StagedBlock any;
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        if (m_writers[i] != writer) continue;
        const size_t readers = VersionsReading(m_blocks[i].position).size();
        if (readByAll ? readers == m_positions.size() : readers < m_positions.size() - writer) return m_blocks[i];
        if (!readByAll && any.file.empty()) any = m_blocks[i];
    }
    return any;
}

void CStagedSet::Plant(const StagedBlock& block) const {
    std::string bytes = ReadWholeFile(block.file);
    const uint64_t at = block.fileOffset + block.headerSize + 100;
    ASSERT_LT(at, bytes.size());
    // XOR with a value other than zero always changes the byte and keeps the file's length;
    // planting the same block twice puts the byte back.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    ASSERT_TRUE(WriteWholeFile(block.file, bytes));
}

}  // namespace imgmerge::test
