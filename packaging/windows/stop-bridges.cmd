@echo off
rem Run by the uninstallers before the program's files go (as an
rem administrator, or as SYSTEM under Group Policy or Intune). Every running
rem bridge, in every session and with or without a window, watches the
rem machine's key HKLM\Software\Velnor, which only administrators may write:
rem the value StopBridges there asks each to quit as on Ctrl+C, so that it
rem sends its last report. taskkill's polite form asks once more those with
rem a window here. One still running after about ten seconds is ended then.
rem Whether one runs is asked of tasklist: taskkill's polite form also fails
rem for a bridge that has no window to ask. The value goes again at the end.
setlocal
set key=HKLM\Software\Velnor
rem Removed first: a value left by an uninstall cut short is what running
rem bridges ignore, and writing it over with the same data changes nothing.
reg delete %key% /v StopBridges /f /reg:64 >nul 2>&1
reg add %key% /v StopBridges /t REG_DWORD /d 1 /f /reg:64 >nul 2>&1
set /a tries=0
:ask
tasklist /FI "IMAGENAME eq velnor-bridge.exe" 2>nul | find "velnor-bridge.exe" >nul || goto done
taskkill /IM velnor-bridge.exe >nul 2>&1
set /a tries+=1
if %tries% geq 10 goto force
ping -n 2 127.0.0.1 >nul
goto ask
:force
taskkill /F /IM velnor-bridge.exe >nul 2>&1
:done
reg delete %key% /v StopBridges /f /reg:64 >nul 2>&1
exit /b 0
