// The crash sweep over real merges: chains made with the library are merged
// by the merger as a host drives it (Init, Merge; Recovery in a fresh
// process), and the merge is crashed at its mutating calls under the three
// loss modes, Recovery is crashed at each of its own calls, and every call of
// the merge is made to fail with EIO, ENOSPC or a short write.  After each,
// Recovery must leave the folder exactly as it was before the merge, or, past
// the commit (the track log's index made empty), the finished merge with
// at most the superseded temporary files beside it, and every version that
// survives restores to what it restored to before.
//
// The default run sweeps a seeded subset of the points of each merge, spread
// over several test cases so that ctest runs them side by side;
// IMGMERGE_SWEEP=long (make sweep) sweeps every point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "ImgMerge/PnImgMerge/merge/InPlaceMerge.h"
#include "frame/InterfaceImpl.h"
#include "platform/DurabilityJournal.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/CrashChild.h"
#include "support/DurabilityModel.h"
#include "support/ImageChainBuilder.h"
#include "support/SetRestore.h"
#include "support/SweepSupport.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

// ---- the merges ----------------------------------------------------------------

struct MergeCase {
    const char* name;
    Result (*build)(CImageChainBuilder&);
    uint64_t fileSizeLimit;
    uint32_t compression;
    uint32_t kind, begin, end;
    bool rebaseSplits;     // a later version gains a file: the rebase split one at the size limit
    bool inPlace = false;  // the merge keeps the range's files (CInPlaceMerge)
};

// 2 MiB of 16 KiB blocks, and a zone of small blocks after a gap.
ImageZone BigZone() { return ImageZone::Plain(16 * 1024, 4096, 4096); }
ImageZone SmallZone() { return ImageZone::Plain(4096, 512, 256, 512, 8192); }

std::vector<ImageVolume> Changes(std::initializer_list<uint64_t> big, std::initializer_list<uint64_t> small,
                                 uint8_t seed) {
    std::vector<ImageVolume> v(1);
    v[0].zones = {ZoneWithUnits(BigZone(), big, seed), ZoneWithUnits(SmallZone(), small, seed + 40)};
    return v;
}

// 0 full, 1 and 2 incremental, 3 differential on 0, 4 incremental on 3.
// Merging 0..1 into a full changes the base of the differential: the blocks
// that version 1 changed and version 3 did not must be put back in it, more
// than its file can take.
Result BuildFullWithDifferential(CImageChainBuilder& chain) {
    Result r =
        chain.AddVersion(kBackupFull, Changes({0, 1, 2, 3, 8, 9, 12, 16, 20, 24, 28, 32, 36, 40, 41, 100, 200, 511},
                                              {0, 3, 9, 60}, 1));
    if (Succeeded(r))
        r = chain.AddVersion(kBackupIncremental,
                             Changes({1, 9, 13, 17, 21, 25, 29, 33, 37, 40, 300, 301}, {3, 61}, 11));
    if (Succeeded(r)) r = chain.AddVersion(kBackupIncremental, Changes({2, 41, 302}, {9}, 21));
    if (Succeeded(r)) r = chain.AddVersion(kBackupDifferential, Changes({3, 100, 400}, {0, 100}, 31));
    if (Succeeded(r)) r = chain.AddVersion(kBackupIncremental, Changes({8, 401}, {200}, 51));
    return r;
}

// 0 full, 1 to 6 incremental, each writing blocks enough to span several
// small files; the later versions 5 and 6 refer to blocks of the range.
Result BuildLongIncrementalChain(CImageChainBuilder& chain) {
    Result r = chain.AddVersion(kBackupFull, Changes({0, 1, 2, 3, 4, 5, 6, 7, 64, 65, 128, 129}, {0, 1, 2, 3}, 2));
    const uint64_t base[] = {0, 8, 16, 24, 32, 40, 48};
    for (uint32_t v = 1; v <= 6 && Succeeded(r); ++v) {
        const uint64_t b = base[v] * 4;
        r = chain.AddVersion(kBackupIncremental, Changes({v, b, b + 4, b + 8, b + 12, b + 16, b + 20, 64 + v * 8},
                                                         {v * 8, v * 8 + 1}, static_cast<uint8_t>(10 * v)));
    }
    return r;
}

const MergeCase kMergeCases[] = {
    // A range that ends at the newest version: nothing to rebase.
    {"TailIntoDifferential", &BuildSampleChain, 32 * 1024, 3, BACKUP_DIFFERENTIAL, 1, 3, false},
    {"FullWithLaterDifferential", &BuildFullWithDifferential, 48 * 1024, 0, BACKUP_FULL, 0, 1, true},
    {"MiddleIntoIncremental", &BuildLongIncrementalChain, 40 * 1024, 0, BACKUP_INCREMENTAL, 2, 4, false},
    // The same chain merged keeping the range's files: only heads and tails change.
    {"OldestIntoTheFullInPlace", &BuildLongIncrementalChain, 40 * 1024, 3, BACKUP_FULL, 0, 1, false, true},
    {"MiddleIntoIncrementalInPlace", &BuildLongIncrementalChain, 40 * 1024, 0, BACKUP_INCREMENTAL, 2, 4, false, true},
};

// What each version restores to after merging begin..end: the range is one
// version showing what `end` showed, and every later version moves down.
std::vector<RestoredVersion> AfterMerge(const std::vector<RestoredVersion>& before, const MergeCase& c) {
    std::vector<RestoredVersion> after(before.begin(), before.begin() + c.begin);
    after.push_back(before[c.end]);
    after.back().backupType = c.kind == BACKUP_FULL          ? kBackupFull
                              : c.kind == BACKUP_INCREMENTAL ? kBackupIncremental
                                                             : kBackupDifferential;
    after.insert(after.end(), before.begin() + c.end + 1, before.end());
    return after;
}

// ---- the calls of a merge ---------------------------------------------------------

// The journal records every counted call that completed (folder syncs and
// attribute changes of the layer's own besides); a call is known by its number.
bool IsCountedCall(plat::journal::RecordOp op) {
    using plat::journal::RecordOp;
    return op != RecordOp::FolderSync && op != RecordOp::SetAttributes;
}

// Calls that fail in an undisturbed run (a delete of a file that is not
// there) leave no record; then the records name no call exactly and serve
// only to describe one.
struct MergeCalls {
    std::vector<plat::journal::Record> calls;  // call k is calls[k - 1] when `exact`
    bool exact = false;
    uint64_t commit = 0;  // the call that empties the track log's index
};

bool ReadMergeCalls(const std::string& journal, MergeCalls* out, std::string* error) {
    std::vector<plat::journal::Record> records;
    if (!plat::journal::ReadJournal(journal, &records)) {
        *error = "cannot read the journal " + journal;
        return false;
    }
    out->calls.clear();
    for (auto& r : records) {
        if (!IsCountedCall(r.op)) continue;
        // Setting a time syncs the file in the same call.
        if (r.op == plat::journal::RecordOp::FileSync && !out->calls.empty() &&
            out->calls.back().op == plat::journal::RecordOp::SetTime && out->calls.back().ino == r.ino)
            continue;
        out->calls.push_back(std::move(r));
    }
    return true;
}

// A relative name in the set's folder, or a journalled absolute path.
bool IsTrackLogIndex(const std::string& path) {
    const std::string index = "VORecovery/" + plat::Utf16ToUtf8(kTrackLogIndexName);
    return path == index || (path.size() > index.size() && path[path.size() - index.size() - 1] == '/' &&
                             path.compare(path.size() - index.size(), index.size(), index) == 0);
}

// The points a sweep visits: every call in the long sweep; by default the first calls, every call from just before the commit to the
// end, and a seeded sample of the rest.
std::vector<uint64_t> SweepPoints(uint64_t n, uint64_t commit, uint64_t seed, size_t sample) {
    std::set<uint64_t> points;
    if (LongSweep() || n <= sample + 16) {
        for (uint64_t k = 1; k <= n; ++k) points.insert(k);
    } else {
        for (uint64_t k = 1; k <= std::min<uint64_t>(n, 8); ++k) points.insert(k);
        for (uint64_t k = commit > 2 ? commit - 2 : 1; k <= n; ++k) points.insert(k);
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<uint64_t> any(1, n);
        // Never more points than calls: a short merge would draw for ever.
        const uint64_t wanted = std::min<uint64_t>(n, sample + 8 + (n - commit + 3));
        while (points.size() < wanted) points.insert(any(rng));
    }
    return {points.begin(), points.end()};
}

// ---- the fixture -----------------------------------------------------------------

struct SweepParam {
    const MergeCase* merge;
    uint32_t shard, shards;
};

// Stable test names: the parameter holds a pointer.
void PrintTo(const SweepParam& p, std::ostream* os) {
    *os << p.merge->name << ", part " << p.shard + 1 << " of " << p.shards;
}

std::string ParamName(const ::testing::TestParamInfo<SweepParam>& info) {
    std::string name = info.param.merge->name;
    if (info.param.shards > 1)
        name += "_" + std::to_string(info.param.shard + 1) + "of" + std::to_string(info.param.shards);
    return name;
}

enum class Settled { RolledBack, Committed, Wrong };

class MergeSweep : public ::testing::TestWithParam<SweepParam> {
protected:
    static constexpr const char16_t* kName = u"sweep";

    // The image service the merger loads by name, found where a host finds
    // it: the build's library folder (the programs preload it from there).
    static void SetUpTestSuite() {
        for (const char* name : {"libScribe.so", "libSteward.so"})
            dlopen((std::string(IMGMERGE_BUILD_DIR) + "/lib/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    }

    void SetUp() override {
        ASSERT_FALSE(m_root.Path().empty());
        m_work = m_root / "set";
        m_journal = m_root / "journal";
        ASSERT_TRUE(Materialise({}, m_work, &m_error)) << m_error;
        const MergeCase& c = Case();
        ImageChainOptions options;
        options.name = kName;
        options.compression = c.compression;
        options.fileSizeLimit = c.fileSizeLimit;
        CImageChainBuilder chain(m_work, options);
        ASSERT_EQ(c.build(chain), RC_OK);
        m_newestFile = chain.Files().back();
        ASSERT_TRUE(ReadFolderState(m_work, &m_initial, &m_error)) << m_error;
        // The track log keeps last-write times in 100 ns units, as the
        // platform's file times have them: a set whose times have finer digits
        // gets them back rounded down to 100 ns.
        for (auto& [name, file] : m_initial.files) file.mtimeNs -= file.mtimeNs % 100;
        Put(m_initial);
        ASSERT_EQ(RestoreEveryVersion(m_work, kName, {}, &m_before, &m_error), RC_OK) << m_error;
        m_expected = AfterMerge(m_before, c);

        // The undisturbed merge: its calls, its commit and what it leaves.
        const ChildOutcome full = RunMerge({}, m_journal);
        ASSERT_TRUE(full.reported) << full.Describe();
        if (Failed(full.result)) {
            // Without the merge in this build Merge stops after its preparation.
            std::string why;
            ASSERT_EQ(Settle(&why), Settled::RolledBack) << why;
            GTEST_SKIP() << Case().name << ": the merge fails in this build (" << full.Describe() << ")";
        }
        ASSERT_TRUE(ReadFolderState(m_work, &m_done, &m_error)) << m_error;
        m_done = WithoutSuperseded(m_done);
        ASSERT_EQ(m_done.folders.count("VORecovery"), 0u) << "a finished merge leaves its recovery folder:\n"
                                                          << Diff(m_initial, m_done);
        std::vector<RestoredVersion> merged;
        ASSERT_EQ(RestoreEveryVersion(m_work, kName, {}, &merged, &m_error), RC_OK) << m_error;
        ASSERT_EQ(DiffRestores(m_expected, merged), "");
        std::string files;
        bool split = false;
        for (size_t v = Case().end + 1; v < m_before.size(); ++v) {
            const uint32_t now = merged[v - (Case().end - Case().begin)].fileCount;
            files += " " + std::to_string(m_before[v].fileCount) + "->" + std::to_string(now);
            split = split || now > m_before[v].fileCount;
        }
        EXPECT_EQ(split, Case().rebaseSplits) << "files of the later versions:" << files;
        std::printf("[sweep] %s: files of the later versions before and after:%s\n", Case().name, files.c_str());
        ASSERT_TRUE(ReadMergeCalls(m_journal, &m_calls, &m_error)) << m_error;
        m_calls.exact = m_calls.calls.size() == full.calls;
        m_allRecords = m_calls.calls;
        m_calls.calls.resize(full.calls);
        ASSERT_NO_FATAL_FAILURE(FindCommit(full.calls));
        std::printf("[sweep] %s: merge of %u..%u, %" PRIu64 " mutating calls, commit at call %" PRIu64 "\n",
                    Case().name, Case().begin, Case().end, full.calls, m_calls.commit);
    }

    // The commit is the last call before which a crash leaves records in the
    // track log's index or the set untouched (before the log is made): the
    // call that empties the index.
    void FindCommit(uint64_t n) {
        uint64_t low = 1, high = n + 1;  // a crash before `low` is before the commit, before `high` after it
        while (high - low > 1) {
            const uint64_t mid = low + (high - low) / 2;
            Put(m_initial);
            const ChildOutcome out = RunMerge({ChildFault::Kind::Crash, mid});
            ASSERT_TRUE(out.crashed) << mid << ": " << out.Describe();
            FolderState crashed;
            ASSERT_TRUE(ReadFolderState(m_work, &crashed, &m_error)) << m_error;
            const bool indexThere = std::any_of(crashed.files.begin(), crashed.files.end(), [](const auto& f) {
                return IsTrackLogIndex(f.first) && !f.second.bytes.empty();
            });
            // A log whose index is not written yet holds no change: the set's own files are as before.
            auto setFiles = crashed.files;
            std::erase_if(setFiles, [](const auto& f) { return f.first.starts_with("VORecovery/"); });
            (indexThere || setFiles == m_initial.files ? low : high) = mid;
        }
        ASSERT_LE(high, n) << "the merge never deleted its track log";
        m_calls.commit = low;
    }

    const MergeCase& Case() const { return *GetParam().merge; }
    uint64_t Calls() const { return m_calls.calls.size(); }
    // This test case's share of the points.
    std::vector<uint64_t> MyPoints(size_t sample, uint64_t seed) const {
        std::vector<uint64_t> mine;
        const std::vector<uint64_t> all = SweepPoints(Calls(), m_calls.commit, seed, sample);
        for (size_t i = GetParam().shard; i < all.size(); i += GetParam().shards) mine.push_back(all[i]);
        return mine;
    }

    void Put(const FolderState& state) {
        std::string error;
        ASSERT_TRUE(Materialise(state, m_work, &error)) << error;
    }

    // The merge as a host runs it: a merger object, Init, Merge; with
    // `rollBackAtOnce`, a failed merge is rolled back by Recovery in the same
    // process (under the same fault), as the program does, and the note says
    // how that went.
    ChildOutcome RunMerge(const ChildFault& fault = {}, const std::string& journal = {}, bool rollBackAtOnce = false) {
        const std::u16string path = plat::Utf8ToUtf16(m_newestFile);
        const std::u16string folder = plat::Utf8ToUtf16(m_work);
        const MergeCase c = Case();
        return RunInChild(
            [&](std::string* note) {
                CInPlaceMerge::SetEnabled(c.inPlace);
                ComPtr<CVoImgMerger> merger(new CVoImgMerger());
                Result r = merger->Init(path.c_str(), nullptr, c.kind, c.begin, c.end);
                if (Failed(r)) {
                    *note = "Init failed";
                    return r;
                }
                r = merger->Merge();
                if (Failed(r) && rollBackAtOnce) {
                    const Result rolled = merger->Recovery(folder.c_str());
                    char text[64];
                    std::snprintf(text, sizeof text, "the roll-back at once %s (0x%08X)",
                                  Failed(rolled) ? "failed" : "succeeded", static_cast<unsigned>(rolled));
                    *note = text;
                }
                return r;
            },
            fault, journal);
    }
    ChildOutcome RunRecovery(const ChildFault& fault = {}, const std::string& journal = {}) {
        const std::u16string folder = plat::Utf8ToUtf16(m_work);
        return RunInChild(
            [&](std::string*) {
                ComPtr<CVoImgMerger> merger(new CVoImgMerger());
                return merger->Recovery(folder.c_str());
            },
            fault, journal);
    }

    // A temporary file is superseded when it holds, under the ".T" name, a
    // file of the set as it was before the merge.
    FolderState WithoutSuperseded(FolderState s) const {
        for (auto it = s.files.begin(); it != s.files.end();) {
            const std::string& name = it->first;
            bool superseded = false;
            if (name.size() > 2 && name.compare(name.size() - 2, 2, ".T") == 0) {
                const auto was = m_initial.files.find(name.substr(0, name.size() - 2) + ".kzi");
                superseded = was != m_initial.files.end() && was->second.bytes == it->second.bytes;
            }
            it = superseded ? s.files.erase(it) : std::next(it);
        }
        return s;
    }

    // Recovery in a fresh process, and a second one that changes nothing;
    // then the folder is the one before the merge, or the finished merge
    // whose versions restore as they should.
    Settled Settle(std::string* why) {
        const std::u16string folder = plat::Utf8ToUtf16(m_work);
        const ChildOutcome out = RunInChild([&](std::string* note) {
            ComPtr<CVoImgMerger> merger(new CVoImgMerger());
            Result r = merger->Recovery(folder.c_str());
            if (Failed(r)) {
                *note = "first recovery failed";
                return r;
            }
            const uint64_t before = plat::fault::CallCount();
            r = merger->Recovery(folder.c_str());
            if (Failed(r)) {
                *note = "second recovery failed";
            } else if (plat::fault::CallCount() != before) {
                *note = "second recovery made " + std::to_string(plat::fault::CallCount() - before) + " changes";
                r = MakeResult(__LINE__, MODULE_MERGE, RC_FAILED);
            }
            return r;
        });
        if (!out.reported || Failed(out.result)) {
            *why = "recovery: " + out.Describe();
            return Settled::Wrong;
        }
        FolderState after;
        if (!ReadFolderState(m_work, &after, why)) return Settled::Wrong;
        if (after == m_initial) return Settled::RolledBack;
        const FolderState kept = WithoutSuperseded(after);
        if (!m_done.files.empty() && WithoutTimes(kept) == WithoutTimes(m_done)) {
            std::vector<RestoredVersion> merged;
            std::string error;
            if (Failed(RestoreEveryVersion(m_work, kName, {}, &merged, &error))) {
                *why = "the finished merge does not restore: " + error;
                return Settled::Wrong;
            }
            *why = DiffRestores(m_expected, merged);
            return why->empty() ? Settled::Committed : Settled::Wrong;
        }
        *why = "neither as before nor as after the merge; against the state before:\n" + Diff(m_initial, after) +
               "against the finished merge:\n" + Diff(WithoutTimes(m_done), WithoutTimes(kept));
        return Settled::Wrong;
    }

    // Settles and checks the side: a process death keeps everything the merge
    // issued, so it is rolled back up to the commit and finished after it; a
    // power loss may go either way.
    void ExpectSettled(uint64_t k, bool strict, const std::string& where, SweepFigures* figures) {
        std::string why;
        const Settled s = Settle(&why);
        const bool committed = k > m_calls.commit;
        const bool ok = s == Settled::RolledBack  ? !strict || !committed
                        : s == Settled::Committed ? !strict || committed
                                                  : false;
        if (!ok) {
            ++figures->notRestored;
            ADD_FAILURE() << Case().name << ", " << where << ": "
                          << (s == Settled::Wrong       ? why
                              : s == Settled::Committed ? "finished before the commit"
                                                        : "rolled back after the commit");
        }
    }

    // Crashes the merge before call k with the journal recording; the model
    // must agree with what the crash left.
    bool CrashMergeAt(uint64_t k, DurabilityModel* model) {
        Put(m_initial);
        std::string error;
        EXPECT_TRUE(model->Snapshot(m_work, &error)) << error;
        const ChildOutcome out = RunMerge({ChildFault::Kind::Crash, k}, m_journal);
        if (!out.crashed) {
            ADD_FAILURE() << Case().name << ": crash point " << k << " skipped: " << out.Describe();
            return false;
        }
        EXPECT_TRUE(model->Replay(m_journal, &error)) << error;
        for (const std::string& p : model->Problems()) ADD_FAILURE() << "model: " << p;
        FolderState actual;
        EXPECT_TRUE(ReadFolderState(m_work, &actual, &error)) << error;
        const FolderState modelled = model->AfterProcessDeath();
        EXPECT_TRUE(modelled == actual) << "model differs from the crashed folder at point " << k << ":\n"
                                        << Diff(modelled, actual);
        return true;
    }

    // The undisturbed run's record of call k, found from the records that
    // crashes before k and before k + 1 leave; nullptr when call k failed in
    // the undisturbed run (it left no record).
    const plat::journal::Record* CallRecord(uint64_t k) {
        if (m_calls.exact) return &m_calls.calls[k - 1];
        const auto recordsBefore = [this](uint64_t call) -> size_t {
            if (const auto it = m_recordsBefore.find(call); it != m_recordsBefore.end()) return it->second;
            Put(m_initial);
            const ChildOutcome out = RunMerge({ChildFault::Kind::Crash, call}, m_journal);
            MergeCalls left;
            std::string error;
            const size_t n = out.crashed && ReadMergeCalls(m_journal, &left, &error) ? left.calls.size() : SIZE_MAX;
            return m_recordsBefore[call] = n;
        };
        const size_t before = recordsBefore(k);
        const size_t after = k < Calls() ? recordsBefore(k + 1) : m_allRecords.size();
        return after == before + 1 && before < m_allRecords.size() ? &m_allRecords[before] : nullptr;
    }

    std::string OpName(uint64_t k) const {
        return (m_calls.exact ? "" : "about ") + DescribeCall(m_calls.calls.at(k - 1));
    }
    static std::string DescribeCall(const plat::journal::Record& r) {
        static const std::map<plat::journal::RecordOp, const char*> names =
            {{plat::journal::RecordOp::Write, "write"},    {plat::journal::RecordOp::SetSize, "size"},
             {plat::journal::RecordOp::SetTime, "time"},   {plat::journal::RecordOp::FileSync, "flush"},
             {plat::journal::RecordOp::Create, "create"},  {plat::journal::RecordOp::Move, "move"},
             {plat::journal::RecordOp::Delete, "delete"},  {plat::journal::RecordOp::CreateDir, "folder"},
             {plat::journal::RecordOp::RemoveDir, "rmdir"}};
        const auto it = names.find(r.op);
        const std::string path = r.path.substr(r.path.find_last_of('/') + 1);
        return std::string(it == names.end() ? "?" : it->second) + (path.empty() ? "" : " " + path);
    }

    TempFolder m_root{SweepParent()};
    std::string m_work, m_journal, m_newestFile, m_error;
    FolderState m_initial, m_done;
    std::vector<RestoredVersion> m_before, m_expected;
    MergeCalls m_calls;
    std::vector<plat::journal::Record> m_allRecords;  // of the undisturbed run
    std::map<uint64_t, size_t> m_recordsBefore;       // records a crash before call k leaves
};

constexpr uint32_t kCrashShards = 4;
constexpr uint32_t kFaultShards = 3;

std::vector<SweepParam> Shards(uint32_t shards) {
    std::vector<SweepParam> params;
    for (const MergeCase& c : kMergeCases)
        for (uint32_t s = 0; s < shards; ++s) params.push_back({&c, s, shards});
    return params;
}

// ---- the sweeps ---------------------------------------------------------------

// The merge crashed at its calls; each crash under process death, power loss
// and torn power loss.
class MergeCrashes : public MergeSweep {};
TEST_P(MergeCrashes, EveryLossModeRollsBackOrFinishes) {
    const uint64_t seed = 0x5EED0000 + GetParam().shard;
    const uint32_t tornSeeds = LongSweep() ? 2 : 1;
    SweepFigures figures;
    figures.scripts = 1;
    const std::vector<uint64_t> points = MyPoints(48, 20261225);
    for (const uint64_t k : points) {
        std::vector<std::pair<std::string, FolderState>> states;
        {
            DurabilityModel model;
            if (!CrashMergeAt(k, &model)) continue;
            ++figures.crashPoints;
            states.emplace_back("process death", model.AfterProcessDeath());
            states.emplace_back("power loss", model.AfterPowerLoss());
            for (uint32_t t = 0; t < tornSeeds; ++t)
                states.emplace_back("torn power loss", model.AfterTornPowerLoss(seed * 1000 + k * 10 + t));
        }
        for (const auto& [mode, state] : states) {
            Put(state);
            const bool death = mode == "process death";
            ExpectSettled(k, death, "crash at call " + std::to_string(k) + " (" + OpName(k) + ", " + mode + ")",
                          &figures);
            ++(death ? figures.processDeath : mode == "power loss" ? figures.powerLoss : figures.tornLoss);
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(figures.crashPoints, points.size());
    EXPECT_EQ(figures.notRestored, 0u);
    figures
        .Print((std::string("merge crashes, ") + Case().name + " part " + std::to_string(GetParam().shard + 1)).c_str(),
               seed, "merges");
}
INSTANTIATE_TEST_SUITE_P(CrashSweepOfMerges, MergeCrashes, ::testing::ValuesIn(Shards(kCrashShards)), ParamName);

// Recovery crashed at each of its calls while it rolls back a crashed merge
// (the process death and the power loss of each point), then run to the end.
class MergeRecoveryCrashes : public MergeSweep {};
TEST_P(MergeRecoveryCrashes, RecoveryCrashedAtEachCallThenRunToTheEnd) {
    SweepFigures figures;
    figures.scripts = 1;
    // Points spread evenly up to the commit, the last one just before it:
    // each roll-back is longer than the one before.
    const uint64_t count = std::min<uint64_t>(m_calls.commit, LongSweep() ? 12 : 2);
    std::vector<uint64_t> points;
    for (uint64_t i = 1; i <= count; ++i) points.push_back(m_calls.commit * i / count);
    uint64_t rollBacks = 0;
    for (size_t i = GetParam().shard; i < points.size(); i += GetParam().shards) {
        const uint64_t k = points[i];
        std::vector<std::pair<std::string, FolderState>> states;
        {
            DurabilityModel model;
            if (!CrashMergeAt(k, &model)) continue;
            ++figures.crashPoints;
            // By default the first roll-back after a process death, the
            // longest after a power loss; the long sweep takes both each time.
            if (LongSweep() || k != points.back()) states.emplace_back("process death", model.AfterProcessDeath());
            if (LongSweep() || k == points.back()) states.emplace_back("power loss", model.AfterPowerLoss());
        }
        for (const auto& [mode, state] : states) {
            Put(state);
            const ChildOutcome full = RunRecovery();
            ASSERT_TRUE(full.reported && Succeeded(full.result)) << k << ": " << full.Describe();
            if (full.calls > 0) ++rollBacks;
            for (uint64_t j = 1; j <= full.calls; ++j) {
                Put(state);
                const ChildOutcome out = RunRecovery({ChildFault::Kind::Crash, j});
                const std::string where = "merge crash at call " + std::to_string(k) + " (" + OpName(k) + ", " + mode +
                                          "), recovery crash at call " + std::to_string(j);
                if (!out.crashed) {
                    ADD_FAILURE() << where << " skipped: " << out.Describe();
                    continue;
                }
                ++figures.recoveryCrashPoints;
                ExpectSettled(k, true, where, &figures);
            }
            ++(mode == "process death" ? figures.processDeath : figures.powerLoss);
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(rollBacks, 0u);
    EXPECT_EQ(figures.notRestored, 0u);
    figures.Print((std::string("recovery crashes, ") + Case().name + " part " + std::to_string(GetParam().shard + 1))
                      .c_str(),
                  1225, "merges");
}
INSTANTIATE_TEST_SUITE_P(CrashSweepOfMerges, MergeRecoveryCrashes, ::testing::ValuesIn(Shards(2)), ParamName);

// The code a merge must fail with when a call fails with `err`: a full disk
// where data or a size could not be had, the failed operation's own code
// otherwise.  When the calls are not known exactly, any of the codes the
// condition can give.
bool IsCodeOfFault(uint32_t code, const plat::journal::Record* call, int err) {
    using plat::journal::RecordOp;
    const auto is = [code](std::initializer_list<uint32_t> codes) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    if (!call) {
        return err == ENOSPC ? is({RC_FAILED, RC_DISK_FULL, RC_OPEN_FAILED, RC_CANNOT_MAKE, RC_CREATE_DIR_FAILED,
                                   RC_DELETE_FAILED, RC_SYSTEM_CALL_FAILED})
                             : is({RC_FAILED, RC_WRITE_FAILED, RC_POSITION_MISMATCH, RC_OPEN_FAILED, RC_CANNOT_MAKE,
                                   RC_CREATE_DIR_FAILED, RC_DELETE_FAILED, RC_SYSTEM_CALL_FAILED});
    }
    const RecordOp op = call->op;
    // A failed write or flush: a full disk, or the device's failure.
    if (op == RecordOp::FileSync) return code == (err == ENOSPC ? RC_DISK_FULL : RC_WRITE_FAILED);
    if (err == ENOSPC && op == RecordOp::Write) return code == RC_DISK_FULL;
    switch (op) {
    case RecordOp::Write: return is({RC_WRITE_FAILED, RC_POSITION_MISMATCH});
    case RecordOp::SetSize: return is({RC_SYSTEM_CALL_FAILED, RC_WRITE_FAILED, RC_DISK_FULL});
    case RecordOp::Create: return is({RC_OPEN_FAILED, RC_CANNOT_MAKE, RC_DISK_FULL});
    case RecordOp::Move: return code == RC_OPEN_FAILED;
    case RecordOp::CreateDir: return code == RC_CREATE_DIR_FAILED;
    case RecordOp::Delete: return code == RC_DELETE_FAILED;
    case RecordOp::SetTime: return is({RC_SYSTEM_CALL_FAILED, RC_WRITE_FAILED});
    default: return false;
    }
}

// Every call of the merge fails once with EIO, ENOSPC or a short write.
class MergeIoFaults : public MergeSweep {};
TEST_P(MergeIoFaults, TheMergeFailsWithTheFaultsCodeAndRollsBackExactly) {
    SweepFigures figures;
    figures.scripts = 1;
    const std::vector<uint64_t> points = MyPoints(40, 4711);
    uint64_t overcome = 0, commitFlushes = 0;
    for (const uint64_t k : points) {
        const plat::journal::Record* call = CallRecord(k);
        const std::string what = call ? DescribeCall(*call) : "a call that fails anyway";
        // The flush that makes the emptied index durable, right after the cut:
        // when it fails the index is deleted instead, and the merge stands.
        const bool commitFlush = k == m_calls.commit + 1 && call && call->op == plat::journal::RecordOp::FileSync &&
                                 IsTrackLogIndex(call->path);
        for (const SweepFaultKind& fault : kSweepFaultKinds) {
            if (fault.kind == ChildFault::Kind::ShortWrite && (!call || call->op != plat::journal::RecordOp::Write))
                continue;  // only a write can be short
            Put(m_initial);
            const ChildOutcome out = RunMerge({fault.kind, k, fault.err});
            const std::string where = std::string(fault.name) + " at call " + std::to_string(k) + " (" + what + ")";
            ++figures.faults;
            ASSERT_TRUE(out.reported) << where << ": " << out.Describe();
            std::string why;
            const Settled s = Settle(&why);
            if (Succeeded(out.result)) {
                // A failed clean-up step after the commit is traced and ignored,
                // and a write that failed once may be overcome by its retry:
                // then the merge must stand whole.
                if (k <= m_calls.commit) ++overcome;
                if (commitFlush) ++commitFlushes;
                if (s != Settled::Committed) {
                    ++figures.notRestored;
                    ADD_FAILURE() << where << ": the merge succeeded, but "
                                  << (s == Settled::Wrong ? why : "Recovery rolled it back");
                }
                continue;
            }
            EXPECT_FALSE(commitFlush) << where << ": the finished merge was reported as failed: " << out.Describe();
            EXPECT_LE(k, m_calls.commit + 1) << where << ": the merge failed after its commit: " << out.Describe();
            EXPECT_TRUE(IsCodeOfFault(ResultCode(out.result), call, fault.err))
                << where << ": failed with " << out.Describe();
            if (s != Settled::RolledBack) {
                ++figures.notRestored;
                ADD_FAILURE() << where << " (merge " << out.Describe()
                              << "): " << (s == Settled::Wrong ? why : "finished after a failure");
            }
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(figures.notRestored, 0u);
    std::printf("[sweep] %s: %" PRIu64 " faults before the commit overcome by a retry, %" PRIu64
                " failed flushes of the emptied index made good\n",
                Case().name, overcome, commitFlushes);
    figures.Print((std::string("merge I/O faults, ") + Case().name + " part " + std::to_string(GetParam().shard + 1))
                      .c_str(),
                  4711, "merges");
}
INSTANTIATE_TEST_SUITE_P(CrashSweepOfMerges, MergeIoFaults, ::testing::ValuesIn(Shards(kFaultShards)), ParamName);

// The folder stops taking new names, renames and deletes at a call of the
// merge (a permission change, an immutable flag, a read-only remount), and
// the roll-back the program makes at once fails under the same condition,
// whatever part of it got done.  Once the folder is writable again one
// Recovery leaves the set exactly as before the merge (or, past the commit,
// the finished merge), the recovery folder with every temporary file of the
// merge gone.
class MergeUnwritableFolder : public MergeSweep {};
TEST_P(MergeUnwritableFolder, OneRecoveryAfterwardsLeavesNothingBehind) {
    SweepFigures figures;
    figures.scripts = 1;
    const std::vector<uint64_t> points = MyPoints(40, 1729);
    uint64_t failedRollBacks = 0;
    for (const uint64_t k : points) {
        // Both errors at every point in the long sweep, one by turns otherwise.
        std::vector<int> errors = {EACCES, EROFS};
        if (!LongSweep()) errors = {k % 2 ? EACCES : EROFS};
        for (const int err : errors) {
            Put(m_initial);
            const ChildOutcome out = RunMerge({ChildFault::Kind::FailNames, k, err}, {}, true);
            const std::string where = std::string(err == EACCES ? "EACCES" : "EROFS") + " from call " +
                                      std::to_string(k) + " (" + OpName(k) + ")";
            ++figures.faults;
            ASSERT_TRUE(out.reported) << where << ": " << out.Describe();
            if (Failed(out.result) && out.note.find("roll-back at once failed") != std::string::npos) ++failedRollBacks;
            std::string why;
            const Settled s = Settle(&why);
            const bool ok = Failed(out.result) ? s == Settled::RolledBack : s == Settled::Committed;
            if (!ok) {
                ++figures.notRestored;
                ADD_FAILURE() << Case().name << ", " << where << " (merge " << out.Describe() << "): "
                              << (s == Settled::Wrong       ? why
                                  : s == Settled::Committed ? "finished after a failure"
                                                            : "rolled back after it succeeded");
            }
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(figures.notRestored, 0u);
    std::printf("[sweep] %s: %" PRIu64 " roll-backs at once failed in the unwritable folder\n", Case().name,
                failedRollBacks);
    figures.Print((std::string("unwritable folder, ") + Case().name + " part " + std::to_string(GetParam().shard + 1))
                      .c_str(),
                  1729, "merges");
}
INSTANTIATE_TEST_SUITE_P(CrashSweepOfMerges, MergeUnwritableFolder, ::testing::ValuesIn(Shards(kFaultShards)),
                         ParamName);

// A merge killed mid-way, then its folder moved (renamed, or a disk mounted
// elsewhere): one Recovery in the new place rolls it back exactly.
class MergeCrashInMovedFolder : public MergeSweep {};
TEST_P(MergeCrashInMovedFolder, OneRecoveryInTheNewPlaceRollsBack) {
    const std::string written = m_work, moved = m_root / "moved";
    uint64_t rolledBack = 0;
    for (const uint64_t k : {uint64_t{2}, m_calls.commit / 2, m_calls.commit}) {
        m_work = written;
        Put(m_initial);
        const ChildOutcome out = RunMerge({ChildFault::Kind::Crash, k});
        ASSERT_TRUE(out.crashed) << k << ": " << out.Describe();
        ASSERT_EQ(rename(written.c_str(), moved.c_str()), 0);
        m_work = moved;
        std::string why;
        const Settled s = Settle(&why);
        EXPECT_EQ(s, Settled::RolledBack)
            << Case().name << ", crash at call " << k << " (" << OpName(k) << "), folder moved: " << why;
        rolledBack += s == Settled::RolledBack;
        ASSERT_EQ(rename(moved.c_str(), written.c_str()), 0);
    }
    m_work = written;
    EXPECT_EQ(rolledBack, 3u);
}
INSTANTIATE_TEST_SUITE_P(CrashSweepOfMerges, MergeCrashInMovedFolder, ::testing::ValuesIn(Shards(1)), ParamName);

// A crash between the commit and the end of the clean-up leaves the finished
// merge and superseded temporary files (none after a merge in place), and
// nothing else but what is left of the log in the recovery folder; Recovery
// clears that, the temporary files stay for the program to remove.
class MergeCleanUpCrashes : public MergeSweep {};
TEST_P(MergeCleanUpCrashes, LeaveOnlySupersededTemporaryFiles) {
    SweepFigures figures;
    figures.scripts = 1;
    uint64_t leftTemporary = 0;
    for (uint64_t k = m_calls.commit + 1; k <= Calls(); ++k) {
        DurabilityModel model;
        if (!CrashMergeAt(k, &model)) continue;
        ++figures.crashPoints;
        ++figures.processDeath;
        FolderState left = WithoutSuperseded(model.AfterProcessDeath());
        for (auto it = left.files.begin(); it != left.files.end();)
            it = it->first.rfind("VORecovery/", 0) == 0 ? left.files.erase(it) : std::next(it);
        left.folders.erase("VORecovery");
        EXPECT_TRUE(WithoutTimes(left) == WithoutTimes(m_done)) << "crash at call " << k << " (" << OpName(k) << "):\n"
                                                                << Diff(WithoutTimes(m_done), WithoutTimes(left));
        FolderState crashed = model.AfterProcessDeath();
        const size_t temporary = crashed.files.size() - WithoutSuperseded(crashed).files.size();
        leftTemporary += temporary;
        Put(crashed);
        std::string why;
        if (Settle(&why) != Settled::Committed) {
            ++figures.notRestored;
            ADD_FAILURE() << "crash at call " << k << " (" << OpName(k) << "): " << why;
        }
    }
    EXPECT_GT(figures.crashPoints, 0u);
    // A merge in place supersedes no file: none is left.
    if (Case().inPlace) EXPECT_EQ(leftTemporary, 0u) << "a merge in place left a temporary file";
    else EXPECT_GT(leftTemporary, 0u) << "some crash left a superseded temporary file";
    EXPECT_EQ(figures.notRestored, 0u);
    figures.Print((std::string("clean-up crashes, ") + Case().name).c_str(), 0, "merges");
}
INSTANTIATE_TEST_SUITE_P(CrashSweepOfMerges, MergeCleanUpCrashes, ::testing::ValuesIn(Shards(1)), ParamName);

}  // namespace
}  // namespace imgmerge::test
