# Warnings every target of ours compiles with.
add_library(ostrik_warnings INTERFACE)
target_compile_options(ostrik_warnings INTERFACE
  -Wall -Wextra -Wshadow=local -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
