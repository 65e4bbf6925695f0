; The installer of orvanta for Windows: per user, without administrator
; rights, into the user's own program folder. The houses live beside the
; program (its default data folder), so uninstalling removes the program's
; files only and leaves every house in place.
;
; makensis -DEXE=<orvanta.exe> -DICON=<orvanta.ico> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe> orvanta.nsi

; A 64-bit installer for the 64-bit program (and the only kind wine64 runs).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\orvanta"

Name "orvanta"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\orvanta"
InstallDirRegKey HKCU "Software\orvanta" "InstallDir"
BrandingText "orvanta ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\orvanta.exe"
!define MUI_FINISHPAGE_RUN_TEXT "orvanta jetzt starten"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "orvanta wird entfernt. Die Häuser im Programmordner (Stammdaten, Archiv, Protokoll) bleiben erhalten."

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

Section "orvanta" SectionProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=orvanta.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\orvanta" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "orvanta"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "orvanta"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvanta.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Eintrag im Startmenü" SectionMenu
  CreateShortcut "$SMPROGRAMS\orvanta.lnk" "$INSTDIR\orvanta.exe"
SectionEnd

; The same value the program's own switch on the house list writes, so the
; program shows it as on and can switch it off again.
Section "Mit Windows starten" SectionLogOn
  WriteRegStr HKCU "${RUN_KEY}" "orvanta" '"$INSTDIR\orvanta.exe" -no-browser'
SectionEnd

Section "Uninstall"
  ; A running program holds its file: ask the user to end it first rather
  ; than leave half an installation behind.
  ClearErrors
  Delete "$INSTDIR\orvanta.exe"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONEXCLAMATION "orvanta läuft noch. Bitte über das Symbol im Infobereich mit »Beenden« schließen und die Deinstallation dann wiederholen." /SD IDOK
    Abort
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\orvanta.lnk"
  ; The log-on start goes only when it starts this installation (letter case
  ; ignored, any options after the program's path).
  ReadRegStr $0 HKCU "${RUN_KEY}" "orvanta"
  StrLen $1 '"$INSTDIR\orvanta.exe"'
  StrCpy $2 $0 $1
  ${If} $2 == '"$INSTDIR\orvanta.exe"'
    DeleteRegValue HKCU "${RUN_KEY}" "orvanta"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\orvanta"
  ; Only when empty: a folder with houses in it stays.
  RMDir "$INSTDIR"
SectionEnd
