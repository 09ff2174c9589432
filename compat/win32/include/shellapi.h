// Shell calls: the command-line splitter and ShellExecuteW.
#pragma once

#include "windef.h"
#include "winuser.h"
#include "winreg.h"

OSTRIK_WIN32_BEGIN_DECLS

// The arguments of a command line, split as programs' startup code splits them; the array and
// its texts are one block for LocalFree.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

// The stand-in opens nothing: it records "open <file>" in the prefix's ui log and answers a
// value above 32 (success).
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  } DUMMYUNIONNAME;
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

// Starts lpFile with lpParameters in lpDirectory as CreateProcessW does, with the caller's own
// rights (the stand-in raises none). The verbs "open" and "runas" start programs; "runas" first
// asks the prefix's elevation prompt: <prefix>/uac/answer holds the user's answer ("no": the
// call fails with ERROR_CANCELLED and nothing runs; "no-handle": it succeeds without a process
// handle and nothing runs; anything else, or no file: yes), and every prompt appends
// "file<TAB>parameters<TAB>folder" to <prefix>/uac/prompts.log.
BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);

// The notification area. The stand-in keeps the icons of this process (see
// compat/win32/shell_windows.h); a test stands for the user by posting an icon's callback
// message to its window, as the notification area does.
#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004

typedef struct _NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  } DUMMYUNIONNAME;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);

OSTRIK_WIN32_END_DECLS
