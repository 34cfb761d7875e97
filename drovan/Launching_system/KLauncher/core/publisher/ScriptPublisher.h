// The script publisher's side of the launcher script cipher, with the
// portal's test key: the demo portal and the tests publish scripts with it.
#pragma once

#include <string>
#include <string_view>

namespace klpub {

// A 128-bit test key: the launcher decodes with the public exponent, the
// publisher encodes with the private one.
inline constexpr char kTestModulus[] = "dbf8a326fba888ce27c8dc5ad1b97d51";
inline constexpr char kTestExponent[] = "00010001";
inline constexpr char kTestPrivateExponent[] = "70d8d4324a86826f74dc999709d9c245";

std::string Base64(std::string_view bytes);

// base64 of the text, 15 bytes per block padded with blanks, each block
// raised to the test key's private exponent.
std::string EncodeScript(std::string_view xml);

}  // namespace klpub
