# What differs by platform in the build, in one place. Platform files are
# named for what they are written against: *_posix.cpp, *_linux.cpp,
# *_win32.cpp, or the library behind them (*_curl.cpp, *_winhttp.cpp,
# *_qt.cpp).

# The Windows headers as every Windows source of ours includes them: no
# min/max macros, none of the rarely used parts.
if(WIN32)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

# velnor_platform_sources(<target> [POSIX <file>...] [LINUX <file>...]
#                         [WIN32 <file>...]): adds to target the sources of
# the platform it is built for; LINUX files use calls only Linux has.
function(velnor_platform_sources target)
  cmake_parse_arguments(ARG "" "" "POSIX;LINUX;WIN32" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velnor_platform_sources: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(WIN32)
    target_sources(${target} PRIVATE ${ARG_WIN32})
  else()
    target_sources(${target} PRIVATE ${ARG_POSIX})
    if(ARG_LINUX AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
      message(FATAL_ERROR "${target}: ${ARG_LINUX} are written for Linux")
    endif()
    target_sources(${target} PRIVATE ${ARG_LINUX})
  endif()
endfunction()
