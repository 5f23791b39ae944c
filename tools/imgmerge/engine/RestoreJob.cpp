#include "tools/imgmerge/engine/RestoreJob.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "frame/Trace.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/OutputGuard.h"
#include "tools/imgmerge/engine/RestoreStages.h"
#include "tools/imgmerge/engine/SizeText.h"
#include "tools/imgmerge/engine/VersionBlocks.h"
#include "tools/imgmerge/engine/WriteBehind.h"

namespace imgmerge::host {

namespace {

Result WriteError(uint32_t line) {
    // The platform layer left the Windows error of the failed write.
    const uint32_t error = plat::GetLastError();
    const uint32_t code = error == 112 ? RC_DISK_FULL : RC_WRITE_FAILED;
    return MakeResult(line, MODULE_MERGE, code);
}

// The output: a file written under a temporary name, or a device.
class COutput {
public:
    ~COutput() { Abandon(); }

    Result Open(const std::string& path, bool device, std::string* what) {
        Result nRet = RC_OK;
        do {
            m_path = path;
            m_device = device;
            if (device) {
                m_target = path;
            } else {
                uint32_t tag = 0;
                if (getrandom(&tag, sizeof tag, 0) != sizeof tag) tag = static_cast<uint32_t>(getpid());
                char suffix[32];
                std::snprintf(suffix, sizeof suffix, ".%08x.part", tag);
                m_target = path + suffix;
            }
            const std::u16string wide = plat::Utf8ToUtf16(m_target);
            m_handle = plat::CreateFile(wide.c_str(), plat::Access::ReadWrite,
                                        device ? plat::Creation::OpenExisting : plat::Creation::CreateNew, false);
            if (m_handle == plat::kInvalidHandle) {
                const int error = plat::GetLastErrno();
                *what = "cannot create " + m_target + (error ? ": " + CHostReport::SystemReason(error) : "");
                // A full or unwritable file system is an I/O refusal, as for any write.
                const uint32_t code = error == ENOSPC || error == EDQUOT                    ? RC_DISK_FULL
                                      : error == EROFS || error == EACCES || error == EPERM ? RC_WRITE_FAILED
                                                                                            : RC_OPEN_FAILED;
                nRet = MakeResult(__LINE__, MODULE_MERGE, code);
                VO_TRACE_FILE(wide.c_str(), plat::GetLastError(), nRet);
                break;
            }
            m_created = !device;
            m_behind.Start(m_handle);
        } while (false);
        return nRet;
    }

    // Whether a file here can be `size` bytes long: the file system's own
    // limit, learnt by giving the new file that length (it stays sparse, and
    // is its length at the end anyway).  False with *why when it cannot.
    bool Holds(uint64_t size, std::string* why) {
        if (m_stream || m_device || size == 0) return true;
        const size_t slash = m_path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : m_path.substr(0, slash ? slash : 1);
        const long bits = pathconf(folder.c_str(), _PC_FILESIZEBITS);
        bool fits = size <= static_cast<uint64_t>(INT64_MAX) &&
                    !(bits > 0 && bits < 64 && size > (uint64_t{1} << (bits - 1)) - 1);
        // Other failures (a full disk does not show here) are left to the writes.
        if (fits && ftruncate(m_handle, static_cast<off_t>(size)) != 0) fits = errno != EFBIG && errno != EINVAL;
        if (!fits) *why = "a file on the file system of " + m_path + " cannot be " + CSizeText::Format(size) + " long";
        return fits;
    }

    // Standard output: written in order, every byte.
    void OpenStream() {
        m_path = "-";
        m_stream = true;
    }

    Result WriteAt(uint64_t offset, const uint8_t* data, uint32_t length) {
        Result nRet = RC_OK;
        do {
            if (m_stream) {
                VO_CHECK(nRet, WriteStream(offset, data, length));
                break;
            }
            uint64_t at = 0;
            if (!plat::SetFilePointerEx(m_handle, static_cast<int64_t>(offset), 0, &at) || at != offset)
                VO_FAIL(nRet, RC_POSITION_MISMATCH);
            uint32_t written = 0;
            if (!plat::WriteFile(m_handle, data, length, &written) || written != length) {
                m_errno = plat::GetLastErrno();
                nRet = WriteError(__LINE__);
                VO_TRACE_RET(nRet);
                break;
            }
            m_behind.Written(offset + length);
        } while (false);
        return nRet;
    }

    // Gives the file its length (the holes at its end stay holes), pushes it
    // to the disk and puts it under its name.
    Result Complete(uint64_t size) {
        Result nRet = RC_OK;
        do {
            if (m_stream) break;  // a pipe has nothing to flush to a disk
            m_behind.Stop();
            if (!m_device && ftruncate(m_handle, static_cast<off_t>(size)) != 0) {
                m_errno = errno;
                nRet = MakeResult(__LINE__, MODULE_MERGE,
                                  errno == ENOSPC || errno == EDQUOT ? RC_DISK_FULL : RC_WRITE_FAILED);
                VO_TRACE_RET(nRet);
                break;
            }
            if (!plat::FlushFileBuffers(m_handle)) {
                m_errno = plat::GetLastErrno();
                nRet = WriteError(__LINE__);
                VO_TRACE_RET(nRet);
                break;
            }
            plat::CloseHandle(m_handle);
            m_handle = plat::kInvalidHandle;
            if (m_device) break;
            // Replaces an older file of that name: what --force asked for.
            if (rename(m_target.c_str(), m_path.c_str()) != 0) VO_FAIL(nRet, RC_OPEN_FAILED);
            m_created = false;
            const size_t slash = m_path.find_last_of('/');
            const std::string folder = slash == std::string::npos ? "." : m_path.substr(0, slash ? slash : 1);
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
        } while (false);
        return nRet;
    }

    // Why the system refused a write of the output, in its words and ours;
    // "" when no write was refused.
    std::string Refusal(const std::string& output) const {
        if (m_errno == 0) return {};
        const std::string where = m_stream ? "standard output" : output;
        const std::string advice =
            m_errno == ENOSPC || m_errno == EDQUOT ? "free space there, or restore onto another file system"
            : m_errno == EPIPE ? "the program reading standard output ended before the volume was written"
            : m_errno == EROFS ? "restore onto a file system that can be written"
                               : "check the disk, then restore again";
        return "cannot write the volume to " + where + ": " + CHostReport::SystemReason(m_errno) + "; " + advice;
    }

    // Closes and removes an unfinished file.
    void Abandon() {
        m_behind.Stop();
        if (m_handle != plat::kInvalidHandle) plat::CloseHandle(m_handle);
        m_handle = plat::kInvalidHandle;
        if (m_created) unlink(m_target.c_str());
        m_created = false;
    }

private:
    Result WriteStream(uint64_t offset, const uint8_t* data, uint32_t length) {
        Result nRet = RC_OK;
        do {
            if (offset != m_streamAt) VO_FAIL(nRet, RC_POSITION_MISMATCH);
            for (uint32_t done = 0; done < length;) {
                const ssize_t n = write(STDOUT_FILENO, data + done, length - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    m_errno = n == 0 ? ENOSPC : errno;
                    nRet = MakeResult(__LINE__, MODULE_MERGE, m_errno == ENOSPC ? RC_DISK_FULL : RC_WRITE_FAILED);
                    VO_TRACE_RET(nRet);
                    break;
                }
                done += static_cast<uint32_t>(n);
            }
            m_streamAt += length;
        } while (false);
        return nRet;
    }

    std::string m_path;
    std::string m_target;
    bool m_stream = false;
    uint64_t m_streamAt = 0;
    int m_errno = 0;  // of the last write the system refused
    bool m_device = false;
    bool m_created = false;
    plat::FileHandle m_handle = plat::kInvalidHandle;
    CWriteBehind m_behind;  // stopped before the handle is closed
};

}  // namespace

int CRestoreJob::Run(const RestoreRequest& request) {
    // Holds a device output's exclusive claim until the output is closed.
    COutputGuard guard;
    CImageSetView view;
    std::string what;
    Result nRet = RC_OK;
    COutput output;
    CRestoreStages stages(m_progress, [&output](uint64_t offset, const uint8_t* data, uint32_t length) {
        return output.WriteAt(offset, data, length);
    });
    CVersionBlocks blocks;
    uint64_t size = 0, written = 0, found = 0;
    const bool stream = request.output == "-";
    bool device = false;
    bool geometryDamaged = false;  // the volume's size cannot be trusted: damage, exit 3
    do {
        if (stream && isatty(STDOUT_FILENO))
            return m_report.Misuse(
                "--output - writes the volume to standard output, which is a terminal here; "
                "send it into a pipe or a file");
        if (stream && m_report.Json())
            return m_report.Misuse("--output - takes standard output, where --json writes its records");
        if (!stream) {
            // Before anything is opened: never a file of the set, never a
            // path whose open would wait, never a mounted device.
            std::u16string folder, leaf;
            CImageSetScan::SplitPath(plat::Utf8ToUtf16(request.set), &folder, &leaf);
            guard.Init(plat::Utf16ToUtf8(folder));
            std::string refusal;
            if (Failed(guard.CheckOutput(request.output, &refusal))) return m_report.Misuse(refusal);
        }
        // A link at --output is an output that exists, dangling or not: a file
        // takes its place only with --force, and only a link the user gave to
        // a block device is followed (to the device itself).
        struct stat st {
        }, named{};
        const bool exists = !stream && lstat(request.output.c_str(), &named) == 0;
        const bool link = exists && S_ISLNK(named.st_mode);
        if (!link || stat(request.output.c_str(), &st) != 0) st = named;  // a dangling link stands for itself
        device = exists && S_ISBLK(st.st_mode);
        if (exists && !request.force)
            return m_report.Misuse("--output " + request.output + " exists; give --force to write over it");
        std::string devicePath = request.output;
        if (device && link) {
            char* real = realpath(request.output.c_str(), nullptr);
            if (real) devicePath = real;
            free(real);
        }

        nRet = view.Open(request.set);
        if (Failed(nRet)) {
            what = ResultCode(nRet) == RC_FILE_NOT_FOUND ? "no image set " + request.set + " was found"
                                                         : "cannot read the image set " + request.set;
            break;
        }
        if (request.version >= view.Versions().size())
            return m_report.Misuse("the set has versions 0 to " + std::to_string(view.Versions().size() - 1) +
                                   "; --version " + std::to_string(request.version) + " is not one of them");
        if (view.Chain().Touches(request.version)) {
            for (const std::string& text : view.ChainDamageTexts()) m_report.Note(text);
            return m_report.Refuse("damage", kExitDamage,
                                   "version " + std::to_string(request.version) +
                                       " cannot be restored: the set's "
                                       "files disagree about the versions it is read through (run imgmerge verify); "
                                       "nothing was written");
        }
        std::u16string password;
        // The workers' decoders are keyed with it too: wiped on every way out.
        struct Wiper {
            std::u16string& text;
            ~Wiper() { CPasswordSource::Wipe(&text); }
        } wiper{password};
        if (view.IsProtected()) {
            nRet =
                m_passwords.Get("Password of the image set " + plat::Utf16ToUtf8(view.Scan().Name()), false, &password);
            if (Failed(nRet)) {
                if (ResultCode(nRet) == RC_INVALID_ARG) return m_report.Misuse(m_passwords.Problem());
                what = m_passwords.Problem();
                break;
            }
        }
        nRet = view.OpenData(password, true, request.version);
        if (Failed(nRet)) {
            what = ResultCode(nRet) == RC_PASSWORD_MISMATCH
                       ? "the password is not the set's"
                       : "cannot read version " + std::to_string(request.version) + " from its last file " +
                             view.LastFileText(request.version);
            break;
        }
        what = "cannot read version " + std::to_string(request.version);
        VO_CHECK(nRet, view.ShowVersion(request.version));
        uint32_t volumes = 0;
        VO_CHECK(nRet, view.VolumeCount(&volumes));
        if (request.volume >= volumes)
            return m_report.Misuse("version " + std::to_string(request.version) + " has " + std::to_string(volumes) +
                                   " volume(s); --volume " + std::to_string(request.volume) + " is not one of them");
        ComPtr<IVoVolNorAccessor> accessor;
        VO_CHECK(nRet, view.VolumeAccessor(request.volume, &accessor));
        std::string problem;
        nRet = blocks.Init(&view, accessor.Get(), &problem);
        // Zones whose records do not hold together describe no volume.
        if (problem.empty() && ResultCode(nRet) == RC_BAD_DATA)
            problem = "its block zones do not agree with their data indexes";
        if (Failed(nRet)) {
            if (!problem.empty()) {
                what = "volume " + std::to_string(request.volume) + " of version " + std::to_string(request.version) +
                       " is damaged: " + problem;
                geometryDamaged = true;
            }
            VO_TRACE_RET(nRet);
            break;
        }
        size = blocks.Size();
        if (device) {
            uint64_t deviceSize = 0;
            const int fd = open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ioctl(fd, BLKGETSIZE64, &deviceSize);
                close(fd);
            }
            if (deviceSize < size)
                return m_report.Misuse("the device " + request.output + " holds " + CSizeText::Format(deviceSize) +
                                       "; the volume needs " + CSizeText::Format(size));
        }
        if (stream) output.OpenStream();
        else VO_CHECK(nRet, output.Open(device ? devicePath : request.output, device, &what));
        // A size no file here can have is refused before the run, not found at its end.
        if (std::string why; !output.Holds(size, &why))
            return m_report.Misuse(why +
                                   "; the volume needs that much (restore it onto a device, or a file "
                                   "system that takes files that large)");
        what = "cannot restore the volume";

        RestorePlan plan;
        plan.holes = !device && !stream;  // a pipe has no holes
        plan.blocks = &blocks;
        m_progress.Begin("restore", size, "bytes");
        nRet = stages.Run(plan, password, request.threads ? request.threads : CBlockPipeline::DefaultReaderThreads());
        written = stages.WrittenBytes();
        found = stages.FoundSectors();
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            break;
        }
        // A stop that came after the last run was handed out still ends the
        // restore before the output takes its name.
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        what = "cannot complete " + request.output;
        VO_CHECK(nRet, output.Complete(size));
    } while (false);
    m_progress.End();
    if (Failed(nRet)) {
        output.Abandon();
        std::vector<std::u16string> damaged = view.CrcReports();
        for (const std::u16string& f : blocks.CrcReports())
            if (std::find(damaged.begin(), damaged.end(), f) == damaged.end()) damaged.push_back(f);
        for (const std::u16string& f : damaged)
            m_report.Note("a block in " + plat::Utf16ToUtf8(f) + " does not match its CRC");
        std::vector<uint32_t> missing = view.MissingReports();
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        for (uint32_t n : missing)
            m_report.Note("image file number " + std::to_string(n) + " is missing: " +
                          plat::Utf16ToUtf8(CImageSetScan::ImageFilePath(view.Scan().Folder(), view.Scan().Name(), n)));
        if (const std::string refusal = output.Refusal(request.output); !refusal.empty()) what = refusal;
        if (ResultCode(nRet) == RC_STOPPED)
            what = stream   ? "the restore was stopped; standard output got part of the volume"
                   : device ? "the restore was stopped"
                            : "the restore was stopped; no output file was left";
        else if (ResultCode(nRet) == RC_BAD_DATA || ResultCode(nRet) == RC_NOT_PRESENT)
            what += " (the set is damaged: run imgmerge verify)";
        // A device is written in place: what was written stays on it.
        if (device && written)
            what += "; the device " + request.output + " is partly written (" + CSizeText::Format(written) + " of " +
                    CSizeText::Format(size) + "): what it held before is gone, restore again to complete it";
        if (geometryDamaged) return m_report.Damage(nRet, what);
        return m_report.Fail(nRet, what);
    }
    char line[512];
    std::snprintf(line, sizeof line, "restored volume %u of version %u to %s: %s, %s of data written", request.volume,
                  request.version, request.output.c_str(), CSizeText::Format(size).c_str(),
                  CSizeText::Format(written).c_str());
    // The volume itself took standard output.
    if (stream) m_report.Note(line);
    else m_report.Line(line);
    m_report.Result({{"version", request.version},
                     {"volume", request.volume},
                     {"output", request.output},
                     {"size", size},
                     {"written_bytes", written},
                     {"stored_sectors", found}});
    return kExitSuccess;
}

}  // namespace imgmerge::host
