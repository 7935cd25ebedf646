; The Windows installer: velnor-bridge.exe and velnor-list-readers.exe into
; Program Files, a Start-menu entry, optionally a start at login in the tray,
; and an uninstaller that removes all of it. Build: makensis
; -DEXE=<path to velnor-bridge.exe> -DLIST_READERS=<velnor-list-readers.exe>
; -DOUT=<installer path> velnor.nsi
Unicode true
Target amd64-unicode
!include "x64.nsh"

!ifndef EXE
  !error "pass -DEXE=<path to velnor-bridge.exe>"
!endif
!ifndef LIST_READERS
  !error "pass -DLIST_READERS=<path to velnor-list-readers.exe>"
!endif
!ifndef OUT
  !define OUT "velnor-setup.exe"
!endif

Name "Velnor"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Velnor"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velnor"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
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
  ; A running bridge would keep its program file.
  nsExec::Exec 'taskkill /IM velnor-bridge.exe /F'
  DeleteRegValue HKLM "${RUN_KEY}" "Velnor"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Velnor\Velnor.lnk"
  RMDir "$SMPROGRAMS\Velnor"
  Delete "$INSTDIR\velnor-bridge.exe"
  Delete "$INSTDIR\velnor-list-readers.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
