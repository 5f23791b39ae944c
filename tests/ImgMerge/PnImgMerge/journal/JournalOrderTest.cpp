// "Journalled before changed", call by call: the recording journal compares
// the set's folder at every journal call with what it held at the call
// before, and every change must be covered by a record made before it.
// First the recording journal itself on planted changes (it must catch what
// no record covers), then whole merges with later versions through the
// merger as a host drives it, where every surviving version must restore as
// before.
#include "RecordingJournal.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"
#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/SetRestore.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

// Exercises the recording journal in two ways. The table test wraps a real CMergeTrackLog in a
// RecordingJournal, changes a small file behind its back and looks for the expected finding. The
// parameterised test swaps the journal factory in the parts table, so that a CVoImgMerger gets its
// journal from NewRecordingJournal. Findings and counters gather in a JournalOrder owned by the
// test, which the factory reaches through g_order, so a merge may only run between SetUp and
// TearDown.
std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

// Changes the file directly, so the journal can learn of it only by comparing the folder. Opening
// for both reading and writing keeps the old content and needs an existing file; writing at the
// end makes it grow. The stream closes on return, so the bytes are visible to the next comparison.
void Overwrite(const std::string& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- the recording journal on planted changes ------------------------------------

struct PlantedCase {
    const char* name;
    // Journals (or not) and changes the file "a" (100 bytes) of the set folder.
    std::function<void(IJournal& journal, const std::string& folder, IVoFile* a)> steps;
    // Matched as a part of a finding, so the text need not be the whole message.
    const char* caught;  // what the finding says; nullptr: nothing to find
};

// Each case plants one pattern of records and changes in a folder of its own. The cases that must
// stay silent matter as much as the others: a recorder that reported everything would fail them.
TEST(RecordingJournal, FindsEveryChangeNoEarlierRecordCovers) {
    const uint64_t kTime = 1;
    const std::vector<PlantedCase> cases = {
        {"an overwrite inside its journalled range",
         [&](IJournal& j, const std::string& d, IVoFile* a) {
             ASSERT_EQ(j.RecordFileTimeLog(U16(d + "/a").c_str(), &kTime), RC_OK);
             // The record starts at byte 10 (low part 10, high part 0) and is 20 bytes long, so it
             // covers bytes 10 to 29, exactly what is overwritten next.
             ASSERT_EQ(j.RecordWriteFileLog(a, 10, 0, 20), RC_OK);
             Overwrite(d + "/a", 10, std::string(20, 'x'));
         },
         nullptr},
        {"an overwrite past its journalled range",
         [&](IJournal& j, const std::string& d, IVoFile* a) {
             ASSERT_EQ(j.RecordFileTimeLog(U16(d + "/a").c_str(), &kTime), RC_OK);
             ASSERT_EQ(j.RecordWriteFileLog(a, 10, 0, 20), RC_OK);
             // Writes bytes 25 to 34. Bytes 25 to 29 are still covered by the record, so the first
             // one to be reported is 30.
             Overwrite(d + "/a", 25, std::string(10, 'x'));
         },
         "byte 30 changed unjournalled"},
        {"an overwrite before its record",
         [&](IJournal& j, const std::string& d, IVoFile* a) {
             // The change comes first, so the comparison at the next journal call finds it with no
             // record in force. The records that follow do not excuse it.
             Overwrite(d + "/a", 10, std::string(20, 'x'));
             ASSERT_EQ(j.RecordFileTimeLog(U16(d + "/a").c_str(), &kTime), RC_OK);
             ASSERT_EQ(j.RecordWriteFileLog(a, 10, 0, 20), RC_OK);
         },
         "byte 10 changed unjournalled"},
        {"growth with its size and time journalled",
         [&](IJournal& j, const std::string& d, IVoFile*) {
             ASSERT_EQ(j.RecordFileTimeLog(U16(d + "/a").c_str(), &kTime), RC_OK);
             ASSERT_EQ(j.RecordFileSizeLog(U16(d + "/a").c_str(), 100, 0), RC_OK);
             // Four bytes at offset 100 take the size from 100 to 104. The old size is enough to
             // undo this, so the new bytes need no range record.
             Overwrite(d + "/a", 100, "more");
         },
         nullptr},
        {"growth without a size record",
         [&](IJournal& j, const std::string& d, IVoFile*) {
             ASSERT_EQ(j.RecordFileTimeLog(U16(d + "/a").c_str(), &kTime), RC_OK);
             // The time record alone does not cover the change of size from 100 to 104.
             Overwrite(d + "/a", 100, "more");
         },
         "size changed unjournalled"},
        {"a cut whose bytes were not journalled",
         [&](IJournal& j, const std::string& d, IVoFile*) {
             ASSERT_EQ(j.RecordFileTimeLog(U16(d + "/a").c_str(), &kTime), RC_OK);
             ASSERT_EQ(j.RecordFileSizeLog(U16(d + "/a").c_str(), 100, 0), RC_OK);
             // The size record could bring back the length but not the content: bytes 50 to 99 are
             // lost, and 50 is the first of them.
             std::filesystem::resize_file(d + "/a", 50);
         },
         "byte 50 changed unjournalled"},
        {"a new file and a move, both journalled",
         [&](IJournal& j, const std::string& d, IVoFile*) {
             ASSERT_EQ(j.RecordCreateFileLog(U16(d + "/b").c_str()), RC_OK);
             ASSERT_TRUE(WriteWholeFile(d + "/b", "new"));
             ASSERT_EQ(j.RecordMoveFileLog(U16(d + "/a").c_str(), U16(d + "/a.T").c_str()), RC_OK);
             // The file is still open through the handle of the loop below; on POSIX systems a
             // rename leaves an open handle valid.
             std::filesystem::rename(d + "/a", d + "/a.T");
         },
         nullptr},
        {"a new file without its record",
         [&](IJournal&, const std::string& d, IVoFile*) { WriteWholeFile(d + "/b", "new"); },
         "b: appeared unjournalled"},
        {"a move without its record",
         [&](IJournal&, const std::string& d, IVoFile*) { std::filesystem::rename(d + "/a", d + "/a.T"); },
         "a.T: appeared unjournalled"},
        {"records of a batch cover nothing before its commit",
         [&](IJournal& j, const std::string& d, IVoFile*) {
             ASSERT_EQ(j.BeginBatch(), RC_OK);
             ASSERT_EQ(j.RecordCreateFileLog(U16(d + "/b").c_str()), RC_OK);
             WriteWholeFile(d + "/b", "early");
             // Nothing ever creates "c". This record is there to cause a journal call, and with it
             // a comparison, while the record for "b" is still waiting for the commit.
             ASSERT_EQ(j.RecordCreateFileLog(U16(d + "/c").c_str()), RC_OK);
             ASSERT_EQ(j.CommitBatch(), RC_OK);
         },
         "b: appeared unjournalled"},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string folder = dir.Path();
        ASSERT_TRUE(WriteWholeFile(folder + "/a", std::string(100, 'a')));
        // Made directly instead of through CImgMergeTempDir::Create, as this test needs only a
        // folder for the log.
        std::filesystem::create_directory(folder + "/" + plat::Utf16ToUtf8(CImgMergeTempDir::kFolderName));
        JournalOrder order;
        RecordingJournal journal(std::make_unique<CMergeTrackLog>(), order);
        ASSERT_EQ(journal.CreateLogFile(U16(folder + "/" + plat::Utf16ToUtf8(CImgMergeTempDir::kFolderName)).c_str()),
                  RC_OK);
        ComPtr<CVoFileEx> a(new CVoFileEx());
        ASSERT_EQ(a->Open(U16(folder + "/a").c_str(), VO_OPEN_READWRITE), RC_OK);
        // An ASSERT that fails inside the steps returns from the lambda only, so the rest of this
        // round still runs.
        c.steps(journal, folder, a.Get());
        a->Close();
        // Also the last comparison: most cases make their change after their last record, and it
        // is found only here. The journal must therefore be closed before the findings are read.
        ASSERT_EQ(journal.CloseLogFile(false), RC_OK);
        if (!c.caught) {
            EXPECT_EQ(order.violations, std::vector<std::string>{});
            continue;
        }
        // One matching finding is enough, since a single change may be reported in more than one
        // way.
        const bool found = std::any_of(order.violations.begin(), order.violations.end(),
                                       [&c](const std::string& v) { return v.find(c.caught) != std::string::npos; });
        EXPECT_TRUE(found) << ::testing::PrintToString(order.violations);
    }
}

// ---- merges with later versions ---------------------------------------------------

uint32_t QuietHost(const void*, uint32_t, void*, uint32_t, uintptr_t) { return 0; }

// The factory in the parts table is a plain function that receives only the host link, so the
// JournalOrder of the running test has to reach it through a global.
JournalOrder* g_order = nullptr;

// Dereferences g_order, so it must not be called outside the span from SetUp to TearDown.
std::unique_ptr<IJournal> NewRecordingJournal(const IHostLink* host) {
    return std::make_unique<RecordingJournal>(std::make_unique<CMergeTrackLog>(host), *g_order);
}

// Both ends are included: begin 1 and end 2 merge versions 1 and 2 into one, which lowers the
// number of versions by end - begin, here 1.
struct MergeRange {
    const char* name;
    uint32_t kind, begin, end;
};

class JournalOrderOfAMerge : public ::testing::TestWithParam<MergeRange> {
protected:
    static void SetUpTestSuite() { dlopen(IMGMERGE_BUILD_DIR "/lib/libSteward.so", RTLD_NOW | RTLD_GLOBAL); }
    void SetUp() override {
        g_order = &m_order;
        // Starts from the defaults and replaces the journal alone, so the merge runs with its
        // regular parts otherwise.
        ImgMergePartsTable table = CImgMergeParts::Defaults();
        table.createJournal = &NewRecordingJournal;
        m_previous = CImgMergeParts::Replace(table);
    }
    void TearDown() override {
        // The old table goes back before the pointer is cleared, so the factory is never installed
        // while g_order is null.
        CImgMergeParts::Replace(m_previous);
        g_order = nullptr;
    }
    JournalOrder m_order;
    ImgMergePartsTable m_previous;
};

TEST_P(JournalOrderOfAMerge, EveryChangeOfTheMergeAndTheRebaseIsJournalledBeforeItIsMade) {
    const MergeRange& m = GetParam();
    TempFolder dir;
    CImageChainBuilder chain(dir.Path(), ImageChainOptions{});
    ASSERT_EQ(BuildSampleChain(chain), RC_OK);  // 0 full, 1 incremental, 2 differential, 3 incremental
    std::vector<RestoredVersion> before, after;
    std::string error;
    // The baseline has to be restored now, because the merge rewrites the files in this same
    // folder.
    ASSERT_EQ(RestoreEveryVersion(dir.Path(), u"chain", u"", &before, &error), RC_OK) << error;

    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    ASSERT_EQ(merger->SetCallback(&QuietHost, 0, 1, nullptr), RC_OK);
    ASSERT_EQ(merger->Init(U16(chain.PathOfFile(0)).c_str(), nullptr, m.kind, m.begin, m.end), RC_OK);
    // With no later version there would be no rebase, and the checks below would say nothing about
    // changes made in place.
    ASSERT_FALSE(merger->LaterImages().empty()) << "the case must rebase later versions";
    ASSERT_EQ(merger->Merge(), RC_OK);

    EXPECT_EQ(m_order.violations, std::vector<std::string>{});
    // The run moved the files to their temporary names, made the new version,
    // and rewrote later files in place: each kind of change was checked.
    EXPECT_GT(m_order.moves, 0u);
    EXPECT_GT(m_order.creations, 0u);
    EXPECT_GT(m_order.times, 0u);
    EXPECT_GT(m_order.sizes + m_order.writes, 0u);
    // At least one comparison for each record; otherwise an empty list of violations could simply
    // mean that little was compared.
    EXPECT_GE(m_order.checks, m_order.records);
    ASSERT_EQ(RestoreEveryVersion(dir.Path(), u"chain", u"", &after, &error), RC_OK) << error;
    // The sample chain has four versions and both ranges join two, so three remain. The loop
    // relies on this count to keep its index into the old list in bounds.
    ASSERT_EQ(after.size(), before.size() - (m.end - m.begin));
    for (uint32_t v = 0; v < after.size(); ++v) {
        // The merged version stands at index begin and must restore like the old version end;
        // those after it move down by the same amount. For the range 1 to 2, new versions 0, 1 and
        // 2 are compared with old 0, 2 and 3.
        const uint32_t old = v < m.begin ? v : v + (m.end - m.begin);
        EXPECT_TRUE(after[v].volumes == before[old].volumes) << "version " << v << " (was " << old << ")";
    }
}

// Both ranges stop short of version 3, so each leaves something to rebase: versions 2 and 3 in the
// first case, version 3 in the second. The names become part of the test names, where GoogleTest
// accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Ranges, JournalOrderOfAMerge,
                         ::testing::Values(MergeRange{"FullAndIncrementalIntoFull", BACKUP_FULL, 0, 1},
                                           MergeRange{"IncrementalAndDifferentialIntoIncremental", BACKUP_INCREMENTAL,
                                                      1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imgmerge::test
