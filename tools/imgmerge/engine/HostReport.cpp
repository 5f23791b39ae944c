/*
 * Writes what a command has to say, as text for people and, in JSON mode, as one JSON record a
 * line for programs. In JSON mode the output stream carries records only and all text goes to the
 * error stream. The failure methods print their text, add a record through Error and return the
 * exit status, so a command can return their result directly. The verbose flag is shared by all
 * reports of the process.
 */
#include "tools/imgmerge/engine/HostReport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tools/imgmerge/engine/ExitStatus.h"

namespace imgmerge::host {

namespace {

// Set once from the command line, before any thread starts.
std::atomic<bool> g_verbose{false};

}  // namespace

// Only the stream pointers are kept, so both streams must stay open as long as anything is
// reported.
CHostReport::CHostReport(std::string command, bool json, std::FILE* out, std::FILE* err)
    : m_command(std::move(command)), m_json(json), m_out(out), m_err(err) {}

std::string CHostReport::Printable(const std::string& text) {
    // Set names and paths come from files and folders: a control character
    // in one must not move the cursor, clear the screen or fake a line.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable; the cast to
        // unsigned is needed because a signed char would make them negative. A line feed becomes
        // the four characters \x0A.
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
        out += escaped;
    }
    return out;
}

void CHostReport::Note(const std::string& text) { std::fprintf(m_err, "%s\n", Printable(text).c_str()); }

void CHostReport::Warning(const std::string& text) {
    std::fprintf(m_err, "imgmerge %s: warning: %s\n", m_command.c_str(), Printable(text).c_str());
    if (m_json) {
        nlohmann::json record = {{"type", "warning"}, {"command", m_command}, {"message", text}};
        // The record takes the text without Printable, since dump does JSON's own escaping: a line
        // feed in the text does not split the record. The flush lets a program reading a pipe see
        // it at once.
        std::fprintf(m_out, "%s\n", record.dump().c_str());
        std::fflush(m_out);
    }
}

void CHostReport::Line(const std::string& text) {
    std::fprintf(m_json ? m_err : m_out, "%s\n", Printable(text).c_str());
}

void CHostReport::Result(nlohmann::json record) {
    if (!m_json) return;
    nlohmann::json line = {{"type", "result"}, {"command", m_command}};
    // Keys in `record` replace "type" and "command" if it has them. It must be a JSON object, or
    // update throws.
    line.update(record);
    std::fprintf(m_out, "%s\n", line.dump().c_str());
    std::fflush(m_out);
}

// Relaxed order is enough, as no other data is published through the flag.
void CHostReport::SetVerbose(bool verbose) { g_verbose.store(verbose, std::memory_order_relaxed); }

std::string CHostReport::CodeText(imgmerge::Result r) {
    const char* meaning = ResultCodeMeaning(ResultCode(r));
    std::string text = meaning ? meaning : "a failure of an unknown kind";
    if (!g_verbose.load(std::memory_order_relaxed)) return text;
    const char* name = ResultCodeName(ResultCode(r));
    char code[64];
    // A null name must be replaced before it reaches %s.
    std::snprintf(code, sizeof code, " [0x%08X %s]", r, name ? name : "unknown code");
    return text + code;
}

std::string CHostReport::SystemReason(int error) { return std::strerror(error); }

std::string CHostReport::TraceFile() {
    // IMGMERGE_LOG wins whenever it is set, even to an empty value, which FailWith reports as no
    // trace file, or to "-", which it reports as standard error.
    if (const char* log = std::getenv("IMGMERGE_LOG")) return log;
    // A relative path is passed over here and for HOME, as it would depend on the current folder.
    // With only HOME=/root set, the result is /root/.local/state/imgmerge/trace.log.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/imgmerge/trace.log";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home) + "/.local/state/imgmerge/trace.log";
    return {};
}

void CHostReport::Error(const std::string& kind, int status, imgmerge::Result r, const std::string& text) {
    if (!m_json) return;
    nlohmann::json record = {{"type", "error"},
                             {"command", m_command},
                             {"kind", kind},
                             {"exit_status", status},
                             {"message", text}};
    // Refusals pass RC_OK because no operation failed; their records then lack the code and trace
    // fields.
    if (r != RC_OK) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", r);
        const char* name = ResultCodeName(ResultCode(r));
        const char* meaning = ResultCodeMeaning(ResultCode(r));
        record["result"] = code;
        record["code"] = name ? name : "";
        record["meaning"] = meaning ? meaning : "";
        record["trace_file"] = TraceFile();
    }
    std::fprintf(m_out, "%s\n", record.dump().c_str());
    std::fflush(m_out);
}

// `r` must be a failure: a success code would give exit status 0. RC_DISK_FULL, for example, gives
// kExitIoError, and the record's kind is then "io".
int CHostReport::Fail(imgmerge::Result r, const std::string& what) {
    return FailWith(CExitStatus::ForResult(r), r, what);
}

int CHostReport::Damage(imgmerge::Result r, const std::string& what) { return FailWith(kExitDamage, r, what); }

int CHostReport::FailWith(int status, imgmerge::Result r, const std::string& what) {
    std::string text = what;
    // A stop the user asked for is no fault, so its line gives neither a code nor a trace file.
    if (status == kExitInterrupted) {
        std::fprintf(m_err, "imgmerge %s: interrupted: %s\n", m_command.c_str(), Printable(what).c_str());
        Error("interrupted", status, r, text);
        return status;
    }
    const std::string trace = TraceFile();
    const std::string where = trace.empty()  ? "no trace file is written (IMGMERGE_LOG is empty)"
                              : trace == "-" ? "the trace is on standard error"
                                             : "see the trace file " + trace;
    std::fprintf(m_err, "imgmerge %s: %s (%s); %s\n", m_command.c_str(), Printable(what).c_str(), CodeText(r).c_str(),
                 Printable(where).c_str());
    Error(status == kExitIoError ? "io" : status == kExitDamage ? "damage" : "failure", status, r, text);
    return status;
}

// Unlike Damage, the printed line leaves out the trace file and carries the word DAMAGED; the
// record and the status are of the same kind.
int CHostReport::Damaged(imgmerge::Result r, const std::string& what) {
    std::fprintf(m_err, "imgmerge %s: DAMAGED: %s (%s)\n", m_command.c_str(), Printable(what).c_str(),
                 CodeText(r).c_str());
    Error("damage", kExitDamage, r, what);
    return kExitDamage;
}

int CHostReport::Misuse(const std::string& what) { return Refuse("misuse", kExitMisuse, what); }

// With the command "merge" the line starts "imgmerge merge: ", and without one "imgmerge: ".
int CHostReport::Refuse(const std::string& kind, int status, const std::string& what) {
    // A refusal that comes before any command is known names none.
    std::fprintf(m_err, "imgmerge%s%s: %s\n", m_command.empty() ? "" : " ", m_command.c_str(), Printable(what).c_str());
    Error(kind, status, RC_OK, what);
    return status;
}

}  // namespace imgmerge::host
