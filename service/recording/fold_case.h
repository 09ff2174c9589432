// Upper-case fold of UTF-8 text as Windows file systems compare names, so paths that differ only
// in letter case share one coalescing key.
#pragma once

#include <string>
#include <string_view>

namespace keelstone::windows {

// The text converted to UTF-16, upper-cased under the invariant locale and converted back. Text
// that is not valid UTF-8, or a failing step, gives the input unchanged: keys of such paths keep
// their own bytes instead of collapsing into replacement characters.
std::string FoldCaseUpper(std::string_view text);

}  // namespace keelstone::windows
