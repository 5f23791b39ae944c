/*
 * Hashes a whole buffer with one OpenSSL EVP call and turns a failure into a result code.
 */
#include "imagelib/codec/Md5Digest.h"

#include <openssl/evp.h>

#include "frame/Trace.h"

namespace imgmerge {

Result ComputeMd5Digest(const void* data, size_t length, uint8_t* digest) {
    Result nRet = RC_OK;
    do {
        if ((!data && length != 0) || !digest) VO_FAIL(nRet, RC_INVALID_ARG);
        // Stands in for a null pointer with length 0, which counts as empty input.
        static const uint8_t kNothing = 0;
        unsigned int produced = 0;
        if (EVP_Digest(data ? data : &kNothing, length, digest, &produced, EVP_md5(), nullptr) != 1 ||
            produced != kMd5DigestSize)
            VO_FAIL(nRet, RC_DIGEST_FAILED);
    } while (false);
    return nRet;
}

}  // namespace imgmerge
