@echo off
rem Serves the sample site (the models folder beside this file) on http://localhost:8080/
rem with its pages sent as UTF-8, which they are, and programs run only in its cgi folder.
rem Ctrl+C stops the server.
setlocal
cd /d "%~dp0"
set TORVID_HTML_CHARSET=utf-8
set TORVID_CGI_FOLDERS=/cgi
torvid.exe models 8080
endlocal
