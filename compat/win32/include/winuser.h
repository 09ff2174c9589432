// Windows user interface calls the desktop program makes: message boxes and window messages.
#pragma once

#include "windef.h"

OSTRIK_WIN32_BEGIN_DECLS

typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;

#define WM_QUERYENDSESSION 0x0011
#define WM_ENDSESSION 0x0016

#define MB_OK 0x00000000L
#define MB_ICONERROR 0x00000010L
#define IDOK 1

#define SW_HIDE 0
#define SW_SHOWNORMAL 1

// The stand-in records each box (caption and text) in the prefix's ui log and answers IDOK.
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
// Delivers a message to a window that a Linux shell registered, through its subclass chain.
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

OSTRIK_WIN32_END_DECLS
