; The Windows installer: velnor-bridge.exe and velnor-list-readers.exe into
; Program Files, a Start-menu entry, optionally a start at login in the tray,
; and an uninstaller that removes all of it. Build: makensis
; -DEXE=<path to velnor-bridge.exe> -DLIST_READERS=<velnor-list-readers.exe>
; -DOUT=<installer path> [-DUNINSTALLER_SIGN=<command signing %1>] velnor.nsi
Unicode true
Target amd64-unicode
!include "x64.nsh"

!ifndef EXE
  !error "pass -DEXE=<path to velnor-bridge.exe>"
!endif
!ifndef LIST_READERS
  !error "pass -DLIST_READERS=<path to velnor-list-readers.exe>"
!endif
!ifndef STOP_BRIDGES
  !define STOP_BRIDGES "stop-bridges.cmd"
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
  File "/oname=stop-bridges.cmd" "${STOP_BRIDGES}"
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

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ; A running bridge would keep its program file: each, in every session,
  ; is asked to quit through the machine's key (and sends its last report),
  ; and ended only if it does not.
  nsExec::Exec '"$SYSDIR\cmd.exe" /c "$INSTDIR\stop-bridges.cmd"'
  DeleteRegKey HKLM "${VELNOR_KEY}"
  DeleteRegValue HKLM "${RUN_KEY}" "Velnor"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Velnor\Velnor.lnk"
  RMDir "$SMPROGRAMS\Velnor"
  Delete "$INSTDIR\velnor-bridge.exe"
  Delete "$INSTDIR\velnor-list-readers.exe"
  Delete "$INSTDIR\stop-bridges.cmd"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
