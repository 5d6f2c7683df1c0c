// PBKDF2 (RFC 8018, section 5.2) over any HMAC provider, whose
// CalculateHmacByPlainTextKey is called with the password as key. Arguments
// are checked with code contracts (code_contracts.h). Intermediate blocks are
// wiped when released.
#pragma once

#include <cstdint>
#include <memory>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto.h"

namespace hux {
namespace crypto {

using PseudoRandomFunction = std::shared_ptr<const IHashedMessageAuthenticationCode>;

// The derived key: T_1 || T_2 || ..., cut to requiredKeyLength bytes.
// REQUIRES: prf non-null, salt non-empty, rounds > 0, requiredKeyLength > 0.
Buffer GetPbkdf2Key(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                    const Buffer& salt, uint32_t rounds, uint32_t requiredKeyLength);
// Block T_i = U_1 ^ U_2 ^ ... ^ U_rounds.
Buffer CalculateTi(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                   const Buffer& salt, uint32_t rounds, uint32_t i);
// U_1 = prf(password, salt || INT_BE32(i)).
Buffer CalculateU1(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                   const Buffer& salt, uint32_t i);
// U_j = prf(password, U_{j-1}).
Buffer CalculateUi(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                   const Buffer& previous);
// Number of prf blocks: ceil(requiredKeyLength / prfOutputSize).
uint32_t CalculateL(uint32_t requiredKeyLength, uint32_t pseudoRandomFunctionReturnedDataSize);

}  // namespace crypto
}  // namespace hux
