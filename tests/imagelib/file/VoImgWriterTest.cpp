/*
 * Runs the image writer against in-memory files, and once against a real one, and checks the
 * bytes, piece sizes, offsets, threads and return codes that result. Items and data gather in the
 * writer's cache; full loads go to the file as they fill up, and Uninit sends the rest with the
 * tail, padded to a multiple of 4096. Some tests then read the file back through the image reader.
 * For failures, a scripted file or an armed fault breaks a write and a scripted host answers the
 * writer's questions, so both are set up before the write that is meant to fail.
 */
#include "imagelib/file/VoImgWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/file/VoImgTail.h"
#include "platform/FaultInjection.h"
#include "platform/Platform.h"
#include "support/MemoryFile.h"

namespace imgmerge {
namespace {

using test::CMemoryFile;

// A memory file that records every write and fails the first `failures`
// writes with a chosen code.
class CScriptedFile : public CMemoryFile {
public:
    // Size, offset and thread are recorded before the outcome is chosen, so a failed attempt
    // counts as a write too, and the offset is where the attempt began. A scripted failure skips
    // the base class, which leaves the bytes as they were.
    Result Write(const void* buffer, uint32_t length, uint32_t* written) override {
        writeSizes.push_back(length);
        writeOffsets.push_back(Position());
        writeThreads.push_back(std::this_thread::get_id());
        if (failures > 0) {
            --failures;
            if (written) *written = 0;
            return failure;
        }
        return CMemoryFile::Write(buffer, length, written);
    }
    Result Open(const char16_t* path, uint32_t mode) override {
        openModes.push_back(mode);
        return CMemoryFile::Open(path, mode);
    }

    // Goes down by one with each failed write: 1 lets the first retry through, while 1000 outlasts
    // all retries.
    uint32_t failures = 0;
    Result failure = MakeResult(1, MODULE_MERGE, RC_WRITE_FAILED);
    std::vector<uint32_t> writeSizes;
    std::vector<uint64_t> writeOffsets;
    std::vector<std::thread::id> writeThreads;
    // Gets one entry per Open, so an empty list shows that the writer did not try to reopen the
    // file.
    std::vector<uint32_t> openModes;
};

// Adds no reference and releases one at the end of the scope, so it takes over the reference that
// comes with `new` or from NewWriter.
template <class T>
struct Ref {
    T* p;
    explicit Ref(T* q) : p(q) {}
    ~Ref() { p->Release(); }
    T* operator->() const { return p; }
    T* get() const { return p; }
};

// Byte i is seed + 7 * i modulo 256: seed 9 gives 9, 16, 23 and so on. As 7 is odd, 256 bytes in a
// row all differ, so a shift by fewer bytes than that shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// The numbers add up like this: 100 bytes of head, 5000 of data up to 5100, 84 of tail up to 5184,
// then 0xFF up to 8192, the next multiple of 4096.
TEST(VoImgWriterTest, SmallImageLayoutIsHeadDataTailAndPadding) {
    Ref<CMemoryFile> file(new CMemoryFile());
    Ref<CVoImgWriter> writer(new CVoImgWriter());
    ASSERT_EQ(writer->Init(file.get()), RC_OK);
    ASSERT_EQ(writer->SetDataInfo(3, 1, 0x123456789ull), RC_OK);
    // One item of 48 bytes makes a 100-byte head (44 + 8 + 48).
    const std::vector<uint8_t> headPayload = Pattern(48, 1);
    uint32_t written = 0;
    // The last argument picks the place: 1 puts the item into the head, 0 into the tail. GetItem
    // has to be asked with the same value.
    ASSERT_EQ(writer->AddItem(kItemImageSet, headPayload.data(), 48, &written, 1), RC_OK);
    EXPECT_EQ(written, 48u);
    const std::vector<uint8_t> data = Pattern(5000, 9);
    ASSERT_EQ(writer->WriteData(data.data(), 3000, &written), RC_OK);
    // Two calls must still give one unbroken run of 5000 bytes and a single data zone.
    ASSERT_EQ(writer->WriteData(data.data() + 3000, 2000, &written), RC_OK);
    EXPECT_EQ(uint64_t{writer->DataZone().dataOffset}, 100u);
    EXPECT_EQ(uint64_t{writer->DataZone().dataLength}, 5000u);
    ASSERT_EQ(writer->Uninit(), RC_OK);

    const std::vector<uint8_t>& bytes = file->Bytes();
    ASSERT_EQ(bytes.size(), 8192u);
    EXPECT_EQ(0, std::memcmp(bytes.data() + 100, data.data(), data.size()));
    for (size_t i = 5184; i < 8192; ++i) ASSERT_EQ(bytes[i], 0xFF) << i;
    // The tail (84 bytes, only the data zone) ends at 5184.
    EXPECT_EQ(0, std::memcmp(bytes.data() + 5184 - 16, "IMGF", 4));

    Ref<CVoImgReader> reader(new CVoImgReader());
    ASSERT_EQ(reader->Init(file.get()), RC_OK);
    std::vector<uint8_t> item(48);
    uint32_t length = 0;
    ASSERT_EQ(reader->GetItem(kItemImageSet, item.data(), 48, &length, 1), RC_OK);
    EXPECT_EQ(item, headPayload);
    VoDataZone zone{};
    // No AddItem call here supplies this item: the writer composes it from SetDataInfo and the
    // data it has counted, and puts it into the tail.
    ASSERT_EQ(reader->GetItem(kItemDataZone, &zone, sizeof(zone), &length, 0), RC_OK);
    EXPECT_EQ(uint64_t{zone.firstPosition}, 0x123456789ull);
    EXPECT_EQ(uint64_t{zone.dataLength}, 5000u);
    EXPECT_EQ(uint64_t{zone.dataOffset}, 100u);
    EXPECT_EQ(uint64_t{zone.fileNumber}, 3u);
    EXPECT_EQ(uint64_t{zone.versionNumber}, 1u);
    std::vector<uint8_t> back(5000);
    uint32_t read = 0;
    // Position 0 counts from the start of the data, which lies at offset 100 of the file.
    ASSERT_EQ(reader->ReadData(0, back.data(), 5000, &read), RC_OK);
    EXPECT_EQ(back, data);
}

TEST(VoImgWriterTest, TailItemsReachTheTail) {
    Ref<CMemoryFile> file(new CMemoryFile());
    Ref<CVoImgWriter> writer(new CVoImgWriter());
    ASSERT_EQ(writer->Init(file.get()), RC_OK);
    const uint8_t head[4] = {1, 2, 3, 4};
    const uint64_t lengths[2] = {77, 88};
    uint32_t written = 0;
    ASSERT_EQ(writer->AddItem(kItemBackupFlag, head, 4, &written, 1), RC_OK);
    ASSERT_EQ(writer->AddItem(kItemFileLengths, lengths, 16, &written, 0), RC_OK);
    // An id already present in the tail is refused, even with the same payload.
    EXPECT_EQ(ResultCode(writer->AddItem(kItemFileLengths, lengths, 16, &written, 0)), RC_FAILED);
    // These two calls use an id not yet present, so it is the zero length and then the null
    // payload that get them refused, not a duplicate.
    EXPECT_EQ(ResultCode(writer->AddItem(kItemFileLengths + 1, lengths, 0, &written, 0)), RC_FAILED);
    EXPECT_EQ(ResultCode(writer->AddItem(kItemFileLengths + 1, nullptr, 4, &written, 0)), RC_FAILED);
    ASSERT_EQ(writer->WriteData(head, 4, &written), RC_OK);
    ASSERT_EQ(writer->Uninit(), RC_OK);

    Ref<CVoImgReader> reader(new CVoImgReader());
    ASSERT_EQ(reader->Init(file.get()), RC_OK);
    uint64_t back[2] = {};
    uint32_t length = 0;
    ASSERT_EQ(reader->GetItem(kItemFileLengths, back, 16, &length, 0), RC_OK);
    EXPECT_EQ(back[0], 77u);
    EXPECT_EQ(back[1], 88u);
}

TEST(VoImgWriterTest, RefusesNonEmptyFileAndSecondInit) {
    Ref<CMemoryFile> used(new CMemoryFile(std::vector<uint8_t>(10, 0)));
    Ref<CVoImgWriter> writer(new CVoImgWriter());
    // A refused Init leaves the writer open for another try, as the later call with the empty file
    // shows.
    EXPECT_EQ(ResultCode(writer->Init(used.get())), RC_FAILED);
    EXPECT_EQ(ResultCode(writer->Init(nullptr)), RC_FAILED);
    Ref<CMemoryFile> empty(new CMemoryFile());
    ASSERT_EQ(writer->Init(empty.get()), RC_OK);
    EXPECT_EQ(ResultCode(writer->Init(empty.get())), RC_FAILED);
    EXPECT_TRUE(writer->IsInitialised());  // the refusal leaves the writer as it was
    EXPECT_EQ(ResultCode(writer->WriteTail()), RC_OK);
    EXPECT_EQ(ResultCode(writer->WriteTail()), RC_FAILED);  // the data zone item is present
}

// With C for the cache size and the head included, the calls bring the total to C, 2C - 1, 2C and
// 3C bytes. A piece goes out as soon as its load is complete, and a load one byte short stays
// back.
TEST(VoImgWriterTest, ExactlyOneCacheLoadIntoAnEmptyCacheIsOnePiece) {
    Ref<CScriptedFile> file(new CScriptedFile());
    Ref<CVoImgWriter> writer(new CVoImgWriter());
    ASSERT_EQ(writer->Init(file.get()), RC_OK);
    const uint8_t item[48] = {};
    uint32_t written = 0;
    ASSERT_EQ(writer->AddItem(kItemImageSet, item, 48, &written, 1), RC_OK);
    // Head (100 bytes) plus the rest of a cache load: the cache empties.
    std::vector<uint8_t> data = Pattern(kWriterCacheSize, 3);
    ASSERT_EQ(writer->WriteData(data.data(), kWriterCacheSize - 100, &written), RC_OK);
    ASSERT_EQ(file->writeSizes, (std::vector<uint32_t>{kWriterCacheSize}));
    // One byte less than a load stays in the cache.
    ASSERT_EQ(writer->WriteData(data.data(), kWriterCacheSize - 1, &written), RC_OK);
    EXPECT_EQ(file->writeSizes.size(), 1u);
    ASSERT_EQ(writer->WriteData(data.data(), 1, &written), RC_OK);
    EXPECT_EQ(file->writeSizes.size(), 2u);
    // Exactly one load into the now empty cache: one more piece, cache empty again.
    ASSERT_EQ(writer->WriteData(data.data(), kWriterCacheSize, &written), RC_OK);
    EXPECT_EQ(written, kWriterCacheSize);
    ASSERT_EQ(file->writeSizes.size(), 3u);
    EXPECT_EQ(file->writeSizes[2], kWriterCacheSize);
    EXPECT_EQ(writer->WritePosition(), 3ull * kWriterCacheSize);
    ASSERT_EQ(writer->Uninit(), RC_OK);
    // Only the tail was left: one 4096-byte piece.
    ASSERT_EQ(file->writeSizes.size(), 4u);
    EXPECT_EQ(file->writeSizes[3], 4096u);
    // The writer reopens its file in an unbuffered mode, and such access commonly demands aligned
    // offsets and lengths, so the last piece has to keep to 4096 as well.
    for (size_t i = 0; i < file->writeSizes.size(); ++i) {
        EXPECT_EQ(file->writeOffsets[i] % 4096, 0u);
        EXPECT_EQ(file->writeSizes[i] % 4096, 0u);
    }
    EXPECT_EQ(file->Bytes().size(), 3ull * kWriterCacheSize + 4096);
}

TEST(VoImgWriterTest, LargeWriteIsCutIntoCachePieces) {
    Ref<CScriptedFile> file(new CScriptedFile());
    Ref<CVoImgWriter> writer(new CVoImgWriter());
    ASSERT_EQ(writer->Init(file.get()), RC_OK);
    const uint8_t item[48] = {};
    uint32_t written = 0;
    ASSERT_EQ(writer->AddItem(kItemImageSet, item, 48, &written, 1), RC_OK);
    const std::vector<uint8_t> data = Pattern(2 * kWriterCacheSize + 5000, 5);
    ASSERT_EQ(writer->WriteData(data.data(), static_cast<uint32_t>(data.size()), &written), RC_OK);
    // Head and data make two loads and 5100 bytes more. The loads go out during the call, and the
    // 5100 bytes wait for Uninit.
    EXPECT_EQ(file->writeSizes, (std::vector<uint32_t>{kWriterCacheSize, kWriterCacheSize}));
    ASSERT_EQ(writer->Uninit(), RC_OK);
    EXPECT_EQ(0, std::memcmp(file->Bytes().data() + 100, data.data(), data.size()));
    EXPECT_EQ(file->Bytes().size() % 4096, 0u);
}

// ---- write-ahead -------------------------------------------------------------

// The file a writer leaves after a run of WriteData calls of these lengths
// (after a 100-byte head), with write-ahead on or off.
struct AheadRun {
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> bytes;
    size_t piecesFromOtherThreads = 0;
};
// A writer of `file` with write-ahead on or off and a 100-byte head to write.
CVoImgWriter* NewWriter(CScriptedFile* file, bool ahead) {
    auto* writer = new CVoImgWriter();
    // Called for both values and before Init, so a run does not depend on the writer's default.
    writer->SetWriteAhead(ahead);
    // EXPECT is used because an ASSERT macro returns without a value, which does not compile in a
    // function that returns a pointer.
    EXPECT_EQ(writer->Init(file), RC_OK);
    const uint8_t item[48] = {};
    uint32_t written = 0;
    EXPECT_EQ(writer->AddItem(kItemImageSet, item, 48, &written, 1), RC_OK);
    return writer;
}

// Each write gets its own seed, counted up from 1, so equal lengths give equal bytes in every run
// and two runs can be compared whole. The records are copied only after Uninit, when the last
// piece has been written and the write-ahead thread has no more to add.
AheadRun RunWriter(bool ahead, const std::vector<uint32_t>& lengths) {
    AheadRun run;
    Ref<CScriptedFile> file(new CScriptedFile());
    Ref<CVoImgWriter> writer(NewWriter(file.get(), ahead));
    uint32_t written = 0;
    uint8_t seed = 1;
    for (const uint32_t length : lengths) {
        const std::vector<uint8_t> data = Pattern(length, seed++);
        EXPECT_EQ(writer->WriteData(data.data(), length, &written), RC_OK);
        EXPECT_EQ(written, length);
    }
    EXPECT_EQ(writer->Uninit(), RC_OK);
    run.sizes = file->writeSizes;
    run.offsets = file->writeOffsets;
    run.bytes = file->Bytes();
    // The comparison yields 0 or 1, so the sum counts the pieces written by a thread other than
    // the test's.
    for (const std::thread::id id : file->writeThreads) run.piecesFromOtherThreads += id != std::this_thread::get_id();
    return run;
}

TEST(VoImgWriterTest, WriteAheadGivesTheFileTheSamePiecesInTheSameOrder) {
    // With C for the cache size and the head included, the third case comes to 4C + 4878 bytes:
    // four full loads, then a piece with the remaining 4878 bytes and the 84 of the tail, padded
    // to 8192.
    const std::vector<std::vector<uint32_t>> cases = {
        {kWriterCacheSize - 100, kWriterCacheSize - 1, 1, kWriterCacheSize},  // loads that end on the cache's end
        {2 * kWriterCacheSize + 5000},                                        // one write over several loads
        {5000, kWriterCacheSize, 77, 3 * kWriterCacheSize - 300, 1},          // loads across writes
        {6000},                                                               // nothing before the end
    };
    for (const std::vector<uint32_t>& lengths : cases) {
        SCOPED_TRACE(lengths.size());
        const AheadRun plain = RunWriter(false, lengths);
        const AheadRun ahead = RunWriter(true, lengths);
        EXPECT_EQ(ahead.sizes, plain.sizes);
        EXPECT_EQ(ahead.offsets, plain.offsets);
        EXPECT_TRUE(ahead.bytes == plain.bytes);
        EXPECT_EQ(plain.piecesFromOtherThreads, 0u);
        // Every full load went out on the write-ahead thread; the padded last one is the caller's.
        EXPECT_EQ(ahead.piecesFromOtherThreads, ahead.sizes.size() - 1);
    }
}

// ---- retries through the host ----------------------------------------------

struct HostScript {
    std::vector<Result> answers;  // one per question; the last one repeats
    std::vector<uint32_t> kinds;
    std::vector<uint32_t> failureWords;
    std::vector<std::thread::id> threads;
};
// Gets its script back from the context word given to SetCallback. Word 1 of the payload carries
// the result of the failed write, which the tests compare with the failure they scripted.
Result ScriptedHost(uintptr_t context, uint32_t kind, void* payload) {
    auto* script = reinterpret_cast<HostScript*>(context);
    const size_t i = script->kinds.size();
    script->kinds.push_back(kind);
    script->threads.push_back(std::this_thread::get_id());
    script->failureWords.push_back(static_cast<uint32_t*>(payload)[1]);
    // With a single entry every question gets that entry. The list must not be empty, or size() -
    // 1 would wrap around and the index would miss the vector.
    return script->answers[std::min(i, script->answers.size() - 1)];
}

// The sleep function receives only the milliseconds and no context, so the record has to be
// global, and SetUp clears what an earlier test left.
std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

class WriterRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sleeps.clear();
        // The replacement outlives the fixture unless it is undone, so the previous function is
        // kept for TearDown to put back.
        previousSleep = plat::SetSleepFunction(RecordSleep);
        file = new CScriptedFile();
        writer = new CVoImgWriter();
        ASSERT_EQ(writer->Init(file), RC_OK);
        uint32_t written = 0;
        const uint8_t item[48] = {};
        ASSERT_EQ(writer->AddItem(kItemImageSet, item, 48, &written, 1), RC_OK);
    }
    void TearDown() override {
        // The writer goes first, while the fixture still holds the file the writer works on.
        writer->Release();
        file->Release();
        plat::SetSleepFunction(previousSleep);
    }
    // Head plus data that fill one cache load, so that a direct write happens.
    Result WriteOneLoad() {
        std::vector<uint8_t> data(kWriterCacheSize - 100, 0x5A);
        uint32_t written = 0;
        return writer->WriteData(data.data(), static_cast<uint32_t>(data.size()), &written);
    }

    plat::SleepFunction previousSleep = nullptr;
    CScriptedFile* file = nullptr;
    CVoImgWriter* writer = nullptr;
    HostScript host;
};

TEST_F(WriterRetryTest, DiskFullAnsweredWithRetryReopensAndWritesAgain) {
    const Result diskFull = MakeResult(77, MODULE_MERGE, RC_DISK_FULL);
    file->failures = 1;
    file->failure = diskFull;
    host.answers = {RC_OK};
    writer->SetCallback(ScriptedHost, reinterpret_cast<uintptr_t>(&host));
    // The order is write, question, reopen, write. The second write starts at offset 0 again, so
    // the piece ends up in the file once.
    ASSERT_EQ(WriteOneLoad(), RC_OK);
    // The literal 6 pins the value of the disk-full kind, which other tests use by name.
    EXPECT_EQ(host.kinds, (std::vector<uint32_t>{6}));
    EXPECT_EQ(host.failureWords, (std::vector<uint32_t>{diskFull}));
    // Only the wait answer leads to a sleep; RC_OK retries at once.
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(file->openModes, (std::vector<uint32_t>{VO_OPEN_UNBUFFERED_EXISTING}));
    EXPECT_EQ(file->Bytes().size(), kWriterCacheSize);
    EXPECT_EQ(file->writeOffsets.back(), 0u);
    EXPECT_EQ(writer->WritePosition(), kWriterCacheSize);
}

// A round is a failed write, a question and a sleep. Rounds one to five lead to another write, and
// the sixth ends the call with the code the host answered.
TEST_F(WriterRetryTest, WaitAnswersSleepFiveTimesThenTheSixthGivesUp) {
    file->failures = 1000;
    host.answers = {MakeResult(5, MODULE_MERGE, RC_EVENT_NOT_HANDLED)};
    writer->SetCallback(ScriptedHost, reinterpret_cast<uintptr_t>(&host));
    const Result r = WriteOneLoad();
    EXPECT_EQ(ResultCode(r), RC_EVENT_NOT_HANDLED);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>(6, kWriterRetryWaitMs));
    // Five retries followed the first five waits: one write plus five.
    EXPECT_EQ(file->writeSizes.size(), 6u);
    EXPECT_EQ(host.kinds, std::vector<uint32_t>(6, kImgCallbackWriteFailed));
    // A writer whose write failed for good does not ask again.
    const size_t asked = host.kinds.size();
    EXPECT_TRUE(Failed(WriteOneLoad()));
    EXPECT_EQ(host.kinds.size(), asked);
}

// An answer that is neither RC_OK nor the wait code ends the retries after one question. The
// caller then gets a code chosen by the failure, not the host's RC_STOPPED: a full disk stays
// RC_DISK_FULL, a lost target becomes RC_WRITE_FAILED.
TEST_F(WriterRetryTest, RefusalOfTheHostMapsToTheKindsCode) {
    struct Case {
        uint32_t failureCode;
        uint32_t expected;
    };
    for (const Case c : {Case{RC_DISK_FULL, RC_DISK_FULL}, Case{RC_TARGET_LOST, RC_WRITE_FAILED}}) {
        SCOPED_TRACE(c.failureCode);
        // Each case needs its own pair, since a writer whose write failed for good fails its later
        // writes too.
        Ref<CScriptedFile> f(new CScriptedFile());
        Ref<CVoImgWriter> w(new CVoImgWriter());
        ASSERT_EQ(w->Init(f.get()), RC_OK);
        f->failures = 1;
        f->failure = MakeResult(9, MODULE_MERGE, c.failureCode);
        HostScript refuse;
        refuse.answers = {MakeResult(1, MODULE_MERGE, RC_STOPPED)};
        w->SetCallback(ScriptedHost, reinterpret_cast<uintptr_t>(&refuse));
        // A cache load of data plus the head is more than the cache holds, so the call has to
        // write and meets the failure.
        std::vector<uint8_t> data(kWriterCacheSize, 1);
        uint32_t written = 0;
        const uint8_t item[4] = {};
        ASSERT_EQ(w->AddItem(kItemBackupFlag, item, 4, &written, 1), RC_OK);
        EXPECT_EQ(ResultCode(w->WriteData(data.data(), kWriterCacheSize, &written)), c.expected);
        EXPECT_EQ(refuse.kinds.size(), 1u);
        EXPECT_EQ(uint64_t{w->DataZone().dataLength}, 0u);  // a failed write adds nothing
        EXPECT_TRUE(f->openModes.empty());
    }
}

TEST_F(WriterRetryTest, WithoutCallbackTheWritesOwnFailureStands) {
    const Result lost = MakeResult(33, MODULE_MERGE, RC_TARGET_LOST);
    file->failures = 1;
    file->failure = lost;
    // The whole result comes back unchanged, not just its code; the mapping to RC_WRITE_FAILED
    // applies only when a host was asked.
    EXPECT_EQ(WriteOneLoad(), lost);
    EXPECT_TRUE(file->openModes.empty());
}

TEST_F(WriterRetryTest, ReopenFindingAShorterFileAsksAgain) {
    // The first write fails after the file lost its first piece: the reopen
    // finds the file shorter than the write position and asks the host again.
    ASSERT_EQ(WriteOneLoad(), RC_OK);
    // With one failure scripted, a write after a reopen would succeed and show as a third entry in
    // writeSizes. The two expected entries are the first load and the failed attempt.
    file->failures = 1;
    host.answers = {RC_OK};
    writer->SetCallback(ScriptedHost, reinterpret_cast<uintptr_t>(&host));
    file->Bytes().resize(100);
    std::vector<uint8_t> data(kWriterCacheSize, 2);
    uint32_t written = 0;
    // The second question is answered like the first; the file stays short,
    // so every reopen fails until the attempts run out.
    EXPECT_EQ(ResultCode(writer->WriteData(data.data(), kWriterCacheSize, &written)), RC_WRITE_FAILED);
    EXPECT_EQ(host.kinds.size(), kWriterRetryAttempts);
    EXPECT_EQ(file->writeSizes.size(), 2u);  // no write after a failed reopen
}

// A piece the write-ahead thread failed to write is retried, through the
// host, by the writer's caller when it hands the next piece: the file ends
// as without the failure.
TEST(VoImgWriterAheadTest, AFailedPieceInFlightIsRetriedOnTheCallersThread) {
    // The first length and the head fill a load, which goes in flight and fails. The second length
    // fills the next load, and handing that over brings up the failure and the retry. The last
    // 5000 bytes wait for Uninit.
    const std::vector<uint32_t> lengths = {kWriterCacheSize - 100, kWriterCacheSize, 5000};
    const AheadRun clean = RunWriter(false, lengths);
    Ref<CScriptedFile> file(new CScriptedFile());
    Ref<CVoImgWriter> writer(NewWriter(file.get(), true));
    HostScript host;
    host.answers = {RC_OK};
    writer->SetCallback(ScriptedHost, reinterpret_cast<uintptr_t>(&host));
    uint32_t written = 0;
    file->failures = 1;
    file->failure = MakeResult(77, MODULE_MERGE, RC_DISK_FULL);
    // Counts like the seed in RunWriter, without which the bytes could not match the clean run.
    uint8_t seed = 1;
    for (const uint32_t length : lengths) {
        const std::vector<uint8_t> data = Pattern(length, seed++);
        ASSERT_EQ(writer->WriteData(data.data(), length, &written), RC_OK);
    }
    ASSERT_EQ(writer->Uninit(), RC_OK);
    EXPECT_EQ(host.kinds, (std::vector<uint32_t>{kImgCallbackDiskFull}));
    // The host hears one question, on the test's own thread; the write-ahead thread does not call
    // it.
    EXPECT_EQ(host.threads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(file->openModes, (std::vector<uint32_t>{VO_OPEN_UNBUFFERED_EXISTING}));
    EXPECT_TRUE(file->Bytes() == clean.bytes);
}

// Without a host to ask, a piece that failed in flight is reported by the
// next call that writes, and nothing is written after it: the file would
// have a gap.
TEST(VoImgWriterAheadTest, APieceLostInFlightFailsEveryLaterWrite) {
    const Result lost = MakeResult(33, MODULE_MERGE, RC_TARGET_LOST);
    Ref<CScriptedFile> file(new CScriptedFile());
    Ref<CVoImgWriter> writer(NewWriter(file.get(), true));
    uint32_t written = 0;
    // A later write would succeed, so the single entry in writeSizes and the empty file prove that
    // none was tried.
    file->failures = 1;
    file->failure = lost;
    const std::vector<uint8_t> data = Pattern(kWriterCacheSize, 3);
    // RC_OK says only that the piece was handed over, not that it reached the file.
    ASSERT_EQ(writer->WriteData(data.data(), kWriterCacheSize - 100, &written), RC_OK);  // in flight
    EXPECT_EQ(writer->WriteData(data.data(), kWriterCacheSize, &written), lost);
    EXPECT_EQ(writer->WriteData(data.data(), kWriterCacheSize, &written), lost);
    EXPECT_EQ(writer->Uninit(), lost);
    EXPECT_EQ(file->writeSizes.size(), 1u);
    EXPECT_TRUE(file->Bytes().empty());
}

TEST_F(WriterRetryTest, FullDiskOnARealFileIsRetriedAfterTheHostFreedSpace) {
    // mkdtemp puts the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/imgwriterXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/disk.kzi";
    const std::u16string path16 = plat::Utf8ToUtf16(path);
    {
        Ref<CVoFile> disk(new CVoFile());
        ASSERT_EQ(disk->Open(path16.c_str(), VO_OPEN_UNBUFFERED_ALWAYS), RC_OK);
        Ref<CVoImgWriter> w(new CVoImgWriter());
        ASSERT_EQ(w->Init(disk.get()), RC_OK);
        host.answers = {RC_OK};
        w->SetCallback(ScriptedHost, reinterpret_cast<uintptr_t>(&host));
        uint32_t written = 0;
        const uint8_t item[48] = {7};
        ASSERT_EQ(w->AddItem(kItemImageSet, item, 48, &written, 1), RC_OK);
        const std::vector<uint8_t> data = Pattern(6000, 4);
        // Head and data, 6100 bytes, stay in the cache, so the fault armed next is met in Uninit
        // and not here.
        ASSERT_EQ(w->WriteData(data.data(), 6000, &written), RC_OK);
        // The one write of the whole image meets a full disk once.
        plat::fault::Arm(1, plat::fault::Kind::Fail, ENOSPC);
        const Result r = w->Uninit();
        // Comes before the ASSERT lines, as a failing one leaves the function and would keep the
        // fault armed for later tests.
        plat::fault::Disarm();
        ASSERT_EQ(r, RC_OK);
        ASSERT_EQ(host.kinds, (std::vector<uint32_t>{kImgCallbackDiskFull}));
        EXPECT_EQ(ResultCode(host.failureWords[0]), RC_DISK_FULL);
        uint64_t size = 0;
        ASSERT_EQ(disk->GetSize(&size), RC_OK);
        // 100 + 6000 + 84 = 6184, padded to 8192: the retry leaves no second copy behind.
        EXPECT_EQ(size, 8192u);
        Ref<CVoImgReader> reader(new CVoImgReader());
        ASSERT_EQ(reader->Init(disk.get()), RC_OK);
        std::vector<uint8_t> back(6000);
        uint32_t read = 0;
        ASSERT_EQ(reader->ReadData(0, back.data(), 6000, &read), RC_OK);
        EXPECT_EQ(back, data);
    }
    // The inner block has released the file by now. rmdir needs an empty folder, so the file is
    // removed first.
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace imgmerge
