# Turns a file into a C++ translation unit that holds its bytes, run at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DSYMBOL=<name> [-DTEXT=ON] -P OstrikEmbedFile.cmake
# defines, in namespace keelstone, `const unsigned char <SYMBOL>[]` and `const size_t <SYMBOL>Size`;
# with TEXT=ON the array ends in a NUL that the size leaves out, so the bytes are a C string.
#   cmake -DINPUT=<keybox or empty> -DOUTPUT=<.cpp> -DRELEASE_KEY=ON
#         (-DFINGERPRINT_FILE=<file> | -DFINGERPRINT=<text>) -P OstrikEmbedFile.cmake
# makes the unit that registers a release keyring and its fingerprint before main (see
# linux/daemon/release_key.h); an empty INPUT registers no key.
set(bytes "")
set(size 0)
if(INPUT AND EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A line break every 16 bytes keeps compilers and editors fast.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
endif()
if(TEXT OR size EQUAL 0)
  string(APPEND bytes "0x00")
endif()

if(RELEASE_KEY)
  set(fingerprint "")
  if(FINGERPRINT_FILE AND EXISTS "${FINGERPRINT_FILE}")
    file(STRINGS "${FINGERPRINT_FILE}" fingerprint LIMIT_COUNT 1)
  elseif(DEFINED FINGERPRINT)
    set(fingerprint "${FINGERPRINT}")
  endif()
  string(STRIP "${fingerprint}" fingerprint)
  set(content "// Generated at build time from \"${INPUT}\"; do not edit.
#include <cstddef>
#include \"linux/daemon/release_key.h\"
namespace {
const unsigned char kReleaseKbx[] = {
${bytes}
};
const char kReleaseKeyFingerprint[] = \"${fingerprint}\";
[[maybe_unused]] const bool kRegistered = keelstone::RegisterReleaseKey(kReleaseKbx, ${size}, kReleaseKeyFingerprint);
}  // namespace
")
else()
  set(content "// Generated at build time from \"${INPUT}\"; do not edit.
#include <cstddef>
namespace keelstone {
extern const unsigned char ${SYMBOL}[];
extern const size_t ${SYMBOL}Size;
const unsigned char ${SYMBOL}[] = {
${bytes}
};
const size_t ${SYMBOL}Size = ${size};
}  // namespace keelstone
")
endif()

# Rewrite only on change, so an unchanged input does not rebuild what links it.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
