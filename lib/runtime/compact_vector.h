// A vector that costs one pointer, and nothing more while it is empty: an item
// record holds several lists (popups, alarms, completions, classes) that most
// items never use. The size and capacity live in the heap block in front of
// the elements, and short lists grow one element at a time so that a list is
// sized to its content. Element addresses change when the list grows, as with
// std::vector; clear() gives the storage back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallro {

template <typename T>
class CompactVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  CompactVector() = default;
  explicit CompactVector(size_type n) {
    build([&] { resize(n); });
  }
  CompactVector(std::initializer_list<T> values) {
    build([&] { assign(values.begin(), values.end()); });
  }
  template <typename It, typename = std::enable_if_t<!std::is_integral_v<It>>>
  CompactVector(It first, It last) {
    build([&] { assign(first, last); });
  }
  // Implicit, so that lists built as std::vector (tests, parsers) store directly.
  CompactVector(const std::vector<T>& values) {  // NOLINT
    build([&] { assign(values.begin(), values.end()); });
  }
  CompactVector(std::vector<T>&& values) {  // NOLINT
    build([&] {
      reserve(values.size());
      for (T& value : values) emplace_back(std::move(value));
    });
  }
  CompactVector(const CompactVector& other) {
    build([&] { assign(other.begin(), other.end()); });
  }
  CompactVector(CompactVector&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CompactVector& operator=(const CompactVector& other) {
    if (this != &other) {
      CompactVector copy(other);
      swap(copy);
    }
    return *this;
  }
  CompactVector& operator=(CompactVector&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~CompactVector() { release(); }

  // Replaces the contents by copies of [first, last), which must not point into this list.
  template <typename It>
  void assign(It first, It last) {
    clear();
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
  }

  size_type size() const { return block_ == nullptr ? 0 : block_->size; }
  size_type capacity() const { return block_ == nullptr ? 0 : block_->capacity; }
  bool empty() const { return size() == 0; }

  T* data() { return block_ == nullptr ? nullptr : elements(block_); }
  const T* data() const { return block_ == nullptr ? nullptr : elements(block_); }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  T& operator[](size_type i) { return data()[i]; }
  const T& operator[](size_type i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size() == capacity()) {
      // The arguments may refer into this list: make the value before the
      // elements move.
      T value(std::forward<Args>(args)...);
      grow(size() + 1);
      ::new (static_cast<void*>(end())) T(std::move(value));
    } else {
      ::new (static_cast<void*>(end())) T(std::forward<Args>(args)...);
    }
    ++block_->size;
    return back();
  }
  void pop_back() {
    back().~T();
    --block_->size;
  }
  // Empties the list and gives its storage back.
  void clear() noexcept { release(); }

  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* from = const_cast<T*>(first);
    T* to = const_cast<T*>(last);
    if (from == to) return from;
    T* kept = std::move(to, end(), from);
    for (T* p = kept; p != end(); ++p) p->~T();
    block_->size = static_cast<std::uint32_t>(kept - data());
    return from;
  }
  iterator insert(const_iterator position, const T& value) { return insert(position, T(value)); }
  iterator insert(const_iterator position, T&& value) {
    const difference_type at = position - begin();
    emplace_back(std::move(value));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }

  void reserve(size_type n) {
    if (n > capacity()) grow(n);
  }
  void resize(size_type n) {
    while (size() > n) pop_back();
    reserve(n);
    while (size() < n) emplace_back();
  }
  void shrink_to_fit() {
    if (empty()) {
      release();
    } else if (capacity() > size()) {
      CompactVector exact(*this);
      swap(exact);
    }
  }
  void swap(CompactVector& other) noexcept { std::swap(block_, other.block_); }
  friend void swap(CompactVector& a, CompactVector& b) noexcept { a.swap(b); }

  friend bool operator==(const CompactVector& a, const CompactVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // Removes the elements for which pred holds; the number removed.
  template <typename Pred>
  friend size_type erase_if(CompactVector& list, Pred pred) {
    const size_type before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
    return before - list.size();
  }

 private:
  struct Block {
    std::uint32_t size;
    std::uint32_t capacity;
  };
  static constexpr std::size_t kDataOffset =
      (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(std::is_nothrow_move_constructible_v<T>, "growth moves the elements");

  static T* elements(const Block* block) {
    return std::launder(reinterpret_cast<T*>(
        reinterpret_cast<char*>(const_cast<Block*>(block)) + kDataOffset));
  }

  // Moves the elements into a block for `wanted` elements: exactly that many
  // while the list is short, else half as many again.
  void grow(size_type wanted) {
    const size_type n = std::max(wanted, size() < 4 ? wanted : size() + size() / 2);
    if (n > UINT32_MAX || n > (SIZE_MAX - kDataOffset) / sizeof(T)) throw std::bad_alloc();
    auto* block = static_cast<Block*>(::operator new(kDataOffset + n * sizeof(T)));
    block->size = 0;
    block->capacity = static_cast<std::uint32_t>(n);
    T* target = elements(block);
    for (T& value : *this) {
      ::new (static_cast<void*>(target + block->size)) T(std::move(value));
      ++block->size;
    }
    release();
    block_ = block;
  }

  // A constructor's filling: when an element fails to copy, the destructor
  // does not run, so the elements made so far and the block go here.
  template <typename Fill>
  void build(Fill fill) {
    try {
      fill();
    } catch (...) {
      release();
      throw;
    }
  }

  void release() noexcept {
    if (block_ == nullptr) return;
    for (T& value : *this) value.~T();
    ::operator delete(block_);
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

}  // namespace tallro
