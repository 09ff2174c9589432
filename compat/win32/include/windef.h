// Basic Windows data types for the Linux build of the Windows components. Sizes follow the
// Windows LLP64 model: LONG and DWORD are 32 bits; pointers and handles are 64 bits. WCHAR is
// wchar_t (32 bits here): code never assumes two bytes per unit, and wire formats are built from
// char16_t explicitly.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINAPIV
#define NTAPI
#define VOID void
#define CONST const

#ifndef TRUE
// Guarded so that a value another header already defined is kept. BOOL is an int, so any nonzero
// value tests as true, but only 1 compares equal to TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260

// BOOL is four bytes, unlike C++ bool, so a PBOOL must point at a real BOOL and never at a bool.
typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef unsigned char BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
// BOOLEAN is one byte, so it cannot stand in for a four-byte BOOL.
typedef BYTE BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef char CHAR;
typedef CHAR CCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef int INT;
typedef unsigned int UINT;
// Fixed-width types rather than long, because long is 64 bits on Linux, and a typedef of long
// would break the 32-bit LONG and DWORD that the checks at the end demand.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef uint64_t DWORD64;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;

// L"..." literals have type wchar_t, so they convert directly. A buffer's byte size is its count
// times sizeof(WCHAR), which is four per unit here.
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* LPWCH;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWCH;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* PCHAR;
typedef CHAR* LPCH;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCCH;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;

typedef LONG HRESULT;
typedef LONG NTSTATUS;
typedef LONG LSTATUS;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HWND;

#ifdef UNICODE
// Without UNICODE, TCHAR is char and TEXT leaves a literal narrow. With UNICODE, TEXT("a") pastes
// into L"a".
typedef WCHAR TCHAR;
#define TEXT(s) L##s
#else
typedef char TCHAR;
#define TEXT(s) s
#endif
#define _T(s) TEXT(s)

// Each argument is masked to its low byte, with a low and b high: MAKEWORD(0x1234, 0x56) gives
// 0x5634.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a) & 0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b) & 0xff))) << 8))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
// The value is shifted as a DWORD_PTR before the cut to WORD, so HIWORD(0x100020003) gives 0x10002
// cut to 0x0002, not the top bits.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))

// The anonymous struct and u name the same two halves of QuadPart. LowPart comes first, so on a
// little-endian machine QuadPart 0x100000002 reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Data1 to Data3 are kept in native byte order, while Data4 is eight bytes in sequence, 16 bytes
// in all.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef GUID IID;
typedef GUID CLSID;
#ifdef __cplusplus
// In C++ a GUID argument is passed by reference, and in C by its address, so the same call is
// written differently in each language.
#define REFGUID const GUID&
#define REFIID const IID&
#else
#define REFGUID const GUID*
#define REFIID const IID*
#endif

// The two halves of one 64-bit count. Combine them as high shifted left 32, OR low, for example
// through ULARGE_INTEGER.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

#ifdef __cplusplus
// C linkage makes the C++ declarations match the C symbol names. In C these macros expand to
// nothing.
#define OSTRIK_WIN32_EXTERN_C extern "C"
#define OSTRIK_WIN32_BEGIN_DECLS extern "C" {
#define OSTRIK_WIN32_END_DECLS }
#else
#define OSTRIK_WIN32_EXTERN_C
#define OSTRIK_WIN32_BEGIN_DECLS
#define OSTRIK_WIN32_END_DECLS
#endif

// Compile-time checks of the sizes the wire formats and the service rely on.
#ifdef __cplusplus
static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4, "LONG and DWORD are 32 bits");
// These checks fail at compile time on a target where pointers are not 64 bits.
static_assert(sizeof(HANDLE) == 8, "handles are pointer-sized");
static_assert(sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16, "time records");
static_assert(sizeof(GUID) == 16, "GUID");
#endif
