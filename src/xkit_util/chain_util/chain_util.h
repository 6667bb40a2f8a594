// Wallet checks: Ethereum addresses in their EIP-55 checksummed form and
// personal-message signatures (EIP-191 prefix, Keccak-256, secp256k1 public
// key recovery) as browser wallets produce them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace chain_util {

using Hash32 = std::array<uint8_t, 32>;
using Address20 = std::array<uint8_t, 20>;

// Keccak-256 as Ethereum uses it (not SHA3-256).
Hash32 Keccak256(std::string_view data);
// The hash a wallet signs for a personal message:
// Keccak-256("\x19Ethereum Signed Message:\n" + byte length + message).
Hash32 PersonalMessageHash(std::string_view msg);
// "0x" and 40 hex digits, letters upper-cased by the EIP-55 checksum.
std::string ToChecksumAddress(const Address20& addr);

// True only for "0x" + 40 hex digits written exactly in checksum form.
bool IsValidAddress(std::string_view wallet_addr);

// Empty when the 65-byte hex signature over msg was made by the key of
// exactly that address text; otherwise the failure text.
std::string CheckAuthForEtherJS(std::string_view wallet_addr, std::string_view msg,
                                std::string_view signature);

}  // namespace chain_util
