@echo off
rem Run by the uninstallers before the program's files go: every running
rem bridge is asked to quit, as Windows asks a program to close, so that it
rem sends its last report; one still running after about ten seconds (one
rem with no window to ask, or another session's) is ended then. Whether one
rem runs is asked of tasklist: taskkill's polite form also fails for a
rem bridge that has no window to ask.
setlocal
set /a tries=0
:ask
tasklist /FI "IMAGENAME eq velnor-bridge.exe" 2>nul | find "velnor-bridge.exe" >nul || exit /b 0
taskkill /IM velnor-bridge.exe >nul 2>&1
set /a tries+=1
if %tries% geq 10 goto force
ping -n 2 127.0.0.1 >nul
goto ask
:force
taskkill /F /IM velnor-bridge.exe >nul 2>&1
exit /b 0
