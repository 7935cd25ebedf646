# Checks the build interface and provides velnor_add_build_config(), which
# makes a small library holding the compiled-in service origin and trust
# anchors. The product links the one made from the cache variables; the
# end-to-end tests link one made for the local test service.

function(velnor_check_server server)
  if(NOT server MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$"
     AND NOT server MATCHES "^https://\\[[0-9A-Fa-f:.]+\\](:[0-9]+)?$")
    message(FATAL_ERROR
      "VELNOR_SERVER must be an https:// origin with no path and no trailing '/', "
      "such as https://velnor.example.org or https://localhost:8443 (got '${server}')")
  endif()
endfunction()

velnor_check_server("${VELNOR_SERVER}")
if(VELNOR_CA_BUNDLE AND NOT EXISTS "${VELNOR_CA_BUNDLE}")
  message(FATAL_ERROR "VELNOR_CA_BUNDLE: no such file: ${VELNOR_CA_BUNDLE}")
endif()

set(_velnor_config_template "${PROJECT_SOURCE_DIR}/src/service/build_config.cpp.in")

# velnor_add_build_config(<target> <server> <ca-file-or-empty> <panel-program-name>)
function(velnor_add_build_config target server ca_file panel_program)
  velnor_check_server("${server}")
  set(VELNOR_CONFIG_SERVER "${server}")
  set(VELNOR_CONFIG_PANEL_PROGRAM "${panel_program}")
  set(VELNOR_CONFIG_CA_PEM "")
  if(ca_file)
    file(READ "${ca_file}" VELNOR_CONFIG_CA_PEM)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_file}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  configure_file("${_velnor_config_template}" "${out}" @ONLY)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC velnor_service)
endfunction()
