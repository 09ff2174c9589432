# Warnings every target of ours compiles with.
add_library(ostrik_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(OSTRIK_SHADOW_WARNING -Wshadow=local)
else()
  set(OSTRIK_SHADOW_WARNING -Wshadow-uncaptured-local)
endif()
target_compile_options(ostrik_warnings INTERFACE
  -Wall -Wextra ${OSTRIK_SHADOW_WARNING} -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
