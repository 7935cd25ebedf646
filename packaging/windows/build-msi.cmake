# Builds the MSI with wixl and adds with msibuild what wixl cannot express:
# the AUTOSTART condition of the start at login, AUTOSTART among the
# properties a managed (elevated) install passes on, the refusal of a
# folder given on the command line, and the action that asks running
# bridges to quit before their files go.
# Signed when sign.cmake's variables are given.
# cmake -DWIXL=... -DMSIBUILD=... -DWXS=... -DOUT=... -DVERSION=...
#       -DBRIDGE=... [-DLIST_READERS=...] [sign.cmake's] -P build-msi.cmake
# wixl takes sources by relative name only: the programs and the source
# are staged in a directory of their own, under the names they ship with.
set(stage "${OUT}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
file(COPY_FILE "${BRIDGE}" "${stage}/velnor-bridge.exe")
file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/stop-bridges.cmd" "${stage}/stop-bridges.cmd")
set(defines -D "Version=${VERSION}" -D "BridgeExe=velnor-bridge.exe")
file(READ "${WXS}" source)
if(LIST_READERS)
  file(COPY_FILE "${LIST_READERS}" "${stage}/velnor-list-readers.exe")
  list(APPEND defines -D "ListReadersExe=velnor-list-readers.exe")
else()
  # (wixl's <?ifdef?> still expands the variables it skips.)
  foreach(part file ref)
    string(REGEX REPLACE "<!--list-readers ${part}-->.*<!--/list-readers ${part}-->" "" source
                         "${source}")
  endforeach()
endif()
file(WRITE "${stage}/velnor.wxs" "${source}")
file(REMOVE "${OUT}")
execute_process(COMMAND "${WIXL}" -a x64 ${defines} -o "${OUT}" velnor.wxs
                WORKING_DIRECTORY "${stage}" COMMAND_ERROR_IS_FATAL ANY)
function(msi_query query)
  execute_process(COMMAND "${MSIBUILD}" "${OUT}" -q "${query}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()
# (Wine's installer leaves a component whose condition is false at the
# uninstall; "OR REMOVE" has it removed there too.)
msi_query("UPDATE `Component` SET `Condition` = 'AUTOSTART = \"1\" OR REMOVE ~= \"ALL\"' WHERE `Component` = 'StartAtLogin'")
msi_query("UPDATE `Property` SET `Value` = 'AUTOSTART;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE `Property` = 'SecureCustomProperties'")
msi_query("INSERT INTO `LaunchCondition` (`Condition`, `Description`) VALUES ('NOT INSTALLDIR AND NOT VelnorDir', 'Velnor installs only into Program Files; its folder cannot be chosen.')")
# stop-bridges.cmd, deferred, as LocalSystem (which may write the machine's
# key it asks every bridge through, and end any session's bridge), its
# failure ignored: type 34 (a program in a folder) + 64 (ignore the exit) +
# 1024 (deferred) + 2048 (no impersonation). Right after InstallInitialize
# (1500), before RemoveRegistryValues (2600) takes the key the bridges watch
# and RemoveFiles (3500) their program: at an uninstall and at the old
# version's removal in an upgrade.
msi_query("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('StopBridges', 3170, 'VelnorDir', '\"[System64Folder]cmd.exe\" /c \"[VelnorDir]stop-bridges.cmd\"')")
msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('StopBridges', 'REMOVE ~= \"ALL\"', 1550)")
if(PKCS12)
  include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)
  velnor_sign("${OUT}")
endif()
