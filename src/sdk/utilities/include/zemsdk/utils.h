// All SDK utilities.
#pragma once

#include "zemsdk/utils/arch.h"
#include "zemsdk/utils/crypto.h"
#include "zemsdk/utils/errors.h"
#include "zemsdk/utils/files.h"
#include "zemsdk/utils/mutex.h"
#include "zemsdk/utils/oxa_utils.h"
#include "zemsdk/utils/random.h"
#include "zemsdk/utils/strings.h"
