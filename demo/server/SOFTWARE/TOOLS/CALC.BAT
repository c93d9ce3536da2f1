@ECHO OFF
REM CALC.BAT - adds two numbers: CALC 2 3
IF "%2"=="" GOTO USAGE
SET /A RESULT=%1+%2
ECHO %1 + %2 = %RESULT%
GOTO END
:USAGE
ECHO Usage: CALC a b
:END
