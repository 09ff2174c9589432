#pragma once

#include <string>

namespace base64 {

// Standard alphabet with "=" padding, no line breaks.
std::string Encode(const std::string& bytes);

// Strict decoding: padding is mandatory, blanks (space, LF, CR) are skipped anywhere, every
// other byte outside the alphabet fails. On failure `out` holds a partial result to be ignored.
bool Decode(const std::string& text, std::string& out);

}  // namespace base64
