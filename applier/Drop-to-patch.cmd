@echo off
rem SPDX-License-Identifier: MIT
rem Drop the file to patch and its ZRK patch onto this file, in either order,
rem or double-click it to be asked for both. It copies the file to
rem "NAME (patched).EXT" in the file's folder and applies the patch to that
rem copy with the Fitpatch.exe that lies beside this file. The file itself is
rem only ever read.
rem
rem Names are kept with delayed expansion off and are only ever expanded
rem between double quotes, where no character a Windows name can hold (and
rem none can hold a quote) means anything to cmd: ampersands, carets, percent
rem and exclamation marks and parentheses stay plain letters. Values that may
rem hold quotes (the command line, the first line of a file, a typed answer)
rem have them replaced first. (No comment here holds a percent sign: cmd
rem expands those in comments too.)
setlocal EnableExtensions DisableDelayedExpansion
set "Fitpatch=%~dp0Fitpatch.exe"
set "Status=1"
set "OwnWindow="
call :ReadCommandLine
rem Started from a console, the names are the arguments. Otherwise those
rem are not even expanded: cmd may have cut them anywhere.
if defined OwnWindow goto Start
set "Word1=%~1"
set "Word2=%~2"
set "Word3=%~3"

:Start
echo Drop-to-patch: applies a ZRK patch to a copy of a file with Fitpatch.
echo.
if not exist "%Fitpatch%" (
  echo Fitpatch.exe is not in the folder of this file:
  echo   "%~dp0"
  echo Keep Drop-to-patch.cmd beside Fitpatch.exe, as they come in the zip.
  goto End
)
if defined Word3 (
  echo Three or more files were given. Drop two: the file to patch and the patch.
  goto End
)
if not defined Word1 call :Ask Word1 "the file to patch"
if not defined Word1 goto NothingGiven
if not defined Word2 call :Ask Word2 "the patch (a .zrk file)"
if not defined Word2 goto NothingGiven

rem The subroutines take a name in the variable Name, never as an argument
rem of call, which would expand its percent signs once more and double its
rem carets; they answer in variables too (Problem, IsPatch).
set "Problem="
set "Name=%Word1%"
call :Check
if defined Problem goto End
set "Patch1=%IsPatch%"
set "Name=%Word2%"
call :Check
if defined Problem goto End
set "Patch2=%IsPatch%"
if defined Patch1 if defined Patch2 (
  echo Both files are patches: they begin with ZRK10, the mark of a ZRK patch.
  echo Give one patch and the file to patch.
  goto End
)
if defined Patch1 (
  set "Patch=%Word1%"
  set "Target=%Word2%"
) else if defined Patch2 (
  set "Patch=%Word2%"
  set "Target=%Word1%"
) else (
  echo Neither file is a ZRK patch: a patch begins with the letters ZRK10.
  echo   "%Word1%"
  echo   "%Word2%"
  goto End
)

rem The copy: NAME (patched).EXT beside the file, its extension kept; a name
rem without one, or one that is all extension (".hidden"), gets the words
rem at its end.
for %%F in ("%Target%") do (
  if "%%~nF"=="" (set "Copy=%%~fF (patched)") else set "Copy=%%~dpnF (patched)%%~xF"
  set "Target=%%~fF"
)
for %%F in ("%Patch%") do set "Patch=%%~fF"
echo File to patch: "%Target%"
echo Patch:         "%Patch%"
echo Patched copy:  "%Copy%"
echo.
if /i "%Copy%"=="%Patch%" (
  echo The patched copy would take the patch's own name. Rename the patch and try again.
  goto End
)
if exist "%Copy%\*" (
  echo A folder of the copy's name is in the way. Move or rename it and try again.
  goto End
)
if exist "%Copy%" call :Replace
if defined Problem goto End

echo Copying the file...
copy /b "%Target%" "%Copy%" >nul
if errorlevel 1 (
  echo The file could not be copied, so nothing was patched.
  call :RemoveCopy
  goto End
)
echo Applying the patch to the copy with Fitpatch:
"%Fitpatch%" "%Copy%" "%Patch%"
set "Status=%errorlevel%"
echo.
echo.
if "%Status%"=="0" (
  echo Done: Fitpatch applied the patch ^(status 0^). The patched file is
  echo   "%Copy%"
  echo and "%Target%" is unchanged.
  goto End
)
if "%Status%"=="1" (
  echo Fitpatch failed ^(status 1^): the patch was not applied. Its message, if it
  echo gave one, is above; with none, it could not open the copy or the patch.
) else (
  echo Fitpatch was stopped before it finished ^(status %Status%^).
)
call :RemoveCopy
echo "%Target%" is unchanged.
goto End

:NothingGiven
echo No file was given, so nothing was done.

:End
rem In a window of its own the window stays until a key is pressed, and
rem exit ends cmd there: were this file left any other way, cmd would go on
rem to run, as a command, whatever followed an "&" in a dropped name.
echo.
if not defined OwnWindow exit /b %Status%
pause
exit %Status%

rem ---------------------------------------------------------------------------

rem Explorer starts a batch file that files are dropped on as
rem   C:\Windows\system32\cmd.exe /c ""C:\tools\Drop-to-patch.cmd" C:\d\a&b.iso "C:\d\x y.zrk""
rem quoting only the names that hold blanks. cmd itself then cuts the first
rem argument at the "&" (and takes "^" for its escape), while its variable
rem cmdcmdline keeps the line as it was: when that line started this file,
rem the names are read from it, with each quote turned into "*", which no
rem name holds. A line without " /c " is a console's own, where the names
rem typed after this file's name arrive as its arguments, as typed, and the
rem window stays open anyway.
:ReadCommandLine
set "Rest=%cmdcmdline:"=*%"
rem Wine's cmd has no cmdcmdline: there the line above leaves a quote of
rem its own in Rest, which the line below takes out (on Windows Rest holds
rem none by now).
set "Rest=%Rest:"=%"
set "Before=%Rest%"
set "Rest=%Rest:* /c =%"
if "%Rest%"=="%Before%" goto :eof
if "%Rest:~0,2%"=="**" set "Rest=%Rest:~1%"
set "Quoted="
set "Word="
set "Count=0"
:NextCharacter
if not defined Rest goto EndOfWord
set "Character=%Rest:~0,1%"
set "Rest=%Rest:~1%"
if "%Character%"=="*" (
  if defined Quoted (set "Quoted=") else set "Quoted=yes"
  goto NextCharacter
)
if "%Character%"==" " if not defined Quoted goto EndOfWord
set "Word=%Word%%Character%"
goto NextCharacter
:EndOfWord
if defined Word set /a Count+=1
if defined Word set "Line%Count%=%Word%"
set "Word="
if defined Rest goto NextCharacter
rem The first word names the program that cmd ran: this file, or another
rem batch file that called it (whose words are not for this one).
if "%Count%"=="0" goto :eof
for %%F in ("%Line1%") do if /i not "%%~nF"=="%~n0" goto :eof
set "OwnWindow=yes"
set "Word1=%Line2%"
set "Word2=%Line3%"
set "Word3=%Line4%"
goto :eof

rem Asks for a file by name (the variable to set, what it is for). A file
rem dragged into the window arrives as its name, quoted when it holds blanks.
:Ask
set "Answer="
set /p "Answer=Drag %~2 into this window, or type its name, and press Enter: "
if not defined Answer goto :eof
set "Answer=%Answer:"=%"
:TrimAnswer
if not defined Answer goto :eof
if "%Answer:~-1%"==" " set "Answer=%Answer:~0,-1%" & goto TrimAnswer
if "%Answer:~0,1%"==" " set "Answer=%Answer:~1%" & goto TrimAnswer
set "%~1=%Answer%"
goto :eof

rem Sets Problem, saying why, unless Name names a file; then sets IsPatch
rem when the file begins with the patch's signature, ZRK10. Its first line is
rem read with set /p, cmd's own, so that nothing beyond a bare Windows is
rem needed; quotes in it become "#" before it is looked at.
:Check
set "IsPatch="
if not exist "%Name%" (
  echo There is no file "%Name%".
  set "Problem=yes"
  goto :eof
)
if exist "%Name%\*" (
  echo "%Name%" is a folder, not a file.
  set "Problem=yes"
  goto :eof
)
set "Head="
set /p "Head=" < "%Name%" 2>nul
if not defined Head goto :eof
set "Head=%Head:"=#%"
if "%Head:~0,5%"=="ZRK10" set "IsPatch=yes"
goto :eof

rem An existing copy is replaced only when the user says so, and then it is
rem deleted first: a new file is made, so that a copy that is a link to
rem another file (the original, say) never has that file written through it.
:Replace
echo "%Copy%" already exists.
set "Answer="
set /p "Answer=Replace it? Type Y and press Enter to replace it, or just Enter to keep it: "
if defined Answer set "Answer=%Answer:"=%"
if /i not "%Answer%"=="Y" if /i not "%Answer%"=="yes" (
  echo The existing copy was kept, and nothing was patched.
  set "Problem=yes"
  goto :eof
)
del "%Copy%" 2>nul
if exist "%Copy%" (
  echo It cannot be replaced ^(it is read-only, or in use^). Nothing was patched.
  set "Problem=yes"
)
goto :eof

rem A failed run leaves no copy, so that nothing looks like a patched file.
:RemoveCopy
if not exist "%Copy%" goto :eof
del "%Copy%" 2>nul
if exist "%Copy%" (
  echo The copy "%Copy%" could not be deleted: it is NOT a patched file, delete it.
) else (
  echo The copy was deleted.
)
goto :eof
