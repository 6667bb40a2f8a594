// Encryption in the salted format of "openssl enc -aes-256-cbc -md md5":
// "Salted__", an 8-byte random salt, then the AES-256-CBC cipher text of the
// PKCS#7-padded text under a key and IV derived from the passphrase and the
// salt by MD5 (one round, as EVP_BytesToKey). Any OpenSSL-compatible
// decoder given the passphrase gets the text back.
#pragma once

#include <string>
#include <string_view>

#include "xkit_util/xkit/result.h"

namespace aes256cbc {

// The bytes, or the failure text.
using Result = xkit::Result<std::string>;

// The salted output, not encoded.
Result Encrypt(std::string_view passphrase, std::string_view plaintext);
// Encrypt, then standard base64 (with "=" fill, no line breaks).
Result EncryptString(std::string_view passphrase, std::string_view plaintext);

}  // namespace aes256cbc
