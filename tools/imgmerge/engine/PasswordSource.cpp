/*
 * Obtains a password as UTF-16 from one of four places, tried in order: one kept from an earlier
 * call, a file, an environment variable, or a prompt on the terminal. Get drives this: ReadFile or
 * Prompt fills a UTF-8 text, Convert checks and converts it, and the text buffers are wiped before
 * Get returns. A step that fails leaves its sentence in m_problem and its code in the result.
 * Buffers are reserved up front and zeroed after use, so that growing them leaves no stray copies
 * of the password in memory.
 */
#include "tools/imgmerge/engine/PasswordSource.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utf8cpp/utf8.h>

#include "frame/Trace.h"

namespace imgmerge::host {

namespace {

// Drops one line end: the password is the file's first line as written.
void StripLineEnd(std::string* text) {
    const size_t end = text->find_first_of("\r\n");
    if (end != std::string::npos) {
        // Zeroed before the resize, which would only move the end and leave the old bytes in the
        // buffer. "ab\r\ncd" is cut at index 2: four bytes are cleared and "ab" stays.
        for (size_t i = end; i < text->size(); ++i) (*text)[i] = '\0';
        text->resize(end);
    }
}

// Restores the terminal's echo whatever happens while the prompt waits.
class CEchoOff {
public:
    explicit CEchoOff(int fd) : m_fd(fd) {
        if (tcgetattr(fd, &m_saved) == 0) {
            termios quiet = m_saved;
            // ECHONL still shows the Enter key's newline, so later output starts on a fresh line.
            // TCSAFLUSH drops input typed before echo went off.
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            quiet.c_lflag |= ECHONL;
            m_changed = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~CEchoOff() {
        if (m_changed) tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    }
    CEchoOff(const CEchoOff&) = delete;
    CEchoOff& operator=(const CEchoOff&) = delete;

private:
    int m_fd;
    termios m_saved{};
    // Stays false when the settings could not be read or changed; the destructor then leaves the
    // terminal alone.
    bool m_changed = false;
};

}  // namespace

CPasswordSource::CPasswordSource(std::string passwordFile) : m_file(std::move(passwordFile)) {}

// A variable that is set but empty counts as given: Get takes it and Convert refuses it, without a
// prompt.
bool CPasswordSource::Given() const { return !m_file.empty() || std::getenv(kPasswordVariable) != nullptr; }

// The whole buffer, not only the characters in use: a shorter text may have
// followed a longer one in it.
void CPasswordSource::Wipe(std::string* s) {
    s->resize(s->capacity());
    // Volatile keeps the compiler from dropping these writes as dead stores.
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s->clear();
}

void CPasswordSource::Wipe(std::u16string* s) {
    s->resize(s->capacity());
    volatile char16_t* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s->clear();
}

void CPasswordSource::NoCoreDumps() {
    // A core dump would hold the password in the clear: from the first
    // password on, this process writes none (and cannot be traced by others).
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

Result CPasswordSource::ReadFile(std::string* text) {
    Result nRet = RC_OK;
    do {
        const int fd = open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            m_problem = "cannot open the password file " + m_file + ": " + std::strerror(errno);
            VO_FAIL(nRet, errno == ENOENT ? RC_FILE_NOT_FOUND : RC_OPEN_FAILED);
        }
        struct stat st {};
        // Only a warning, the file is still used: mode 0640 sets it, 0600 does not. Pipes and
        // other non-regular files are not judged.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)))
            m_warning = "the password file " + m_file + " can be read by other users";
        char chunk[256];
        ssize_t n = 0;
        // Stops unless a whole chunk still fits, so the text never outgrows the room Get reserved.
        while (text->size() + sizeof chunk <= kMaxReadBytes && (n = read(fd, chunk, sizeof chunk)) > 0)
            text->append(chunk, size_t(n));
        std::memset(chunk, 0, sizeof chunk);
        // Saved first, as close may change errno.
        const int readErrno = n < 0 ? errno : 0;
        close(fd);
        if (n < 0) {
            m_problem = "cannot read the password file " + m_file + ": " + std::strerror(readErrno);
            VO_FAIL(nRet, RC_READ_FAILED);
        }
        StripLineEnd(text);
    } while (false);
    return nRet;
}

Result CPasswordSource::Prompt(const std::string& prompt, std::string* text) {
    Result nRet = RC_OK;
    do {
        // The controlling terminal, not standard input, so the prompt works while that is
        // redirected.
        const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            m_problem = "a password is needed: give --password-file FILE or set " + std::string(kPasswordVariable) +
                        " (there is no terminal to ask on)";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        {
            // The inner block ends before close(fd), because the destructor needs the descriptor
            // open to restore the echo.
            CEchoOff quiet(fd);
            const std::string ask = prompt + ": ";
            if (write(fd, ask.data(), ask.size()) < 0) {
                // The prompt is a courtesy; reading goes on.
            }
            char c = 0;
            ssize_t n = 0;
            while ((n = read(fd, &c, 1)) == 1 && c != '\n' && text->size() < kMaxReadBytes) *text += c;
            c = 0;
            if (n < 0) {
                m_problem = errno == EINTR ? "interrupted while waiting for the password" : "cannot read the password";
                // Sets the result without leaving the loop, so close(fd) below still runs. End of
                // input (n == 0) is no error: what was typed so far is taken.
                nRet = MakeResult(__LINE__, MODULE_MERGE, errno == EINTR ? RC_STOPPED : RC_READ_FAILED);
            }
        }
        close(fd);
        if (Failed(nRet)) break;
        StripLineEnd(text);
    } while (false);
    return nRet;
}

Result CPasswordSource::Convert(std::string* text, std::u16string* password) {
    Result nRet = RC_OK;
    do {
        if (text->empty()) {
            m_problem = "the password is empty";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // Checked first because utf8to16 throws on malformed input.
        if (!utf8::is_valid(text->begin(), text->end())) {
            m_problem = "the password is not valid UTF-8 text";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        password->clear();
        // UTF-8 never has fewer bytes than UTF-16 has units (3 bytes give 1 unit, 4 give 2), so
        // the conversion does not reallocate.
        password->reserve(text->size() + 1);
        utf8::utf8to16(text->begin(), text->end(), std::back_inserter(*password));
        if (password->size() > kMaxPasswordUnits) {
            Wipe(password);
            m_problem = "the password is longer than 63 UTF-16 units";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
    } while (false);
    return nRet;
}

Result CPasswordSource::Get(const std::string& prompt, bool confirm, std::u16string* password) {
    Result nRet = RC_OK;
    std::string text;
    std::string again;
    // Room enough for the longest text read, so that no copy of it is left
    // behind in a buffer given up while it grows.
    text.reserve(kMaxReadBytes + 1);
    again.reserve(kMaxReadBytes + 1);
    do {
        NoCoreDumps();
        m_problem.clear();
        if (!m_kept.empty()) {
            *password = m_kept;
            break;
        }
        if (!m_file.empty()) {
            VO_CHECK(nRet, ReadFile(&text));
        } else if (const char* env = std::getenv(kPasswordVariable)) {
            text = env;
        } else {
            VO_CHECK(nRet, Prompt(prompt, &text));
            // An empty first answer is not asked for again; Convert refuses it.
            if (confirm && !text.empty()) {
                VO_CHECK(nRet, Prompt("Repeat the password", &again));
                if (again != text) {
                    m_problem = "the two passwords differ";
                    VO_FAIL(nRet, RC_INVALID_ARG);
                }
            }
        }
        VO_CHECK(nRet, Convert(&text, password));
        // Kept only once converted, so a refused password is never reused.
        if (m_keep) m_kept = *password;
    } while (false);
    Wipe(&text);
    Wipe(&again);
    return nRet;
}

}  // namespace imgmerge::host
