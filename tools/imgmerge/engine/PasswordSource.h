// Where the password of an image set comes from: the file named by
// --password-file, else the environment variable IMGMERGE_PASSWORD, else a
// prompt without echo on the controlling terminal.  Never the command line;
// the password is never traced or shown, and its copies are wiped.
#pragma once

#include <cstdint>
#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

// Longest password in UTF-16 units (the set keeps 63 and a terminator).
constexpr size_t kMaxPasswordUnits = 63;
constexpr const char* kPasswordVariable = "IMGMERGE_PASSWORD";

class CPasswordSource {
public:
    explicit CPasswordSource(std::string passwordFile);
    ~CPasswordSource() { Wipe(&m_kept); }
    CPasswordSource(const CPasswordSource&) = delete;
    CPasswordSource& operator=(const CPasswordSource&) = delete;

    // From now on the first password had answers every later Get, so that a
    // command running several jobs on one set asks only once.
    void KeepAnswer() { m_keep = true; }

    // Whether a password is given without asking (a file or the environment).
    bool Given() const;
    // The password.  0x009 with Problem() when none can be had (no file,
    // variable or terminal), it is empty, too long or not UTF-8, or the two
    // entries of a confirmed prompt differ; a file that cannot be read gives
    // its read code.
    Result Get(const std::string& prompt, bool confirm, std::u16string* password);
    const std::string& Problem() const { return m_problem; }
    // Warnings found on the way (a password file others can read).
    const std::string& Warning() const { return m_warning; }

    // Overwrites a string's characters before it is freed.
    static void Wipe(std::string* s);
    static void Wipe(std::u16string* s);
    // Turns core dumps off for the rest of the process (it holds a password).
    static void NoCoreDumps();

private:
    // Most bytes read from a password file or a prompt.
    static constexpr size_t kMaxReadBytes = 4096;
    Result ReadFile(std::string* text);
    Result Prompt(const std::string& prompt, std::string* text);
    Result Convert(std::string* text, std::u16string* password);

    std::string m_file;
    bool m_keep = false;
    std::u16string m_kept;  // with KeepAnswer: the password had, wiped with the source
    std::string m_problem;
    std::string m_warning;
};

}  // namespace imgmerge::host
