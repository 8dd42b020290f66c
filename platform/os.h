// What each OS source of the platform layer provides to the portable sources
// beside it. Not for use outside platform/: the public headers name the
// services the other layers call.
#pragma once
#include <cstddef>

// The real pause, with no test hook in the way (sleep_posix.cpp, sleep_win.cpp).
void plat_os_sleep_ms(unsigned milliseconds);

// Fills size bytes from the OS generator itself, with no test hook in the way
// (os_random_posix.cpp, os_random_win.cpp). True when every byte was filled.
bool plat_os_random_system(void* buffer, std::size_t size);

// True when text written to a file ends its lines with a carriage return and
// a line feed, as the runtime's text mode does on Windows (filelock_*.cpp).
extern const bool plat_file_text_crlf;
