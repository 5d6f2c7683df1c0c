// Declarations shared by the GOST modules' public headers.
//
// The modules are C-style: every entry point returns a small integer code,
// nothing is allocated, no exception leaves them and they keep no state beyond
// their constant tables, so any number of contexts may be used on different
// threads at once (one thread per context).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define GOST_NODISCARD [[nodiscard]]
#define GOST_EXTERN_C_BEGIN extern "C" {
#define GOST_EXTERN_C_END }
#else
#define GOST_NODISCARD
#define GOST_EXTERN_C_BEGIN
#define GOST_EXTERN_C_END
#endif
