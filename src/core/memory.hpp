// Room for big buffers and big structures. Filling fresh memory costs a page
// fault for every page it touches, which on some virtual machines is dearer
// than the copy itself; memory of many megabytes asks for huge pages, which
// fault in once per two megabytes.
#pragma once

#include <cstddef>
#include <string>

namespace memory {

/// Reserves room in `s` for `more` characters past its length, asking for
/// huge pages when the room is big. Only advice: it changes no content.
void reserve_more(std::string& s, std::size_t more);

/// Keeps freed memory inside the process from now on. By default glibc gives
/// big blocks back to the system as soon as they are freed, and what is
/// allocated next faults every page in again. For commands that run once and
/// exit, or that keep one big structure all along.
void keep_freed();

/// Keeps freed memory (as keep_freed()) and readies the heap for about
/// `bytes` of allocations to come, asking for huge pages. For a structure of
/// millions of small pieces built at once, such as a fold of every log.
/// Only advice: memory that is never touched costs nothing.
void ready_heap(std::size_t bytes);

}  // namespace memory
