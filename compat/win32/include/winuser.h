// Windows user interface calls the desktop program makes: message boxes, window classes and
// windows, the message loop, menus, icons and monitors.
#pragma once

#include "windef.h"

OSTRIK_WIN32_BEGIN_DECLS

typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef WORD ATOM;
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HBRUSH;
typedef HANDLE HMENU;
typedef HANDLE HMONITOR;

typedef HANDLE DPI_AWARENESS_CONTEXT;
// A pseudo-handle: the small negative integer is the value itself and is never a pointer to
// dereference.
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 ((DPI_AWARENESS_CONTEXT)(LONG_PTR)-4)

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

// As in Win32, right and bottom lie just outside the rectangle, so width is right - left; left 10
// and right 110 give 100 pixels.
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

// Callers set cbSize to sizeof(WNDCLASSEXW) before calling RegisterClassExW, as Win32 requires.
typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

// The fields run in the reverse order of CreateWindowExW's parameters (cy, cx, y, x rather than X,
// Y, nWidth, nHeight), and lpCreateParams carries that call's lpParam into WM_NCCREATE and
// WM_CREATE.
typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// WM_GETMINMAXINFO passes a pointer to this in lParam; a window procedure narrows the track sizes
// to bound resizing.
typedef struct tagMINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
} MINMAXINFO, *PMINMAXINFO, *LPMINMAXINFO;

// cbSize must hold sizeof(MONITORINFO) before GetMonitorInfoW is called; rcWork is the part of
// rcMonitor not covered by taskbars, and both are in virtual-screen coordinates.
typedef struct tagMONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
#define WM_SHOWWINDOW 0x0018
#define WM_GETMINMAXINFO 0x0024
#define WM_CONTEXTMENU 0x007B
#define WM_NCCREATE 0x0081
#define WM_NCLBUTTONDOWN 0x00A1
#define WM_COMMAND 0x0111
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
// These are private message ranges: from WM_USER up to WM_APP the messages belong to a window
// class, and from WM_APP upward they belong to the application.
#define WM_USER 0x0400
#define WM_APP 0x8000

#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define HTCAPTION 2

#define WS_POPUP 0x80000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_APPWINDOW 0x00040000L
// Passed as X (or nWidth) so that CreateWindowExW picks the position (or size) itself.
#define CW_USEDEFAULT ((int)0x80000000)
// Used as the parent, it makes a message-only window, which is never shown and only receives
// messages.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define HWND_TOPMOST ((HWND)(LONG_PTR)-1)

#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
// A pointer-sized slot left free for the program's own use through GetWindowLongPtrW and
// SetWindowLongPtrW.
#define GWLP_USERDATA (-21)

#define MB_OK 0x00000000L
#define MB_ICONERROR 0x00000010L
#define IDOK 1

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_MAXIMIZE 3
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010

#define MONITOR_DEFAULTTONULL 0x00000000
#define MONITOR_DEFAULTTOPRIMARY 0x00000001
#define MONITOR_DEFAULTTONEAREST 0x00000002

#define MF_STRING 0x00000000L
#define TPM_RIGHTBUTTON 0x0002L
#define TPM_BOTTOMALIGN 0x0020L
#define TPM_NONOTIFY 0x0080L
#define TPM_RETURNCMD 0x0100L

// The DPI at which one logical pixel is one physical pixel; scale by dpi / 96, so at 144 DPI a
// 100-pixel width becomes 150.
#define USER_DEFAULT_SCREEN_DPI 96

// The stand-in records each box (caption and text) in the prefix's ui log and answers IDOK.
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
// Delivers a message through the window's subclass chain to its procedure; a window of another
// thread that runs a message loop gets it on that thread, and the caller waits for the answer.
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT to the calling thread's queue with nExitCode as its wParam, which ends a
// GetMessageW loop.
void WINAPI PostQuitMessage(int nExitCode);
// Win32 answers 0 once it retrieves WM_QUIT, nonzero for other messages and -1 on error, so
// message loops test for a result greater than 0.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL WINAPI TranslateMessage(const MSG* lpMsg);
LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass);
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam);
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI IsWindow(HWND hWnd);
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
BOOL WINAPI IsWindowVisible(HWND hWnd);
BOOL WINAPI IsIconic(HWND hWnd);
BOOL WINAPI IsZoomed(HWND hWnd);
BOOL WINAPI SetForegroundWindow(HWND hWnd);
HWND WINAPI GetForegroundWindow(void);
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
// With SWP_NOSIZE, SWP_NOMOVE or SWP_NOZORDER the matching arguments are ignored; HWND_TOPMOST as
// hWndInsertAfter keeps the window above all non-topmost windows.
BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL WINAPI ReleaseCapture(void);
BOOL WINAPI GetCursorPos(LPPOINT lpPoint);

HMONITOR WINAPI MonitorFromWindow(HWND hwnd, DWORD dwFlags);
HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD dwFlags);
BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi);
UINT WINAPI GetDpiForWindow(HWND hwnd);
UINT WINAPI GetDpiForSystem(void);
// The stand-in's windows are always in physical pixels of the one monitor: accepted, no effect.
BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value);

HMENU WINAPI CreatePopupMenu(void);
BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
BOOL WINAPI DestroyMenu(HMENU hMenu);
// The stand-in's user picks the item a test armed (see compat/win32/shell_windows.h), or
// dismisses the menu.
BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd, const RECT* prcRect);

// An icon from a 32-bit colour image (BGRA rows, top row first) and its mask.
HICON WINAPI CreateIcon(HINSTANCE hInstance, int nWidth, int nHeight, BYTE cPlanes, BYTE cBitsPixel,
                        const BYTE* lpbANDbits, const BYTE* lpbXORbits);
BOOL WINAPI DestroyIcon(HICON hIcon);

OSTRIK_WIN32_END_DECLS
