// Heap allocations made by the process so far: this benchmark binary replaces
// the global operator new to count them.
#pragma once

#include <cstdint>

uint64_t AllocCount();
