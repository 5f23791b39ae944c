// What a command tells its user.  Human text goes to standard error (and the
// results of a command without --json to standard output); with --json the
// results are JSON Lines on standard output ({"type":"result", ...} and
// {"type":"error", ...}) and the human text stays on standard error.
//
// A failure is one line: the command, what failed (on which path, the
// system's reason when there is one, what to do), the result code's meaning
// in words and the trace file to look in.  The code's number and name are
// shown with --verbose only; --json always carries them.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CHostReport {
public:
    CHostReport(std::string command, bool json, std::FILE* out = stdout, std::FILE* err = stderr);

    bool Json() const { return m_json; }
    // For the whole process: human lines name result codes' numbers and
    // names too (--verbose).
    static void SetVerbose(bool verbose);
    const std::string& Command() const { return m_command; }

    // Human text for standard error.
    void Note(const std::string& text);
    void Warning(const std::string& text);
    // A line of a command's human result: standard output without --json,
    // standard error with it.
    void Line(const std::string& text);
    // The command's result record (--json only; ignored otherwise).
    void Result(nlohmann::json record);

    // Reports a failure and returns its exit status (CExitStatus::ForResult).
    int Fail(imgmerge::Result r, const std::string& what);
    // Reports damage found while the command ran (it did what it could);
    // returns 3.
    int Damaged(imgmerge::Result r, const std::string& what);
    // Reports damage that ended the command (the same line as Fail); returns 3.
    int Damage(imgmerge::Result r, const std::string& what);
    // Reports a command line that cannot be run as given; returns 2.
    int Misuse(const std::string& what);
    // Reports a refusal that is one sentence and no result code (a busy set,
    // a set to recover first) with its kind for --json; returns `status`.
    int Refuse(const std::string& kind, int status, const std::string& what);

    // The text with every control character written as \xNN: human lines
    // carry set names and paths taken from files.
    static std::string Printable(const std::string& text);
    // What a result code means, in words: "inconsistent data ...", under
    // --verbose "inconsistent data ... [0x0A3F310C RC_BAD_DATA]".
    static std::string CodeText(imgmerge::Result r);
    // The system's reason for an errno ("No space left on device").
    static std::string SystemReason(int error);
    // Where the traces of this process go, as the logging component chooses:
    // IMGMERGE_LOG, else $XDG_STATE_HOME/imgmerge/trace.log, else
    // ~/.local/state/imgmerge/trace.log.  "" when traces go nowhere.
    static std::string TraceFile();

private:
    void Error(const std::string& kind, int status, imgmerge::Result r, const std::string& text);
    int FailWith(int status, imgmerge::Result r, const std::string& what);

    std::string m_command;
    bool m_json;
    std::FILE* m_out;
    std::FILE* m_err;
};

}  // namespace imgmerge::host
