// imgmerge: the command-line host of the image library.  Backs volume images
// up into image sets, lists, verifies and restores their versions, and rolls
// an interrupted merge back.  See README.md for every command and option.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "tools/imgmerge/engine/BackupJob.h"
#include "tools/imgmerge/commands/CompletionScript.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/ListJob.h"
#include "tools/imgmerge/engine/MergeJob.h"
#include "tools/imgmerge/engine/MergePreview.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/PruneJob.h"
#include "tools/imgmerge/engine/RecoverJob.h"
#include "tools/imgmerge/engine/RestoreJob.h"
#include "tools/imgmerge/engine/ServeJob.h"
#include "tools/imgmerge/engine/SetEntry.h"
#include "tools/imgmerge/engine/SetPath.h"
#include "tools/imgmerge/engine/SiblingPreload.h"
#include "tools/imgmerge/engine/SizeText.h"
#include "tools/imgmerge/engine/VerifyJob.h"

namespace {

using namespace imgmerge::host;

constexpr const char* kExitStatusText =
    "Exit status: 0 success; 1 failure (the message says what failed and why; the trace file has the details); "
    "2 misuse (correct the command line); 3 damage (run imgmerge verify; restore another version); 4 I/O error, "
    "full disk, read-only or unwritable folder (fix the cause, run the command again); 5 a merge left for "
    "imgmerge recover DIR; 130 interrupted (the set is as it was or as the command left it whole).";

// A size such as 4096, 64K, 10MiB, 1GB.
const CLI::Validator kSize(
    [](std::string& text) {
        uint64_t bytes = 0;
        return CSizeText::Parse(text, &bytes)
                   ? std::string()
                   : "not a size (digits with K, M, G, T or KiB ... TiB in 1024s, KB ... TB in 1000s): " + text;
    },
    "SIZE");

// The first word that is not an option names the command; anything else is
// refused before the rest of the line is read, whatever follows it.
int RefuseUnknownCommand(const CLI::App& app, int argc, char** argv) {
    const auto commands = app.get_subcommands({});
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.starts_with("-")) continue;
        for (const CLI::App* command : commands)
            if (word == command->get_name()) return kExitSuccess;
        std::string list;
        for (const CLI::App* command : commands) list += (list.empty() ? "" : ", ") + command->get_name();
        CHostReport("", false).Refuse("misuse", kExitMisuse,
                                      "unknown command " + CHostReport::Printable(word) + "; the commands are " +
                                          list + " (imgmerge --help shows them)");
        return kExitMisuse;
    }
    return kExitSuccess;
}

ProgressMode ModeOf(const std::string& name) {
    if (name == "always") return ProgressMode::Always;
    if (name == "never") return ProgressMode::Never;
    return ProgressMode::Auto;
}

constexpr const char* kSetHelp =
    "DIR/NAME, any image file of the set, or the set's folder when it holds one set";

// More threads than this gain nothing over the disk and only hold memory.
constexpr uint32_t kMaxThreads = 256;

BackupKind KindOf(const std::string& name) {
    if (name == "incremental") return BackupKind::Incremental;
    if (name == "differential") return BackupKind::Differential;
    return BackupKind::Full;
}

int Run(int argc, char** argv) {
    CLI::App app{"Backs volume images up into image sets of versions, and lists, verifies and restores them.",
                 "imgmerge"};
    app.footer(std::string("Every command takes --json, --progress auto|always|never and --password-file FILE; "
                           "see imgmerge COMMAND --help.\n") +
               kExitStatusText);
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", std::string("imgmerge ") + IMGMERGE_VERSION, "show the program's version");
    std::string progress = "auto";
    bool json = false;
    std::string passwordFile;
    bool wait = false;
    bool verbose = false;
    // The options every command takes, shown in each command's help.
    const auto addCommon = [&](CLI::App* command) {
        command->add_option("--progress", progress, "progress line on a terminal: auto (default), always or never")
            ->check(CLI::IsMember({"auto", "always", "never"}));
        command->add_flag("--json", json, "results (and progress) as JSON Lines on standard output");
        command->add_option("--password-file", passwordFile,
                            "the set's password is the first line of FILE (else IMGMERGE_PASSWORD, else a prompt)");
        command->add_flag("--wait", wait, "wait for another command that uses the set or its folder to end");
        command->add_flag("--verbose", verbose, "name the result code (number and name) of every failure");
        command->footer(kExitStatusText);
    };

    BackupRequest backup;
    std::string kind, compress, maxFileSize, blockSize;
    CLI::App* cmdBackup = app.add_subcommand("backup", "make a new version of a set from raw volume images");
    cmdBackup->add_option("SET", backup.set, kSetHelp)->required();
    cmdBackup->add_option("--volume", backup.volumes, "a raw volume image (file or block device); repeat per volume")
        ->required()
        ->allow_extra_args(false)
        ->take_all();
    cmdBackup->add_option("--kind", kind, "full, incremental or differential")
        ->required()
        ->check(CLI::IsMember({"full", "incremental", "differential"}));
    cmdBackup->add_option("--compress", compress, "none, zlib, fastlz or lz4 (default); a new set only")
        ->check(CLI::IsMember({"none", "zlib", "fastlz", "lz4"}));
    cmdBackup->add_option("--max-file-size", maxFileSize, "cut image files at SIZE (default 4G)")->check(kSize);
    cmdBackup->add_option("--block-size", blockSize, "block size, a multiple of 4K up to 16M (default 64K)")
        ->check(kSize);
    cmdBackup->add_flag("--encrypt", backup.encrypt,
                        "protect a new set with a password (asked for when not given); only a new set");
    cmdBackup->add_option("--threads", backup.threads, "threads that compress and encrypt (default: one per core)")
        ->check(CLI::Range(1u, kMaxThreads));
    addCommon(cmdBackup);

    std::string listSet;
    CLI::App* cmdList = app.add_subcommand("list", "show the versions of a set");
    cmdList->add_option("SET", listSet, kSetHelp)->required();
    addCommon(cmdList);

    std::string verifySet;
    std::optional<uint32_t> verifyVersion;
    CLI::App* cmdVerify = app.add_subcommand("verify", "check a set (every version, or one) and report damage");
    cmdVerify->add_option("SET", verifySet, kSetHelp)->required();
    cmdVerify->add_option("--version", verifyVersion, "check only version N");
    uint32_t verifyThreads = 0;
    cmdVerify->add_option("--threads", verifyThreads, "versions checked at once, each with a reader of its own (default: 4, or fewer cores)")
        ->check(CLI::Range(1u, kMaxThreads));
    addCommon(cmdVerify);

    RestoreRequest restore;
    CLI::App* cmdRestore = app.add_subcommand("restore", "write a volume as of one version into a file or device");
    cmdRestore->add_option("SET", restore.set, kSetHelp)->required();
    cmdRestore->add_option("--version", restore.version, "the version to restore")->required();
    cmdRestore->add_option("--volume", restore.volume, "the volume's index (default 0)");
    cmdRestore->add_option("--output", restore.output,
                           "the file (written sparsely), block device, or - for standard output (not a terminal)")
        ->required();
    cmdRestore->add_flag("--force", restore.force, "replace an existing file, write over an existing device");
    cmdRestore->add_option("--threads", restore.threads, "threads that decode (default: 4, or fewer cores)")
        ->check(CLI::Range(1u, kMaxThreads));
    addCommon(cmdRestore);

    MergeRequest merge;
    std::string mergeKind;
    bool noCheck = false;
    CLI::App* cmdMerge = app.add_subcommand("merge", "merge versions BEGIN to END of a set into one version BEGIN");
    cmdMerge->add_option("SET", merge.set, kSetHelp)->required();
    cmdMerge->add_option("--begin", merge.begin, "the oldest version of the range")->required();
    cmdMerge->add_option("--end", merge.end, "the newest version of the range")->required();
    cmdMerge->add_option("--kind", mergeKind, "full, incremental or differential (default: the strongest in the range)")
        ->check(CLI::IsMember({"full", "incremental", "differential"}));
    cmdMerge->add_flag("--no-check", noCheck, "do not read and check the blocks to copy first");
    cmdMerge->add_flag("--verify", merge.verify, "verify the merged and every later version afterwards");
    bool mergeDryRun = false;
    cmdMerge->add_flag("--dry-run", mergeDryRun, "print the merge plan and change nothing");
    addCommon(cmdMerge);

    PruneRequest prune;
    std::string keepWithin;
    CLI::App* cmdPrune = app.add_subcommand("prune", "keep the versions retention rules name; merge the others away");
    cmdPrune->add_option("SET", prune.set, kSetHelp)->required();
    const auto keep = [&](const char* name, std::optional<uint32_t>* count, const char* what) {
        cmdPrune->add_option(name, *count, what)->check(CLI::Range(1u, 1000000u));
    };
    keep("--keep-last", &prune.rules.last, "keep the N newest versions");
    cmdPrune->add_option("--keep-within", keepWithin,
                         "keep every version younger than DURATION before the newest (h, d, w, m, y: 36h, 1w3d, 6m)")
        ->check([](const std::string& text) {
            RetentionSpan span;
            return RetentionSpan::Parse(text, &span) ? std::string() : "not a duration (e.g. 36h, 1w3d, 6m): " + text;
        });
    keep("--keep-hourly", &prune.rules.hourly, "keep the newest version of each of the last N hours that have one");
    keep("--keep-daily", &prune.rules.daily, "... of each of the last N days that have one");
    keep("--keep-weekly", &prune.rules.weekly, "... of each of the last N weeks (Monday to Sunday) that have one");
    keep("--keep-monthly", &prune.rules.monthly, "... of each of the last N months that have one");
    keep("--keep-yearly", &prune.rules.yearly, "... of each of the last N years that have one");
    cmdPrune->add_flag("--dry-run", prune.dryRun, "print the plan and change nothing");
    cmdPrune->add_option("--tz", prune.zone,
                         "the time zone whose hours, days, weeks, months and years the rules count (a zone "
                         "database name such as Europe/Berlin; default: the machine's)");
    bool pruneNoCheck = false;
    cmdPrune->add_flag("--no-check", pruneNoCheck, "do not read and check the blocks each merge copies first");
    addCommon(cmdPrune);

    ServeRequest serve;
    std::string serveCache;
    CLI::App* cmdServe = app.add_subcommand("serve", "export a volume as of one version read-only over NBD (nbdkit)");
    cmdServe->add_option("SET", serve.set, "DIR/NAME, or the path of any image file of the set")->required();
    cmdServe->add_option("--version", serve.version, "the version to export")->required();
    cmdServe->add_option("--volume", serve.volume, "the volume's index (default 0)");
    CLI::Option* serveSocket = cmdServe->add_option(
        "--socket", serve.socket, "the Unix socket to make (default: one in a new folder only you can enter)");
    cmdServe->add_option("--tcp", serve.tcp, "listen on TCP instead: PORT (on 127.0.0.1), ADDR:PORT or [ADDR]:PORT")
        ->excludes(serveSocket);
    cmdServe->add_option("--cache", serveCache, "bytes of decoded blocks kept (default 8M)")->check(kSize);
    cmdServe->add_option("--run", serve.run,
                         "nbdkit's captive mode: serve while the shell command CMD runs, with $uri set");
    cmdServe->add_option("--tls", serve.tls, "nbdkit's --tls: off, on or require (NBD without TLS is clear text)")
        ->check(CLI::IsMember({"off", "on", "require"}));
    cmdServe->add_option("--tls-certificates", serve.tlsCertificates, "nbdkit's --tls-certificates DIR");
    cmdServe->add_option("--tls-psk", serve.tlsPsk, "nbdkit's --tls-psk FILE");
    addCommon(cmdServe);

    std::string recoverFolder;
    CLI::App* cmdRecover = app.add_subcommand(
        "recover", "roll an interrupted merge in a set's folder back, and remove what an interrupted backup left");
    cmdRecover->add_option("DIR", recoverFolder, "the folder of the image set, or SET in any of its forms")->required();
    addCommon(cmdRecover);

    std::string shell;
    CLI::App* cmdCompletion = app.add_subcommand("completion", "print the shell completion script of imgmerge");
    cmdCompletion->add_option("SHELL", shell, "bash")->required()->check(CLI::IsMember({"bash"}));

    if (RefuseUnknownCommand(app, argc, argv) != kExitSuccess) return kExitMisuse;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is a success; every parse error is a misuse, whatever CLI11's own number.
        return app.exit(e) == 0 ? kExitSuccess : kExitMisuse;
    }

    if (cmdCompletion->parsed()) {
        std::fputs(CCompletionScript::ForBash(app).c_str(), stdout);
        return kExitSuccess;
    }
    CHostReport::SetVerbose(verbose);
    CInterruptFlag::Install();
    CSiblingPreload::Load();
    CPasswordSource passwords(passwordFile);
    CProgressLine line(ModeOf(progress), json);
    // Every command but recover (which locks the folder itself) reads its
    // SET and enters its set here.
    const auto enter = [&](CHostReport& report, SetCommand command, std::string& set) {
        std::unique_ptr<CSetEntry> entry;
        if (const int status = CSetPath::Resolve(report, &set); status != CSetPath::kResolved)
            return std::make_pair(status, std::move(entry));
        entry = std::make_unique<CSetEntry>(report, command, wait);
        const int status = entry->Enter(set);
        return std::make_pair(status, std::move(entry));
    };
    if (cmdBackup->parsed()) {
        CHostReport report("backup", json);
        auto [status, entry] = enter(report, SetCommand::Backup, backup.set);
        if (status != CSetEntry::kProceed) return status;
        backup.kind = KindOf(kind);
        if (!compress.empty()) backup.compression = compress;
        uint64_t bytes = 0;
        if (!maxFileSize.empty() && CSizeText::Parse(maxFileSize, &bytes)) backup.maxFileSize = bytes;
        if (!blockSize.empty() && CSizeText::Parse(blockSize, &bytes)) backup.blockSize = bytes;
        CBackupJob job(report, line, passwords, *entry);
        return job.Run(backup);
    }
    if (cmdMerge->parsed()) {
        CHostReport report("merge", json);
        // A dry run reads as verify does: it leaves a pending roll-back alone.
        auto [status, entry] = enter(report, mergeDryRun ? SetCommand::Verify : SetCommand::Merge, merge.set);
        if (status != CSetEntry::kProceed) return status;
        if (!mergeKind.empty()) merge.kind = KindOf(mergeKind);
        merge.check = !noCheck;
        if (mergeDryRun) return CMergePreview::DryRun(report, line, passwords, merge);
        return CMergeJob(report, line, passwords).Run(merge);
    }
    if (cmdPrune->parsed()) {
        CHostReport report("prune", json);
        if (!keepWithin.empty()) RetentionSpan::Parse(keepWithin, &prune.rules.within.emplace());
        // Misuse is told before any lock is taken.
        if (!prune.rules.Any()) return CPruneJob(report, line, passwords).Run(prune);
        auto [status, entry] = enter(report, prune.dryRun ? SetCommand::Verify : SetCommand::Prune, prune.set);
        if (status != CSetEntry::kProceed) return status;
        prune.check = !pruneNoCheck;
        return CPruneJob(report, line, passwords).Run(prune);
    }
    if (cmdList->parsed()) {
        CHostReport report("list", json);
        auto [status, entry] = enter(report, SetCommand::List, listSet);
        if (status != CSetEntry::kProceed) return status;
        return CListJob(report, passwords).Run(listSet);
    }
    if (cmdVerify->parsed()) {
        CHostReport report("verify", json);
        auto [status, entry] = enter(report, SetCommand::Verify, verifySet);
        if (status != CSetEntry::kProceed) return status;
        CVerifyJob job(report, line, passwords);
        job.SetThreads(verifyThreads);
        return job.Run(verifySet, verifyVersion);
    }
    if (cmdRestore->parsed()) {
        CHostReport report("restore", json);
        auto [status, entry] = enter(report, SetCommand::Restore, restore.set);
        if (status != CSetEntry::kProceed) return status;
        return CRestoreJob(report, line, passwords).Run(restore);
    }
    if (cmdServe->parsed()) {
        CHostReport report("serve", json);
        auto [status, entry] = enter(report, SetCommand::Restore, serve.set);
        if (status != CSetEntry::kProceed) return status;
        if (!serveCache.empty()) CSizeText::Parse(serveCache, &serve.cacheBytes);
        return CServeJob(report, passwords).Run(serve);
    }
    CHostReport report("recover", json);
    CSetPath::ResolveFolder(&recoverFolder);
    return CRecoverJob(report, wait).Run(recoverFolder);
}

}  // namespace

int main(int argc, char** argv) {
    // Every line appears when it is written, whatever standard output is: a
    // pipe, a log file, a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "imgmerge: internal error: %s\n", e.what());
        return kExitFailure;
    }
}
