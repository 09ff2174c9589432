/*
 * Declares the Authenticode check WinVerifyTrust, the input structures that name a file, and the
 * helpers that walk from a verification's state handle to a signer and the certificates of its
 * chain. A caller fills WINTRUST_FILE_INFO, points WINTRUST_DATA's pFile at it with dwUnionChoice
 * set to WTD_CHOICE_FILE, and calls WinVerifyTrust with dwStateAction set to
 * WTD_STATEACTION_VERIFY. The state handle left in hWVTStateData leads through
 * WTHelperProvDataFromStateData to the signers. A second call with WTD_STATEACTION_CLOSE ends that
 * state.
 */
#pragma once

// Authenticode verification of a file: WinVerifyTrust with the generic verify action and the
// helpers that read the signer out of the verification state. The stand-in checks the PE image's
// certificate table against <machine prefix>/trust/roots.pem.

#include "wincrypt.h"
#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
#define WTD_STATEACTION_CLOSE 0x00000002
#define WTD_CACHE_ONLY_URL_RETRIEVAL 0x00001000

typedef struct WINTRUST_FILE_INFO_ {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  // Only the member chosen by dwUnionChoice is read; WTD_CHOICE_FILE selects pFile.
  union {
    struct WINTRUST_FILE_INFO_* pFile;
    void* pOther;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
} WINTRUST_DATA, *PWINTRUST_DATA;

typedef struct _CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
} CRYPT_PROVIDER_CERT, *PCRYPT_PROVIDER_CERT;

typedef struct _CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  FILETIME sftVerifyAsOf;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;
} CRYPT_PROVIDER_SGNR, *PCRYPT_PROVIDER_SGNR;

typedef struct _CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  WINTRUST_DATA* pWintrustData;
  DWORD dwError;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
} CRYPT_PROVIDER_DATA, *PCRYPT_PROVIDER_DATA;

LONG WINAPI WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);
CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE hStateData);
CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                            BOOL fCounterSigner, DWORD idxCounterSigner);
CRYPT_PROVIDER_CERT* WINAPI WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert);

#ifdef __cplusplus
}
#endif
