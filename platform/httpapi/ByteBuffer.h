// TByteBuffer: a growable byte buffer that, unlike std::string, does not clear
// the room it adds, so a socket can read straight into it. TrimString: the
// same giving back of memory for the std::string buffers of the server.
//
// Both hand the pages of a large block back to the system before freeing it,
// so its memory goes back whatever allocator the program links. Freeing alone
// is not enough: mimalloc keeps a freed large block in the heap of the thread
// that allocated it, and one freed by another thread waits there until that
// thread allocates again, while any server thread may free a body that
// another allocated. The allocator keeps the addresses; the block's next user
// gets zeroed pages as it touches them.
//
// Not thread-safe: owned by one connection or one server thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::httpapi {

// Hands the whole pages inside [data, data + size) back to the system when
// the block is large enough to be worth a system call; the caller frees the
// block next, and nothing may read what it held.
void GiveBackPages(char* data, size_t size);

class TByteBuffer {
 public:
  TByteBuffer() = default;
  TByteBuffer(const TByteBuffer&) = delete;
  TByteBuffer& operator=(const TByteBuffer&) = delete;

  const char* Data() const { return data_.get() + begin_; }
  size_t Size() const { return end_ - begin_; }
  bool Empty() const { return end_ == begin_; }
  std::string_view View() const { return {Data(), Size()}; }

  // Room for at least `n` more bytes after the data; returns where they go.
  char* Reserve(size_t n) {
    if (capacity_ - end_ >= n) return data_.get() + end_;
    size_t size = Size();
    if (begin_ > 0 && capacity_ - size >= n) {
      std::memmove(data_.get(), data_.get() + begin_, size);
    } else {
      size_t capacity = capacity_ ? capacity_ : 1024;
      while (capacity - size < n) capacity *= 2;
      std::unique_ptr<char[]> bigger(new char[capacity]);
      if (size) std::memcpy(bigger.get(), data_.get() + begin_, size);
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = size;
    return data_.get() + end_;
  }
  // Counts `n` bytes written after a Reserve.
  void Commit(size_t n) { end_ += n; }
  void Append(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    Commit(s.size());
  }
  // Drops `n` bytes from the front.
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ >= end_) begin_ = end_ = 0;
  }
  void Clear() { begin_ = end_ = 0; }
  // Gives back the memory of a buffer that has grown large and is empty now.
  void Trim(size_t keep) {
    if (Empty() && capacity_ > keep) {
      GiveBackPages(data_.get(), capacity_);
      data_.reset();
      capacity_ = 0;
      begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// What a buffer of the server keeps once its request has been answered; a
// request that grew it further gives the memory back.
constexpr size_t kKeepBufferCapacity = size_t{64} * 1024;

// Empties `s` and gives back its memory when it has grown past `keep` bytes.
inline void TrimString(std::string& s, size_t keep = kKeepBufferCapacity) {
  if (s.capacity() <= keep) return;
  GiveBackPages(s.data(), s.capacity());
  std::string().swap(s);
}

}  // namespace quorvel::httpapi
