// The "%" escapes of a browser query, decoded the same way by the web agent
// and the CGI gateway.
#pragma once

#include <string>
#include <string_view>

namespace tallro {

// The byte of two hexadecimal digits (either case) at the start of the text;
// -1 when the text does not start with two of them.
int hexPairValue(std::string_view text);
// Decodes the "%" escapes of two hexadecimal digits in place. An escape of
// byte 0 is dropped; a "%" without two hexadecimal digits after it stays as it
// is; "+" stays "+".
void urlDecode(std::string* text);

}  // namespace tallro
