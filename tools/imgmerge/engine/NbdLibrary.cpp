/*
 * Fills one table of libnbd function pointers for the whole process, on the first call of Get.
 * Later calls get the same table, or the same failure text: a load that failed is not tried again.
 */
#include "tools/imgmerge/engine/NbdLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace imgmerge::host {

namespace {

// F is deduced from the table's field, so the pointer takes the signature libnbd.h declares for
// that call.
template <class F>
bool Resolve(void* module, const char* name, F* call) {
    *call = reinterpret_cast<F>(dlsym(module, name));
    return *call != nullptr;
}

bool Load(CNbdLibrary* nbd, std::string* problem) {
    // Never unloaded: libnbd's handles may outlive any one user.
    void* module = dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        *problem = std::string("cannot load libnbd.so.0, which reads NBD exports: ") + (why ? why : "unknown error");
        return false;
    }
    // The chain stops at the first name that is not found and leaves the later fields null. Get
    // hands out no such partial table, so its callers need not test single calls.
    const bool all =
        Resolve(module, "nbd_create", &nbd->create) && Resolve(module, "nbd_close", &nbd->close) &&
        Resolve(module, "nbd_get_error", &nbd->get_error) && Resolve(module, "nbd_get_errno", &nbd->get_errno) &&
        Resolve(module, "nbd_add_meta_context", &nbd->add_meta_context) &&
        Resolve(module, "nbd_connect_uri", &nbd->connect_uri) &&
        Resolve(module, "nbd_aio_connect_uri", &nbd->aio_connect_uri) &&
        Resolve(module, "nbd_aio_is_connecting", &nbd->aio_is_connecting) &&
        Resolve(module, "nbd_aio_is_ready", &nbd->aio_is_ready) && Resolve(module, "nbd_poll", &nbd->poll) &&
        Resolve(module, "nbd_shutdown", &nbd->shutdown) && Resolve(module, "nbd_get_size", &nbd->get_size) &&
        Resolve(module, "nbd_get_block_size", &nbd->get_block_size) &&
        Resolve(module, "nbd_can_meta_context", &nbd->can_meta_context) &&
        Resolve(module, "nbd_can_multi_conn", &nbd->can_multi_conn) &&
        Resolve(module, "nbd_block_status", &nbd->block_status) && Resolve(module, "nbd_pread", &nbd->pread);
    if (!all) *problem = "libnbd.so.0 lacks a call this program uses; install libnbd 1.14 or later";
    return all;
}

}  // namespace

const CNbdLibrary* CNbdLibrary::Get(std::string* problem) {
    static CNbdLibrary nbd;
    static std::string why;
    static bool loaded = false;
    static std::once_flag once;
    // Threads that arrive during the load wait in call_once until it ends, so the reads of loaded
    // and why below see finished values.
    std::call_once(once, [] { loaded = Load(&nbd, &why); });
    if (!loaded) *problem = why;
    return loaded ? &nbd : nullptr;
}

}  // namespace imgmerge::host
