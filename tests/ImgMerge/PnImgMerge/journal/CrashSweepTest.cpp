// The crash sweep: a journalled change script is stopped at every mutating
// call the platform layer counts, the folder is put into the state a process
// death, a power loss, or a power loss with torn unsynced writes leaves, and
// Recovery, in a fresh process, must bring back exactly the folder as it was
// before the script.  Recovery itself is crashed at every one of its calls
// and run again; every call of the script and of Recovery is made to fail
// once.  IMGMERGE_SWEEP=long runs more seeds and longer scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "ImgMerge/PnImgMerge/journal/TrackLogFormat.h"
#include "platform/FaultInjection.h"
#include "support/ChangeScript.h"
#include "support/CrashChild.h"
#include "support/DurabilityModel.h"
#include "support/SweepSupport.h"
#include "support/TempFolder.h"

namespace imgmerge::test {
namespace {

// Pieces this small make records straddle piece boundaries of the data stream.
constexpr uint32_t kSweepPieceBytes = 1024 * 1024 + 13;

using Figures = SweepFigures;

class CrashSweep : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_root.Path().empty());
        m_work = m_root / "set";
        m_journal = m_root / "journal";
        CMergeTrackLog::SetStreamPieceSize(kSweepPieceBytes);
    }
    void TearDown() override { CMergeTrackLog::SetStreamPieceSize(0); }

    // Puts `state` into the work folder.
    void Put(const FolderState& state) {
        std::string error;
        ASSERT_TRUE(Materialise(state, m_work, &error)) << error;
    }
    // Writes `state` into a folder of its own beside the work folder, so that
    // the model can be dropped before the recoveries run.
    void Stage(const FolderState& state, const std::string& name) {
        std::string error;
        ASSERT_TRUE(Materialise(state, m_root / name, &error)) << error;
    }
    // Makes a staged state the work folder (the paths in its track log name it).
    void UseStaged(const std::string& name) {
        std::error_code ec;
        std::filesystem::remove_all(m_work, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::filesystem::rename(m_root / name, m_work, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    FolderState Read() {
        FolderState s;
        std::string error;
        EXPECT_TRUE(ReadFolderState(m_work, &s, &error)) << error;
        return s;
    }

    ChildOutcome Script(const ChangeScriptOptions& options, const ChildFault& fault = {},
                        const std::string& journal = {}) {
        const std::string folder = m_work;
        return RunInChild([&](std::string*) { return RunChangeScript(folder, options); }, fault, journal);
    }
    ChildOutcome Recover(const ChildFault& fault = {}, const std::string& journal = {}) {
        const std::string folder = m_work;
        return RunInChild([&](std::string*) { return RunRecovery(folder); }, fault, journal);
    }

    // Recovery in a fresh process; a second one must change nothing.  Then the
    // folder must be exactly `expected`.  False (with a message) otherwise.
    bool RecoverAndCheck(const FolderState& expected, std::string* why) {
        const std::string folder = m_work;
        const ChildOutcome out = RunInChild([&](std::string* note) {
            Result r = RunRecovery(folder);
            if (Failed(r)) {
                *note = "first recovery failed";
                return r;
            }
            // Every change goes through the platform layer: a second recovery
            // that makes no mutating call changes nothing.
            const uint64_t before = plat::fault::CallCount();
            r = RunRecovery(folder);
            if (Failed(r)) {
                *note = "second recovery failed";
                return r;
            }
            if (plat::fault::CallCount() != before) {
                *note = "second recovery made " + std::to_string(plat::fault::CallCount() - before) + " changes";
                return MakeResult(__LINE__, MODULE_MERGE, RC_FAILED);
            }
            FolderState actual;
            ReadFolderState(folder, &actual, note);
            if (!(actual == expected)) *note += Diff(expected, actual);
            return note->empty() ? Result{RC_OK} : MakeResult(__LINE__, MODULE_MERGE, RC_FAILED);
        });
        if (!out.reported || Failed(out.result)) {
            *why = "recovery: " + out.Describe();
            return false;
        }
        return true;
    }

    // The calls a complete, undisturbed script run makes (and that it succeeds).
    uint64_t CountScriptCalls(const FolderState& initial, const ChangeScriptOptions& options) {
        Put(initial);
        const std::string folder = m_work;
        const ChildOutcome out = RunInChild([&](std::string* note) {
            ChangeScriptStats stats;
            const Result r = RunChangeScript(folder, options, &stats);
            note->assign(reinterpret_cast<const char*>(&stats), sizeof(stats));
            return r;
        });
        EXPECT_TRUE(out.reported && Succeeded(out.result)) << out.Describe();
        // The script does every kind of change it is meant to.
        ChangeScriptStats stats;
        EXPECT_EQ(out.note.size(), sizeof(stats));
        std::memcpy(&stats, out.note.data(), std::min(out.note.size(), sizeof(stats)));
        EXPECT_GT(stats.writes, 0u);
        EXPECT_GT(stats.oneByteWrites, 0u);
        EXPECT_GT(stats.moves, 0u);
        if (options.bigRanges) {
            EXPECT_GT(stats.fourMiBWrites, 0u);
            EXPECT_GT(stats.fourMiBPlusOneWrites, 0u);
            // Records of 4 MiB span several pieces of the data stream.
            EXPECT_TRUE(PathExists(m_work + "/VORecovery/VO00000004.Track"));
        }
        if (options.steps >= 10) {
            EXPECT_GT(stats.creates + stats.cuts + stats.extends + stats.times, 0u);
        }
        std::printf("[sweep] script seed %" PRIu64 ": %" PRIu64
                    " mutating calls; %u writes (%u of 1 byte, %u of 4 MiB, "
                    "%u of 4 MiB + 1), %u cuts, %u extensions, %u times, %u moves, %u creations\n",
                    options.seed, out.calls, stats.writes, stats.oneByteWrites, stats.fourMiBWrites,
                    stats.fourMiBPlusOneWrites, stats.cuts, stats.extends, stats.times, stats.moves, stats.creates);
        std::string why;
        EXPECT_TRUE(RecoverAndCheck(initial, &why)) << why;
        return out.calls;
    }

    // Crashes the script at call k with the journal recording; the model then
    // knows what each loss mode leaves.  False when the crash did not happen.
    bool CrashScriptAt(const FolderState& initial, const ChangeScriptOptions& options, uint64_t k,
                       DurabilityModel* model) {
        Put(initial);
        std::string error;
        EXPECT_TRUE(model->Snapshot(m_work, &error)) << error;
        const ChildOutcome out = Script(options, {ChildFault::Kind::Crash, k}, m_journal);
        if (!out.crashed) {
            ADD_FAILURE() << "crash point " << k << " skipped: " << out.Describe();
            return false;
        }
        EXPECT_TRUE(model->Replay(m_journal, &error)) << error;
        for (const std::string& p : model->Problems()) ADD_FAILURE() << "model: " << p;
        // The model must agree with what the crash really left.
        const FolderState modelled = model->AfterProcessDeath(), actual = Read();
        EXPECT_TRUE(modelled == actual) << "model differs from the crashed folder at point " << k << ":\n"
                                        << Diff(modelled, actual);
        return true;
    }

    void ExpectRestored(const FolderState& state, const FolderState& initial, const std::string& where,
                        Figures* figures) {
        Put(state);
        ExpectRestoredInPlace(initial, where, figures);
    }
    void ExpectRestoredInPlace(const FolderState& initial, const std::string& where, Figures* figures) {
        std::string why;
        if (!RecoverAndCheck(initial, &why)) {
            ++figures->notRestored;
            ADD_FAILURE() << where << ": " << why;
        }
    }

    // Crashes Recovery, started on `state`, at each of its calls, then runs
    // it again to the end.  Returns the calls of an undisturbed recovery.
    uint64_t SweepRecoveryCrashes(const FolderState& state, const FolderState& initial, const std::string& where,
                                  Figures* figures) {
        Put(state);
        const ChildOutcome full = Recover();
        EXPECT_TRUE(full.reported && Succeeded(full.result)) << where << ": " << full.Describe();
        if (!full.reported) return 0;
        for (uint64_t j = 1; j <= full.calls; ++j) {
            Put(state);
            const ChildOutcome out = Recover({ChildFault::Kind::Crash, j});
            if (!out.crashed) {
                ADD_FAILURE() << where << ": recovery crash point " << j << " skipped: " << out.Describe();
                continue;
            }
            ++figures->recoveryCrashPoints;
            ExpectRestoredInPlace(initial, where + ", recovery crash at call " + std::to_string(j), figures);
        }
        return full.calls;
    }

    // The power goes while Recovery runs on what the script's crash at k left
    // in the page cache: script and recovery are followed by one model, so
    // what neither of them synced is lost together.
    void SweepRecoveryPowerLoss(const ChangeScriptOptions& options, const FolderState& initial, uint64_t k, uint64_t n,
                                uint64_t recoveryCalls, const std::string& where, Figures* figures) {
        const std::string recoveryJournal = m_root / "recovery-journal";
        for (uint64_t j = 1; j <= recoveryCalls; ++j) {
            std::vector<std::string> staged;
            {
                DurabilityModel model;
                std::string error;
                if (k <= n) {
                    if (!CrashScriptAt(initial, options, k, &model)) return;
                } else {
                    Put(initial);
                    ASSERT_TRUE(model.Snapshot(m_work, &error)) << error;
                    ASSERT_TRUE(Script(options, {}, m_journal).reported);
                    ASSERT_TRUE(model.Replay(m_journal, &error)) << error;
                }
                const ChildOutcome out = Recover({ChildFault::Kind::Crash, j}, recoveryJournal);
                if (!out.crashed) {
                    ADD_FAILURE() << where << ": recovery crash point " << j << " skipped: " << out.Describe();
                    continue;
                }
                ASSERT_TRUE(model.Replay(recoveryJournal, &error)) << error;
                Stage(model.AfterPowerLoss(), "loss");
                Stage(model.AfterTornPowerLoss(k * 1000 + j), "torn");
                staged = {"loss", "torn"};
            }
            for (const std::string& name : staged) {
                UseStaged(name);
                ++figures->recoveryPowerLoss;
                ExpectRestoredInPlace(initial, where + ", recovery " + name + " at call " + std::to_string(j), figures);
            }
        }
    }

    TempFolder m_root{SweepParent()};
    std::string m_work, m_journal;
};

// Whether two states hold the same track log index: they differ where the
// script stopped between writing an index entry and flushing it.
bool SameLogIndex(const FolderState& a, const FolderState& b) {
    const std::string index = "VORecovery/TrackLog.itm";
    const auto x = a.files.find(index), y = b.files.find(index);
    if (x == a.files.end() || y == b.files.end()) return (x == a.files.end()) == (y == b.files.end());
    return x->second.bytes == y->second.bytes;
}

struct SweepPlan {
    std::vector<uint64_t> seeds;
    uint32_t steps;
    uint32_t tornSeeds;
};

// IMGMERGE_SWEEP_SEEDS="s1,s2,..." replaces the seeds of the script crash sweep.
SweepPlan MainPlan() {
    SweepPlan plan = LongSweep() ? SweepPlan{{20240601, 7, 99, 31337}, 40, 4} : SweepPlan{{20240601}, 10, 2};
    if (const char* seeds = std::getenv("IMGMERGE_SWEEP_SEEDS"); seeds && *seeds) {
        plan.seeds.clear();
        for (const char* p = seeds; *p;) {
            char* end = nullptr;
            plan.seeds.push_back(std::strtoull(p, &end, 10));
            p = *end == ',' ? end + 1 : end + std::strlen(end);
        }
    }
    return plan;
}

// Every crash point of the script under the three loss modes.
TEST_F(CrashSweep, ScriptCrashUnderEveryLossMode) {
    const SweepPlan plan = MainPlan();
    for (const uint64_t seed : plan.seeds) {
        const ChangeScriptOptions options{seed, plan.steps, true};
        const FolderState initial = InitialFolderState(options);
        Figures figures;
        const uint64_t n = CountScriptCalls(initial, options);
        ASSERT_GT(n, 0u);
        figures.scripts = 1;
        for (uint64_t k = 1; k <= n; ++k) {
            const std::string where = "seed " + std::to_string(seed) + ", crash at call " + std::to_string(k);
            std::vector<std::string> staged;
            {
                DurabilityModel model;
                if (!CrashScriptAt(initial, options, k, &model)) continue;
                ++figures.crashPoints;
                Stage(model.AfterProcessDeath(), "death");
                Stage(model.AfterPowerLoss(), "loss");
                staged = {"death", "loss"};
                for (uint32_t t = 0; t < plan.tornSeeds; ++t) {
                    Stage(model.AfterTornPowerLoss(seed * 1000 + k * 10 + t), "torn" + std::to_string(t));
                    staged.push_back("torn" + std::to_string(t));
                }
            }
            for (const std::string& name : staged) {
                UseStaged(name);
                ExpectRestoredInPlace(initial, where + " (" + name + ")", &figures);
                if (name == "death") ++figures.processDeath;
                else if (name == "loss") ++figures.powerLoss;
                else ++figures.tornLoss;
            }
            if (HasFatalFailure()) return;
        }
        // Every counted point was swept, under every mode.
        EXPECT_EQ(figures.crashPoints, n);
        EXPECT_EQ(figures.processDeath, n);
        EXPECT_EQ(figures.powerLoss, n);
        EXPECT_EQ(figures.tornLoss, n * plan.tornSeeds);
        EXPECT_EQ(figures.notRestored, 0u);
        figures.Print("script crashes", seed);
    }
}

// Recovery crashed at each of its calls, for each crash point of the script.
TEST_F(CrashSweep, RecoveryCrashAtEveryCall) {
    const bool longSweep = LongSweep();
    const std::vector<uint64_t> seeds = longSweep ? std::vector<uint64_t>{77, 78} : std::vector<uint64_t>{77};
    for (const uint64_t seed : seeds) {
        const ChangeScriptOptions options{seed, longSweep ? 8u : 3u, longSweep};
        const FolderState initial = InitialFolderState(options);
        Figures figures;
        const uint64_t n = CountScriptCalls(initial, options);
        figures.scripts = 1;
        // k = n + 1: the script ran to its end.
        uint32_t powerLossPoints = 0;
        for (uint64_t k = 1; k <= n + 1; ++k) {
            const std::string where = "seed " + std::to_string(seed) + ", script crash at call " + std::to_string(k);
            FolderState state;
            bool logUnsynced = false;
            if (k <= n) {
                DurabilityModel model;
                if (!CrashScriptAt(initial, options, k, &model)) continue;
                ++figures.crashPoints;
                state = model.AfterProcessDeath();
                logUnsynced = !SameLogIndex(state, model.AfterPowerLoss());
            } else {
                Put(initial);
                const ChildOutcome out = Script(options);
                ASSERT_TRUE(out.reported && Succeeded(out.result)) << out.Describe();
                state = Read();
            }
            const uint64_t calls = SweepRecoveryCrashes(state, initial, where, &figures);
            // Power loss during recovery where the crash left the newest index
            // entry unsynced (the first three of them by default, all of them
            // and every eighth point besides in the long sweep).
            if ((logUnsynced && (longSweep || powerLossPoints < 3)) || (longSweep && k % 8 == 0)) {
                ++powerLossPoints;
                SweepRecoveryPowerLoss(options, initial, k, n, calls, where, &figures);
            }
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(figures.recoveryPowerLoss, 0u);
        EXPECT_EQ(figures.crashPoints, n);
        EXPECT_EQ(figures.notRestored, 0u);
        figures.Print("recovery crashes", seed);
    }
}

// The end of a merge that succeeded: deleting the log is one commit point.
// A crash anywhere in it leaves, after Recovery, either the folder as it was
// before the script or exactly as the script made it.
TEST_F(CrashSweep, LogDeletionCommitsAtOnePoint) {
    ChangeScriptOptions options{2718, 6, true};
    const FolderState initial = InitialFolderState(options);
    const uint64_t kept = CountScriptCalls(initial, options);
    options.commit = true;
    Put(initial);
    const ChildOutcome full = Script(options);
    ASSERT_TRUE(full.reported && Succeeded(full.result)) << full.Describe();
    const FolderState done = Read();
    ASSERT_EQ(done.folders.count("VORecovery"), 0u);
    ASSERT_GT(full.calls, kept);
    Figures figures;
    figures.scripts = 1;
    uint64_t rolledBack = 0, committed = 0;
    for (uint64_t k = kept + 1; k <= full.calls; ++k) {
        DurabilityModel model;
        if (!CrashScriptAt(initial, options, k, &model)) continue;
        ++figures.crashPoints;
        for (const bool powerLoss : {false, true}) {
            Put(powerLoss ? model.AfterPowerLoss() : model.AfterProcessDeath());
            const ChildOutcome out = Recover();
            ASSERT_TRUE(out.reported) << out.Describe();
            const FolderState after = Read();
            const std::string where = "crash at call " + std::to_string(k) + (powerLoss ? " (power loss)" : "");
            // The script's own writes take the clock's time: a run's last-write
            // times are its own, the rest of the committed state is not.
            if (Succeeded(out.result) && after == initial) ++rolledBack;
            else if (Succeeded(out.result) && WithoutTimes(after) == WithoutTimes(done)) ++committed;
            else {
                ++figures.notRestored;
                ADD_FAILURE() << where << ": " << out.Describe() << "\nagainst the state before:\n"
                              << Diff(initial, after) << "against the state after:\n"
                              << Diff(done, after);
            }
            ++(powerLoss ? figures.powerLoss : figures.processDeath);
        }
    }
    EXPECT_EQ(figures.crashPoints, full.calls - kept);
    EXPECT_GT(rolledBack, 0u);
    EXPECT_GT(committed, 0u);
    EXPECT_EQ(figures.notRestored, 0u);
    figures.Print("log deletion crashes", options.seed);
}

using FaultKind = SweepFaultKind;
constexpr const SweepFaultKind (&kFaultKinds)[3] = kSweepFaultKinds;

std::vector<uint64_t> FaultSeeds(uint64_t first) {
    return LongSweep() ? std::vector<uint64_t>{first, first + 1} : std::vector<uint64_t>{first};
}

// Every call of the script fails once: the script fails with a code or goes
// on correctly, and Recovery restores the folder either way.
TEST_F(CrashSweep, ScriptIoFaultAtEveryCall) {
    for (const uint64_t seed : FaultSeeds(4711)) {
        const ChangeScriptOptions options{seed, LongSweep() ? 40u : 10u, true};
        const FolderState initial = InitialFolderState(options);
        Figures figures;
        const uint64_t n = CountScriptCalls(initial, options);
        figures.scripts = 1;
        for (uint64_t k = 1; k <= n; ++k) {
            for (const FaultKind& fault : kFaultKinds) {
                Put(initial);
                const ChildOutcome out = Script(options, {fault.kind, k, fault.err});
                const std::string where = std::string(fault.name) + " at script call " + std::to_string(k);
                ++figures.faults;
                // Never a crash or a hang: a result code, success or failure.
                ASSERT_TRUE(out.reported) << where << ": " << out.Describe();
                std::string why;
                if (!RecoverAndCheck(initial, &why)) {
                    ++figures.notRestored;
                    ADD_FAILURE() << where << " (script " << out.Describe() << "): " << why;
                }
            }
        }
        EXPECT_EQ(figures.faults, 3 * n);
        EXPECT_EQ(figures.notRestored, 0u);
        figures.Print("script I/O faults", seed);
    }
}

// Every call of Recovery fails once, on the log of a whole script run and of
// a run crashed half-way.
TEST_F(CrashSweep, RecoveryIoFaultAtEveryCall) {
    for (const uint64_t seed : FaultSeeds(815)) {
        const ChangeScriptOptions options{seed, LongSweep() ? 40u : 10u, true};
        const FolderState initial = InitialFolderState(options);
        Figures figures;
        const uint64_t n = CountScriptCalls(initial, options);
        figures.scripts = 1;
        for (const uint64_t k : {n / 2, n + 1}) {
            FolderState state;
            if (k <= n) {
                DurabilityModel model;
                ASSERT_TRUE(CrashScriptAt(initial, options, k, &model));
                state = model.AfterPowerLoss();
            } else {
                Put(initial);
                ASSERT_TRUE(Script(options).reported);
                state = Read();
            }
            Put(state);
            const ChildOutcome full = Recover();
            ASSERT_TRUE(full.reported && Succeeded(full.result)) << full.Describe();
            for (uint64_t j = 1; j <= full.calls; ++j) {
                for (const FaultKind& fault : kFaultKinds) {
                    Put(state);
                    const ChildOutcome out = Recover({fault.kind, j, fault.err});
                    const std::string where = std::string(fault.name) + " at recovery call " + std::to_string(j) +
                                              " after script crash at " + std::to_string(k);
                    ++figures.faults;
                    ASSERT_TRUE(out.reported) << where << ": " << out.Describe();
                    if (Succeeded(out.result)) {
                        // A recovery that says it succeeded must have restored everything.
                        const std::string d = Diff(initial, Read());
                        if (!d.empty()) {
                            ++figures.notRestored;
                            ADD_FAILURE() << where << ": succeeded but\n" << d;
                        }
                    }
                    std::string why;
                    if (!RecoverAndCheck(initial, &why)) {
                        ++figures.notRestored;
                        ADD_FAILURE() << where << " (first run " << out.Describe() << "): " << why;
                    }
                }
            }
        }
        EXPECT_EQ(figures.notRestored, 0u);
        figures.Print("recovery I/O faults", seed);
    }
}

}  // namespace
}  // namespace imgmerge::test
