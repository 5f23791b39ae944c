// libnbd, loaded when the first NBD volume is opened.  A run that reads no
// NBD export never loads it, nor the TLS and XML libraries it brings along,
// whose constructors run at load time in every process that links them (and
// trip LeakSanitizer's exit check after a simulated crash).
#pragma once

#include <libnbd.h>

#include <string>

namespace imgmerge::host {

struct CNbdLibrary {
    // The calls, loaded once for the process; nullptr when libnbd.so.0 cannot
    // be loaded, and *problem says why.
    static const CNbdLibrary* Get(std::string* problem);

    decltype(&nbd_create) create = nullptr;
    decltype(&nbd_close) close = nullptr;
    decltype(&nbd_get_error) get_error = nullptr;
    decltype(&nbd_get_errno) get_errno = nullptr;
    decltype(&nbd_add_meta_context) add_meta_context = nullptr;
    decltype(&nbd_connect_uri) connect_uri = nullptr;
    decltype(&nbd_aio_connect_uri) aio_connect_uri = nullptr;
    decltype(&nbd_aio_is_connecting) aio_is_connecting = nullptr;
    decltype(&nbd_aio_is_ready) aio_is_ready = nullptr;
    decltype(&nbd_poll) poll = nullptr;
    decltype(&nbd_shutdown) shutdown = nullptr;
    decltype(&nbd_get_size) get_size = nullptr;
    decltype(&nbd_get_block_size) get_block_size = nullptr;
    decltype(&nbd_can_meta_context) can_meta_context = nullptr;
    decltype(&nbd_can_multi_conn) can_multi_conn = nullptr;
    decltype(&nbd_block_status) block_status = nullptr;
    decltype(&nbd_pread) pread = nullptr;
};

}  // namespace imgmerge::host
