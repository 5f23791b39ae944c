// imgmerge serve: one volume of one version as a read-only NBD export, served
// by nbdkit with this family's plugin, in the foreground, until Ctrl-C or
// SIGTERM (exit 130) or, with --run, until the captive command ends.
//
// By default the export is a Unix socket of mode 0600 in a fresh folder only
// its owner can enter; TCP only when asked, on the loopback address unless
// one is given.  The set stays entered (its shared lock held) for the whole
// serve, so nothing changes it underneath a client.  The password goes to the
// plugin through a pipe, never on a command line or in nbdkit's environment.
#pragma once

#include <cstdint>
#include <string>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/PasswordSource.h"

namespace imgmerge::host {

struct ServeRequest {
    std::string set;
    uint32_t version = 0;
    uint32_t volume = 0;
    std::string socket;       // a Unix socket to make; "" for one in a private folder
    std::string tcp;          // [ADDR:]PORT: TCP instead of a Unix socket
    uint64_t cacheBytes = 0;  // decoded blocks kept; 0: the plugin's default
    std::string run;          // a captive command (nbdkit --run), with $uri set
    std::string tls;          // nbdkit's --tls: "", "off", "on" or "require"
    std::string tlsCertificates;
    std::string tlsPsk;
};

class CServeJob {
public:
    CServeJob(CHostReport& report, CPasswordSource& passwords) : m_report(report), m_passwords(passwords) {}
    int Run(const ServeRequest& request);

    // "ADDR:PORT", "[V6ADDR]:PORT" or "PORT" (loopback) into address and
    // port; false when it is none of them.
    static bool ParseTcp(const std::string& text, std::string* address, std::string* port);
    // The NBD URI a client connects to.
    static std::string UriOf(const ServeRequest& request, const std::string& socket);
    // The plugin: beside the family's shared objects (the build tree), else
    // in nbdkit's plugin folder.
    static std::string PluginPath();

private:
    CHostReport& m_report;
    CPasswordSource& m_passwords;
};

}  // namespace imgmerge::host
