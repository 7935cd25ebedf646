# The hardening every ELF build gets, whatever its preset (quick start,
# release, package, dev): stack protector, fortified libc calls where the
# code is optimised, PIE, full RELRO with immediate binding, and a stack
# that is not executable. The Windows PE flags live in VelnorWindows.cmake.
#
# Sanitizer and fuzzer builds (-fsanitize in CMAKE_CXX_FLAGS) keep
# everything but _FORTIFY_SOURCE, whose checked copies of libc calls would
# hide the accesses the sanitizers are there to see.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "velnor_has${flag}" _velnor_flag_var)
  check_cxx_compiler_flag(${flag} ${_velnor_flag_var})
  if(${_velnor_flag_var})
    add_compile_options(${flag})
  endif()
endforeach()

# _FORTIFY_SOURCE needs optimisation; a debug build (-O0) would only warn.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
