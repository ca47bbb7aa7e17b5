// Making the pages of a large buffer before it is used.
//
// A buffer that frames are grabbed into is megabytes of fresh pages; left to
// themselves they are faulted in one at a time as the first frames land in
// them, each fault dear (in a virtual machine about seven times the cost of
// making them all in one call).
#pragma once

#include <cstddef>

// Makes the pages of the ABytes at AData, writable and present, in one call
// where the kernel offers it (Linux 5.14), else by writing zeros over them.
// The content becomes undefined (zeros, or what was there).
void MakePages(void* AData, size_t ABytes);
