/*
 * Holds the help texts, the size check and the kind lookup that several commands use, and adds the
 * common options to a command. AddTo binds the fields of one options object, so several commands
 * can share it and whichever is parsed fills the same fields. That object has to stay in place
 * until parsing is done.
 */
#include "tools/imgmerge/commands/CommonOptions.h"

#include "tools/imgmerge/engine/SizeText.h"

namespace imgmerge::host {

const char* const kExitStatusText =
    "Exit status: 0 success; 1 failure (the message says what failed and why; the trace file has the details); "
    "2 misuse (correct the command line); 3 damage (run imgmerge verify; restore another version); 4 I/O error, "
    "full disk, read-only or unwritable folder (fix the cause, run the command again); 5 a merge left for "
    "imgmerge recover DIR; 130 interrupted (the set is as it was or as the command left it whole).";

const char* const kSetHelp = "DIR/NAME, any image file of the set, or the set's folder when it holds one set";
const char* const kInPlaceHelp =
    "keep the stored blocks of the range where they lie when the merge can (into a full from version 0, or of "
    "incrementals): only heads and tails are written, superseded blocks stay in their files";

// CLI11 takes an empty string as acceptance and anything else as the error to show. The number is
// dropped and the text left as typed, so a command parses it again when it runs.
const CLI::Validator kSize(
    [](std::string& text) {
        uint64_t bytes = 0;
        return CSizeText::Parse(text, &bytes)
                   ? std::string()
                   : "not a size (digits with K, M, G, T or KiB ... TiB in 1024s, KB ... TB in 1000s): " + text;
    },
    "SIZE");

// Every name but the two tested gives Full, even an empty one. Callers therefore rely on their
// IsMember check, and an optional kind has to be tested for empty first.
BackupKind KindOf(const std::string& name) {
    if (name == "incremental") return BackupKind::Incremental;
    if (name == "differential") return BackupKind::Differential;
    return BackupKind::Full;
}

void CCommonOptions::AddTo(CLI::App* command) {
    command->add_option("--progress", m_progress, "progress line on a terminal: auto (default), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    command->add_flag("--json", m_json, "results (and progress) as JSON Lines on standard output");
    command->add_option("--password-file", m_passwordFile,
                        "the set's password is the first line of FILE (else IMGMERGE_PASSWORD, else a prompt)");
    command->add_flag("--wait", m_wait, "wait for another command that uses the set or its folder to end");
    command->add_flag("--verbose", m_verbose, "name the result code (number and name) of every failure");
    command->footer(kExitStatusText);
}

ProgressMode CCommonOptions::Progress() const {
    // The field starts as "auto" and the option admits three words, so the last return is the auto
    // case.
    if (m_progress == "always") return ProgressMode::Always;
    if (m_progress == "never") return ProgressMode::Never;
    return ProgressMode::Auto;
}

}  // namespace imgmerge::host
