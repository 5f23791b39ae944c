/*
 * Parses the limits of a partial verify, turns them into a block count and a deadline, and keeps
 * the stream position where the next run starts. Saving and loading share one routine that builds
 * the 40-byte state, so a loaded file is accepted only if it equals, byte for byte, what a save
 * for the same set and position would write. Saving goes through a temporary file and a rename, so
 * a failure before the rename leaves the earlier state in place.
 */
#include "tools/imgmerge/engine/StagedVerify.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imagelib/format/VoCrc32.h"

namespace imgmerge::host {

namespace {

constexpr char kMagic[8] = {'I', 'M', 'G', 'V', 'R', 'F', 'Y', '1'};
constexpr size_t kStateSize = 40;
constexpr size_t kCrcOffset = 32;
// Longer than any nightly window: a week of weeks.
constexpr int64_t kMaxDurationSeconds = int64_t{1} << 40;

// The memset comes first so that the four bytes after the CRC are zero; Load compares them as
// well. The position is copied in the machine's own byte order.
void MakeState(const uint8_t setId[16], uint64_t position, uint8_t* state) {
    std::memset(state, 0, kStateSize);
    std::memcpy(state, kMagic, sizeof kMagic);
    std::memcpy(state + 8, setId, 16);
    std::memcpy(state + 24, &position, 8);
    const uint32_t crc = VoCrc32(state, kCrcOffset);
    std::memcpy(state + kCrcOffset, &crc, 4);
}

}  // namespace

bool CStagedVerify::ParsePercent(const std::string& text, double* percent) {
    std::string number = text;
    if (!number.empty() && number.back() == '%') number.pop_back();
    // strtod alone would also take signs, exponents, hexadecimal, "inf" and "nan"; the character
    // set keeps them out. Text such as "1.2.3" passes this test and is caught below, where strtod
    // stops short of the end.
    if (number.empty() || number.size() > 16 || number.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !(value > 0.0) || value > 100.0) return false;
    *percent = value;
    return true;
}

// Adds up pairs of number and unit: "1h30m" is 3600 + 30 * 60 = 5400 seconds. Units may come in
// any order or repeat, a bare number is refused, and "0s" is valid because the test at the end is
// for a pair, not for a total above zero.
bool CStagedVerify::ParseDuration(const std::string& text, std::chrono::seconds* duration) {
    int64_t total = 0;
    size_t at = 0;
    bool any = false;
    while (at < text.size()) {
        int64_t value = 0;
        const size_t digits = at;
        // At most 12 digits are taken; a thirteenth lands in the switch below and is refused. The
        // value thus stays under 10^12, and even times 86400 it fits int64_t, so the limit can be
        // checked after the addition.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 12)
            value = value * 10 + (text[at++] - '0');
        if (at == digits || at == text.size()) return false;  // a number, then its unit
        int64_t unit = 0;
        switch (text[at++]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return false;
        }
        total += value * unit;
        if (total > kMaxDurationSeconds) return false;
        any = true;
    }
    if (!any) return false;
    *duration = std::chrono::seconds(total);
    return true;
}

uint64_t CStagedVerify::BlocksToDecode(uint64_t blocks) const {
    if (m_percent >= 100.0) return blocks;
    // Rounds up, and a set with blocks gets at least one, so a small share still moves forward: 1%
    // of 30 blocks is 0.3 and gives 1, while 2.5% of 1000 gives 25.
    const double share = std::ceil(static_cast<double>(blocks) * m_percent / 100.0);
    const uint64_t count = share >= static_cast<double>(blocks) ? blocks : static_cast<uint64_t>(share);
    return blocks ? std::max<uint64_t>(count, 1) : 0;
}

std::optional<CStagedVerify::Clock::time_point> CStagedVerify::Deadline() const {
    if (!m_duration) return std::nullopt;
    return Clock::now() + *m_duration;
}

std::string CStagedVerify::StatePath(const std::string& folder, const std::string& name) {
    return (folder.empty() ? std::string(".") : folder) + (folder == "/" ? "" : "/") + "." + name + ".verify";
}

// Takes the position out of the file, builds the state that belongs to it and to setId, and
// compares all 40 bytes. That one comparison covers the magic, the set, the CRC and the zero tail.
// *position stays 0 unless the result is Resumed.
CStagedVerify::StateFound CStagedVerify::Load(const std::string& path, const uint8_t setId[16],
                                              uint64_t* position) const {
    *position = 0;
    // Never through a link, never waiting on something that is no file, and
    // never more than a state holds.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? StateFound::None : StateFound::Ignored;
    struct stat st {};
    // One byte larger than a state, so a file that grew after fstat reads as 41 bytes and is
    // ignored.
    uint8_t state[kStateSize + 1] = {};
    const bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kStateSize &&
                       read(fd, state, sizeof state) == static_cast<ssize_t>(kStateSize);
    close(fd);
    uint8_t expected[kStateSize];
    uint64_t found = 0;
    if (whole) std::memcpy(&found, state + 24, 8);
    MakeState(setId, found, expected);
    if (!whole || std::memcmp(state, expected, kStateSize) != 0) return StateFound::Ignored;
    *position = found;
    return StateFound::Resumed;
}

bool CStagedVerify::Save(const std::string& path, const uint8_t setId[16], uint64_t position) const {
    uint8_t state[kStateSize];
    MakeState(setId, position, state);
    uint32_t tag = 0;
    // The tag only keeps temporary names apart, so the process id will do when no random bytes
    // come. Should the name exist already, O_EXCL makes the open fail instead of writing into that
    // file.
    if (getrandom(&tag, sizeof tag, 0) != sizeof tag) tag = static_cast<uint32_t>(getpid());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", tag);
    const std::string temporary = path + suffix;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The data is synced before the rename, so that the final name is not given to contents still
    // waiting to be written.
    bool ok = write(fd, state, kStateSize) == static_cast<ssize_t>(kStateSize) && fsync(fd) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    // The name is replaced, whatever it was (a link is replaced, not followed).
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        // Nothing is left under the temporary name after a failure; errno is set again because
        // unlink may change it.
        unlink(temporary.c_str());
        errno = error;
    }
    return ok;
}

}  // namespace imgmerge::host
