@echo off
rem Run by the MSI's uninstall before the program's files go (as SYSTEM,
rem also under Group Policy or Intune). Every running bridge, in every
rem session and with or without a window, watches the machine's key
rem HKLM\Software\Velnor, which only administrators may write: the value
rem StopBridges there asks each to quit as on Ctrl+C, so that it sends its
rem last report. taskkill's polite form asks once more those with
rem a window here. One still running after about ten seconds is ended then.
rem Whether one runs is asked of tasklist: taskkill's polite form also fails
rem for a bridge that has no window to ask. The value goes again at the end.
setlocal
rem The system's own programs by their full paths: a name alone is looked
rem up in the current folder and PATH, where a folder a user can write may
rem come first.
set key=HKLM\Software\Velnor
rem Removed first: a value left by an uninstall cut short is what running
rem bridges ignore, and writing it over with the same data changes nothing.
"%SystemRoot%\System32\reg.exe" delete %key% /v StopBridges /f /reg:64 >nul 2>&1
"%SystemRoot%\System32\reg.exe" add %key% /v StopBridges /t REG_DWORD /d 1 /f /reg:64 >nul 2>&1
set /a tries=0
:ask
"%SystemRoot%\System32\tasklist.exe" /FI "IMAGENAME eq velnor-bridge.exe" 2>nul | "%SystemRoot%\System32\find.exe" "velnor-bridge.exe" >nul || goto done
"%SystemRoot%\System32\taskkill.exe" /IM velnor-bridge.exe >nul 2>&1
set /a tries+=1
if %tries% geq 10 goto force
"%SystemRoot%\System32\ping.exe" -n 2 127.0.0.1 >nul
goto ask
:force
"%SystemRoot%\System32\taskkill.exe" /F /IM velnor-bridge.exe >nul 2>&1
:done
"%SystemRoot%\System32\reg.exe" delete %key% /v StopBridges /f /reg:64 >nul 2>&1
exit /b 0
