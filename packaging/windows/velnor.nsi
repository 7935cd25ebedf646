; The Windows installer: velnor-bridge.exe and velnor-list-readers.exe into
; Program Files, a Start-menu entry, optionally a start at login in the tray,
; and an uninstaller that removes all of it. Build: makensis
; -DEXE=<path to velnor-bridge.exe> -DLIST_READERS=<velnor-list-readers.exe>
; -DOUT=<installer path> [-DUNINSTALLER_SIGN=<command signing %1>] velnor.nsi
Unicode true
Target amd64-unicode
!include "x64.nsh"
!include "StrFunc.nsh"
${UnStrStr}

!ifndef EXE
  !error "pass -DEXE=<path to velnor-bridge.exe>"
!endif
!ifndef LIST_READERS
  !error "pass -DLIST_READERS=<path to velnor-list-readers.exe>"
!endif
!ifndef OUT
  !define OUT "velnor-setup.exe"
!endif

!ifdef UNINSTALLER_SIGN
  !uninstfinalize '${UNINSTALLER_SIGN}'
!endif

Name "Velnor"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Velnor"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velnor"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define VELNOR_KEY "Software\Velnor"

; No directory page: a folder outside Program Files may be writable by
; every user, who could then replace what the Run key starts.
Page components
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  ; A folder given with /D= is refused unless it is the one above.
  StrCmp "$INSTDIR" "$PROGRAMFILES64\Velnor" +3
    MessageBox MB_ICONSTOP "Velnor installs only into $PROGRAMFILES64\Velnor." /SD IDOK
    Abort
FunctionEnd

Section "Velnor (required)" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=velnor-bridge.exe" "${EXE}"
  ; The first thing to run when the bridge sees no reader.
  File "/oname=velnor-list-readers.exe" "${LIST_READERS}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Velnor"
  CreateShortcut "$SMPROGRAMS\Velnor\Velnor.lnk" "$INSTDIR\velnor-bridge.exe"
  ; The machine's key, which only administrators may write: running
  ; bridges watch it for the uninstaller's request to quit.
  WriteRegStr HKLM "${VELNOR_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velnor"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Start at login in the tray" SecLogin
  WriteRegStr HKLM "${RUN_KEY}" "Velnor" '"$INSTDIR\velnor-bridge.exe" --tray'
SectionEnd

; A program of the system's own folder, run hidden; its exit code is not used.
!macro RunSystemTool COMMAND_LINE
  nsExec::Exec '${COMMAND_LINE}'
  Pop $0
!macroend

Function un.onInit
  SetRegView 64
  ; $INSTDIR is the folder this uninstaller was started from. A copy of it
  ; elsewhere, perhaps beside files someone planted there, must neither
  ; remove the install it does not belong to nor run anything with the
  ; rights it asks for.
  StrCmp "$INSTDIR" "$PROGRAMFILES64\Velnor" installed_folder
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCmp $0 "" not_installed_folder
  StrCmp "$INSTDIR" $0 installed_folder
  not_installed_folder:
    MessageBox MB_ICONSTOP "This uninstaller removes Velnor only from its own folder, $PROGRAMFILES64\Velnor." /SD IDOK
    Abort
  installed_folder:
FunctionEnd

Section "Uninstall"
  ; A running bridge would keep its program file: each, in every session,
  ; is asked to quit through the machine's key (and sends its last report),
  ; and ended only if it does not. Only the system's own programs run, by
  ; their full paths, and nothing from $INSTDIR.
  ; Removed first: a value left by an uninstall cut short is what running
  ; bridges ignore, and writing it over with the same data changes nothing.
  !insertmacro RunSystemTool '"$SYSDIR\reg.exe" delete "HKLM\${VELNOR_KEY}" /v StopBridges /f /reg:64'
  !insertmacro RunSystemTool '"$SYSDIR\reg.exe" add "HKLM\${VELNOR_KEY}" /v StopBridges /t REG_DWORD /d 1 /f /reg:64'
  ; taskkill's polite form asks those with a window once more; one still
  ; running after about ten seconds is ended then. Whether one runs is asked
  ; of tasklist: the polite form also fails for a bridge with no window.
  StrCpy $1 0
  ask_bridges:
    nsExec::ExecToStack '"$SYSDIR\tasklist.exe" /FI "IMAGENAME eq velnor-bridge.exe"'
    Pop $0
    Pop $2
    ${UnStrStr} $3 $2 "velnor-bridge.exe"
    StrCmp $3 "" bridges_ended
    !insertmacro RunSystemTool '"$SYSDIR\taskkill.exe" /IM velnor-bridge.exe'
    IntOp $1 $1 + 1
    IntCmp $1 10 end_bridges
    Sleep 1000
    Goto ask_bridges
  end_bridges:
    !insertmacro RunSystemTool '"$SYSDIR\taskkill.exe" /F /IM velnor-bridge.exe'
  bridges_ended:
  DeleteRegKey HKLM "${VELNOR_KEY}"
  DeleteRegValue HKLM "${RUN_KEY}" "Velnor"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Velnor\Velnor.lnk"
  RMDir "$SMPROGRAMS\Velnor"
  Delete "$INSTDIR\velnor-bridge.exe"
  Delete "$INSTDIR\velnor-list-readers.exe"
  ; Installed by earlier versions, which ran it from here.
  Delete "$INSTDIR\stop-bridges.cmd"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
