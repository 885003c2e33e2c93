#pragma once
// The arena behind a parsed document: blocks handed out in order from a few
// large chunks, all released together.

#include <cstddef>
#include <cstdint>

#include "ostrel_json/json.hpp"

namespace ostrel_json::detail {

struct Arena {
  // Chunks are linked through their first word; this arena lives in the
  // first one.
  struct Chunk {
    Chunk* next;
  };

  char* cur;
  char* end;
  char* start;  // of the current chunk's blocks
  Chunk* chunks;
  std::size_t next_size;
  std::size_t filled;  // bytes handed out before the current chunk

  // A new arena whose first chunk holds about `expected` bytes.
  static Arena* create(std::size_t expected);

  // Whether a copy would take markedly less memory: more than one chunk,
  // or much of the only one unused.
  bool loose() const {
    return chunks->next != nullptr || static_cast<std::size_t>(end - cur) > used() / 8 + 64;
  }

  // Bytes handed out so far, alignment included.
  std::size_t used() const { return filled + static_cast<std::size_t>(cur - start); }

  void* take(std::size_t bytes, std::size_t align) {
    auto at = (reinterpret_cast<std::uintptr_t>(cur) + (align - 1)) & ~(std::uintptr_t{align} - 1);
    if (at + bytes <= reinterpret_cast<std::uintptr_t>(end)) {
      cur = reinterpret_cast<char*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return take_slow(bytes, align);
  }

 private:
  void* take_slow(std::size_t bytes, std::size_t align);
};

}  // namespace ostrel_json::detail
