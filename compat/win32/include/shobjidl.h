// The shell's common item dialogs (File Open, File Save), shell items and item arrays, as far as
// the desktop program drives them. The classes are COM objects created with CoCreateInstance.
#pragma once

#include "objbase.h"
#include "windef.h"

// One entry of the array SetFileTypes takes: the name shown for the filter and its file-name
// pattern.
typedef struct _COMDLG_FILTERSPEC {
  LPCWSTR pszName;
  LPCWSTR pszSpec;
} COMDLG_FILTERSPEC;

// Each option is a single bit. To add one while keeping the rest, read GetOptions, OR in the new
// bit, then call SetOptions.
typedef DWORD FILEOPENDIALOGOPTIONS;
#define FOS_OVERWRITEPROMPT 0x00000002
#define FOS_STRICTFILETYPES 0x00000004
#define FOS_NOCHANGEDIR 0x00000008
#define FOS_PICKFOLDERS 0x00000020
#define FOS_FORCEFILESYSTEM 0x00000040
#define FOS_ALLOWMULTISELECT 0x00000200
#define FOS_PATHMUSTEXIST 0x00000800
#define FOS_FILEMUSTEXIST 0x00001000

// The cast keeps the high-bit value of SIGDN_FILESYSPATH, which asks GetDisplayName for a
// file-system path, within int.
typedef enum _SIGDN {
  SIGDN_NORMALDISPLAY = 0,
  SIGDN_FILESYSPATH = (int)0x80058000,
} SIGDN;

#ifdef __cplusplus
struct IShellItem : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) = 0;

 protected:
  // The protected destructors here and below stop deletion through an interface pointer, so
  // lifetime goes through IUnknown's reference count.
  ~IShellItem() = default;
};

// The items a multiple-selection Open dialog answers, in the order of the choice.
struct IShellItemArray : public IUnknown {
  // GetItemAt takes indexes from 0 up to one less than the count from GetCount.
  virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* pdwNumItems) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetItemAt(DWORD dwIndex, IShellItem** ppsi) = 0;

 protected:
  ~IShellItemArray() = default;
};

struct IModalWindow : public IUnknown {
  // The dialog stays modal to hwndOwner. Its choice is read with GetResult or GetResults only
  // after Show succeeds.
  virtual HRESULT STDMETHODCALLTYPE Show(HWND hwndOwner) = 0;

 protected:
  ~IModalWindow() = default;
};

struct IFileDialog : public IModalWindow {
  virtual HRESULT STDMETHODCALLTYPE SetFileTypes(UINT cFileTypes, const COMDLG_FILTERSPEC* rgFilterSpec) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOptions(FILEOPENDIALOGOPTIONS fos) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetOptions(FILEOPENDIALOGOPTIONS* pfos) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFileName(LPCWSTR pszName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResult(IShellItem** ppsi) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultExtension(LPCWSTR pszDefaultExtension) = 0;

 protected:
  ~IFileDialog() = default;
};

struct IFileOpenDialog : public IFileDialog {
  // GetResults answers the whole choice when FOS_ALLOWMULTISELECT is set; GetResult answers one
  // item.
  virtual HRESULT STDMETHODCALLTYPE GetResults(IShellItemArray** ppenum) = 0;

 protected:
  ~IFileOpenDialog() = default;
};

// It adds no methods and differs from the open dialog only by the class id it is created with.
struct IFileSaveDialog : public IFileDialog {
 protected:
  ~IFileSaveDialog() = default;
};

// Class ids for CoCreateInstance and interface ids for QueryInterface, with C linkage so their
// names are not mangled.
extern "C" const CLSID CLSID_FileOpenDialog;
extern "C" const CLSID CLSID_FileSaveDialog;
extern "C" const IID IID_IFileDialog;
extern "C" const IID IID_IFileOpenDialog;
extern "C" const IID IID_IFileSaveDialog;
extern "C" const IID IID_IShellItem;
extern "C" const IID IID_IShellItemArray;
extern "C" const IID IID_IModalWindow;
#endif
