// Room for big buffers. Filling fresh memory costs a page fault for every
// page it touches, which on some virtual machines is dearer than the copy
// itself; a buffer of many megabytes asks for huge pages, which fault in
// once per two megabytes.
#pragma once

#include <cstddef>
#include <string>

namespace memory {

/// Reserves room in `s` for `more` characters past its length, asking for
/// huge pages when the room is big. Only advice: it changes no content.
void reserve_more(std::string& s, std::size_t more);

}  // namespace memory
