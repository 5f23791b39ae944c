// Writes the seed corpus of recovery_fuzz: folders left by journalled
// changes made through the track log itself (and by a recovery stopped
// half-way), in the target's input layout.  Built by hand, against a build's
// core library (add -fsanitize=address,undefined for a sanitizer build):
//   c++ -std=c++20 -I. -Iinclude -Itests -Ifuzz fuzz/tools/MakeRecoverySeeds.cpp
//       BUILD/lib/static/libimgmerge_core.a -lz -lcrypto -llz4 -linih -ldl -o /tmp/make-recovery-seeds
//   (cd /work/main && /tmp/make-recovery-seeds fuzz/corpus/recovery)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/journal/MergeRecoveryer.h"
#include "ImgMerge/PnImgMerge/journal/MergeTrackLog.h"
#include "ImgMerge/PnImgMerge/image/VoFileEx.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/RecoveryFuzzInput.h"

using namespace imgmerge;
namespace rf = imgmerge::fuzz::recovery;

namespace {

// Set once by main, before any helper runs, and free of a trailing slash because the helpers add
// their own.
std::string g_root;

std::u16string At(const std::string& rel) { return plat::Utf8ToUtf16(g_root + "/" + rel); }

// The (i >> 8) term makes successive 256-byte stretches differ, since i * 7 alone repeats every
// 256 bytes. With seed 1, byte 0 is 31 and byte 256 is 31 + 1792 + 1 = 1824, stored as 32.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return v;
}

// Replaces a file already there. An empty vector still creates the file, which is how Reset makes
// the zero-length c.kzi.
bool Put(const std::string& rel, const std::vector<uint8_t>& bytes) {
    std::ofstream out(g_root + "/" + rel, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The journal the seeds are written through: one track log, as a merger owns one.
CMergeTrackLog& Log() {
    // Every seed shares this object, so each CreateLogFile must be followed by a CloseLogFile
    // before the next seed starts. It is never deleted, so no destructor runs at exit.
    static CMergeTrackLog* log = new CMergeTrackLog();
    return *log;
}

bool Check(Result r, const char* what) {
    if (Succeeded(r)) return true;
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, r);
    return false;
}

void Reset() {
    std::error_code ec;
    // Empties the root but keeps the folder itself. Renamed files and the recovery folder of the
    // previous seed would otherwise end up in the next one.
    for (const auto& e : std::filesystem::directory_iterator(g_root, ec)) std::filesystem::remove_all(e.path(), ec);
    Put("a.kzi", Pattern(3000, 1));
    Put("b.kzi", Pattern(700, 2));
    Put("c.kzi", {});
}

// Fills a range of an existing file with one value. The first failing step decides the result and
// skips the rest, so nothing is written when a journal record fails.
Result Overwrite(const std::string& rel, uint32_t offset, uint32_t length, uint8_t value, bool journal) {
    ComPtr<CVoFileEx> f(new CVoFileEx());
    Result r = f->Open(At(rel).c_str(), VO_OPEN_READWRITE);
    if (Succeeded(r) && journal) {
        uint64_t time = 0;
        r = f->GetTime(&time);
        if (Succeeded(r)) r = Log().RecordFileTimeLog(At(rel).c_str(), &time);
        // Recorded before the write below, while the range still holds its old bytes.
        if (Succeeded(r)) r = Log().RecordWriteFileLog(f.Get(), offset, 0, length);
    }
    const std::vector<uint8_t> data(length, value);
    uint32_t written = 0;
    // The position is set here explicitly, so it does not matter where the record call left it.
    if (Succeeded(r)) r = f->Seek(offset, 0, VO_SEEK_BEGIN, nullptr);
    if (Succeeded(r)) r = f->Write(data.data(), length, &written);
    return r;
}

// A merge-like run: moves to temporary names, rewritten ranges, a cut, a new file.
bool Journal() {
    const std::u16string base = plat::Utf8ToUtf16(g_root + "/");
    if (!Check(CImgMergeTempDir::Create(base.c_str()), "recovery folder")) return false;
    if (!Check(Log().CreateLogFile(At("VORecovery").c_str()), "create log")) return false;
    // Each change is recorded first and made second, so a stop between the two leaves a record
    // without its change, never a change without its record. After the move the file is addressed
    // as a.T.
    Result r = Log().RecordMoveFileLog(At("a.kzi").c_str(), At("a.T").c_str());
    if (Succeeded(r) && !plat::MoveFile(At("a.kzi").c_str(), At("a.T").c_str())) r = RC_OPEN_FAILED;
    if (Succeeded(r)) r = Overwrite("a.T", 100, 900, 0xAA, true);
    if (Succeeded(r)) r = Overwrite("b.kzi", 0, 1, 0xBB, true);
    // 700 is the length Reset gave b.kzi; the one-byte overwrite did not change it.
    if (Succeeded(r)) r = Log().RecordFileSizeLog(At("b.kzi").c_str(), 700, 0);
    if (Succeeded(r)) {
        ComPtr<CVoFileEx> f(new CVoFileEx());
        r = f->Open(At("b.kzi").c_str(), VO_OPEN_READWRITE);
        // Covers the tail that SetSize(300) is about to drop: 300 + 400 = 700, the old end of the
        // file.
        if (Succeeded(r)) r = Log().RecordWriteFileLog(f.Get(), 300, 0, 400);
        if (Succeeded(r)) r = f->SetSize(300);
    }
    if (Succeeded(r)) r = Log().RecordCreateFileLog(At("new_0.kzi").c_str());
    if (Succeeded(r) && !Put("new_0.kzi", Pattern(500, 9))) r = RC_WRITE_FAILED;
    if (Succeeded(r)) r = Log().RecordMoveFileLog(At("b.kzi").c_str(), At("b.T").c_str());
    if (Succeeded(r) && !plat::MoveFile(At("b.kzi").c_str(), At("b.T").c_str())) r = RC_OPEN_FAILED;
    // Closed even when a step failed, because the next seed opens a log on the same object.
    const Result closeRet = Log().CloseLogFile(false);
    return Check(r, "journalled changes") && Check(closeRet, "close log");
}

bool Capture(uint32_t pieceSize, const std::string& out) {
    rf::Input in;
    in.pieceSize = pieceSize;
    for (size_t k = 0; k < rf::kSectionCount; ++k) {
        std::ifstream f(g_root + "/" + rf::kSections[k].path, std::ios::binary);
        // A missing file leaves its section marked absent, while an empty file counts as present
        // with no bytes.
        if (!f) continue;
        in.present[k] = true;
        in.bytes[k].assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        // The folder name from mkdtemp differs on each run; putting a fixed root in its place
        // keeps that name out of the seed.
        rf::ReplaceRoot(&in.bytes[k], g_root, rf::kSeedRoot);
    }
    const std::vector<uint8_t> bytes = rf::Encode(in);
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s: %zu bytes\n", out.c_str(), bytes.size());
    return static_cast<bool>(o);
}

// A recovery that fails at its `call`th change leaves its transaction files.
void RecoverUntil(uint64_t call) {
    CMergeRecoveryer recoveryer;
    const std::u16string path = plat::Utf8ToUtf16(g_root);
    recoveryer.Init(path.c_str());
    // Armed after Init, so the injected error is aimed at Recovery alone, and disarmed before
    // Capture and the next Reset do their own file work.
    plat::fault::Arm(call, plat::fault::Kind::FailFromThen, EIO);
    // The result is dropped because a failure is the expected outcome here.
    recoveryer.Recovery();
    plat::fault::Disarm();
}

void NoSleep(uint32_t) {}

}  // namespace

// Returns 2 for wrong usage and 1 when no work folder could be made or any seed failed. A failed
// seed does not keep the later ones from being attempted.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    plat::SetSleepFunction(NoSleep);
    // Writable arrays, because mkdtemp replaces the X characters in place.
    char root[] = "/dev/shm/imf-XXXXXX";
    // The repeated slashes count as one in a path but bring this template to the same 19
    // characters as the first, so path lengths in the log do not depend on which folder was used.
    char fallback[] = "/tmp/////imf-XXXXXX";
    const char* made = mkdtemp(root);
    if (!made) made = mkdtemp(fallback);
    if (!made) return 1;
    g_root = made;
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    bool ok = true;

    struct Seed {
        const char* name;
        uint32_t pieceSize;  // 0: the default 2 GiB
        uint64_t stopAt;     // 0: the log as the run left it
    };
    const Seed seeds[] = {
        {"one_piece", 0, 0},
        {"small_pieces", 700, 0},
        {"stopped_recovery", 700, 9},
        {"stopped_recovery_late", 0, 20},
    };
    for (const Seed& s : seeds) {
        Reset();
        // Must precede Journal, which writes the log; Capture stores the same value in the seed,
        // so the input states the size its files were made with.
        CMergeTrackLog::SetStreamPieceSize(s.pieceSize);
        // The call stands left of && so that it runs even when ok is already false.
        ok = Journal() && ok;
        if (s.stopAt) RecoverUntil(s.stopAt);
        ok = Capture(s.pieceSize, dir + "/" + s.name) && ok;
    }
    // A recovery folder whose log holds nothing.
    Reset();
    // Set again so that this seed does not depend on the last row of the table.
    CMergeTrackLog::SetStreamPieceSize(0);
    ok = Check(CImgMergeTempDir::Create(plat::Utf8ToUtf16(g_root + "/").c_str()), "recovery folder") && ok;
    ok = Check(Log().CreateLogFile(At("VORecovery").c_str()), "create log") && ok;
    ok = Check(Log().CloseLogFile(false), "close log") && ok;
    ok = Capture(0, dir + "/empty_log") && ok;

    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing or changing the exit status.
    std::filesystem::remove_all(g_root, ec);
    return ok ? 0 : 1;
}
