/* Wide string literals in driver code: one UTF-16 unit per character in both builds. With the
 * Windows kit a wide literal is already UTF-16; on the Linux stand-in it must be a u"" literal
 * because Linux's wchar_t is 32 bits. */
#pragma once

#ifdef OSTRIK_KERNEL_STANDIN
#define KS_TEXT(s) u##s
#else
#define KS_TEXT(s) L##s
#endif
