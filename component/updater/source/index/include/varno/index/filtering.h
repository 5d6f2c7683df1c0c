// What the index readers use of update filtering: the subsystem creates an
// attribute parser and a tree builder; each entry's conditions become one
// filter, and the configuration's matchers tell whether it applies.
#pragma once

#include "updater/filtering/filtering.h"
