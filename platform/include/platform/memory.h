/// @file
/// Memory taken from the operating system directly, page by page.
#pragma once

#include <cstddef>

namespace platform {

/// Size of one page as the allocation functions round it.
size_t page_size();
/// At least `bytes` of zeroed memory that freeing returns to the system at once (the C heap may
/// keep what it is given back); nullptr when the system refuses.
void* alloc_pages(size_t bytes);
/// Returns memory from alloc_pages; `bytes` is the size it was asked for.
void free_pages(void* p, size_t bytes);

}  // namespace platform
