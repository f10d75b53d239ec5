// A list value: an ordered sequence of texts, head (index 0) first, with O(1)
// pushes and pops at both ends and O(1) access by index.
//
// The server holds millions of small lists, so the representation is kept
// compact: the list object is one pointer (an empty list allocates nothing),
// and its elements live in a single ring buffer whose slots are 16 bytes each;
// a text of up to 15 bytes is stored inside its slot, a longer one in an
// allocation of its own. Elements are handed out as string views that stay
// valid until the list is next changed.
//
// Thread-safety: none. A list is guarded by its stripe lock; see keyspace.h.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace Pelorin {

class List {
 public:
  // Lengths are 32-bit signed counts on the wire, so no list grows past this.
  static constexpr std::size_t kMaxLength = 2147483647;

  class const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  List() noexcept = default;
  List(std::initializer_list<std::string_view> elements);
  ~List();
  List(const List& other);
  List& operator=(const List& other);
  List(List&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  List& operator=(List&& other) noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // How many elements fit before the next push moves every element to a larger block.
  std::size_t capacity() const noexcept { return block_ == nullptr ? 0 : block_->capacity; }

  // Element `index` (0 <= index < size()).
  std::string_view operator[](std::size_t index) const noexcept;
  std::string_view front() const noexcept { return (*this)[0]; }
  std::string_view back() const noexcept { return (*this)[size() - 1]; }

  // The callers check kMaxLength first; growing past it is a bug.
  void push_back(std::string_view element);
  void push_front(std::string_view element);
  void pop_front() noexcept;
  void pop_back() noexcept;

  // Replaces element `index` (0 <= index < size()).
  void Set(std::size_t index, std::string_view element);

  // Removes every element for which `remove(std::string_view)` is true, calling
  // it once per element from head to tail, and keeps the order of the others.
  // Returns how many it removed.
  template <typename Predicate>
  std::size_t EraseIf(Predicate&& remove);

  // Keeps only elements first..last (first <= last < size()), in order.
  void KeepRange(std::size_t first, std::size_t last) noexcept;

  void clear() noexcept;

  // Makes room for exactly `capacity` elements in total.
  void reserve(std::size_t capacity);
  // Makes room for `count` more elements, growing as a run of single pushes
  // would, so that a push of many elements allocates at most once.
  void ReserveAdditional(std::size_t count);

  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  friend bool operator==(const List& a, const List& b) noexcept;

 private:
  // One ring-buffer slot: a text of up to 15 bytes inline, a longer one on the
  // heap. The last byte is the inline length (0..15) or kHeapTag; a heap text
  // keeps its pointer in bytes 0..7 and its length in bytes 8..11.
  class Element {
   public:
    Element() noexcept { bytes_[kTagByte] = 0; }
    explicit Element(std::string_view text);
    ~Element() { Release(); }
    Element(Element&& other) noexcept;
    Element& operator=(Element&&) = delete;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    std::string_view View() const noexcept;

   private:
    static constexpr std::size_t kInlineCapacity = 15;
    static constexpr std::size_t kTagByte = 15;
    static constexpr unsigned char kHeapTag = 0xFF;

    bool OnHeap() const noexcept {
      return static_cast<unsigned char>(bytes_[kTagByte]) == kHeapTag;
    }
    char* HeapData() const noexcept;
    std::uint32_t HeapSize() const noexcept;
    void Release() noexcept;

    alignas(8) char bytes_[16];
  };
  static_assert(sizeof(Element) == 16);

  // The allocation behind a non-empty list: a header followed by `capacity`
  // slots, of which `size` slots starting at `head` (wrapping around) hold
  // constructed elements.
  struct Block {
    std::uint32_t capacity;
    std::uint32_t head;
    std::uint32_t size;
    std::uint32_t unused;
    Element* Slots() noexcept { return reinterpret_cast<Element*>(this + 1); }
    const Element* Slots() const noexcept { return reinterpret_cast<const Element*>(this + 1); }
  };
  static_assert(sizeof(Block) % alignof(Element) == 0);

  static Block* Allocate(std::size_t capacity);
  static void Free(Block* block) noexcept;

  std::size_t Physical(std::size_t index) const noexcept {
    const std::size_t position = block_->head + index;
    return position < block_->capacity ? position : position - block_->capacity;
  }
  Element& Slot(std::size_t index) noexcept { return block_->Slots()[Physical(index)]; }

  // Moves element `from` to the free slot `to` (logical indexes).
  void MoveSlot(std::size_t from, std::size_t to) noexcept;

  Block* block_ = nullptr;
};

class List::const_iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::string_view;

  const_iterator() noexcept = default;
  const_iterator(const List* list, std::size_t index) noexcept : list_(list), index_(index) {}

  std::string_view operator*() const noexcept { return (*list_)[index_]; }
  std::string_view operator[](difference_type n) const noexcept { return (*list_)[index_ + n]; }
  const_iterator& operator++() noexcept {
    ++index_;
    return *this;
  }
  const_iterator operator++(int) noexcept {
    auto copy = *this;
    ++index_;
    return copy;
  }
  const_iterator& operator--() noexcept {
    --index_;
    return *this;
  }
  const_iterator operator--(int) noexcept {
    auto copy = *this;
    --index_;
    return copy;
  }
  const_iterator& operator+=(difference_type n) noexcept {
    index_ += n;
    return *this;
  }
  const_iterator& operator-=(difference_type n) noexcept {
    index_ -= n;
    return *this;
  }
  friend const_iterator operator+(const_iterator it, difference_type n) noexcept { return it += n; }
  friend const_iterator operator+(difference_type n, const_iterator it) noexcept { return it += n; }
  friend const_iterator operator-(const_iterator it, difference_type n) noexcept { return it -= n; }
  friend difference_type operator-(const const_iterator& a, const const_iterator& b) noexcept {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const const_iterator& a, const const_iterator& b) noexcept {
    return a.index_ <=> b.index_;
  }

 private:
  const List* list_ = nullptr;
  std::size_t index_ = 0;
};

inline std::size_t List::size() const noexcept { return block_ == nullptr ? 0 : block_->size; }

inline std::string_view List::operator[](std::size_t index) const noexcept {
  return block_->Slots()[Physical(index)].View();
}

inline List::const_iterator List::begin() const noexcept { return const_iterator(this, 0); }
inline List::const_iterator List::end() const noexcept { return const_iterator(this, size()); }

template <typename Predicate>
std::size_t List::EraseIf(Predicate&& remove) {
  const std::size_t count = size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (remove((*this)[i])) {
      Slot(i).~Element();
      new (&Slot(i)) Element();
      continue;
    }
    if (kept != i) MoveSlot(i, kept);
    ++kept;
  }
  // Slots kept..count-1 now hold empty elements; drop them.
  while (size() > kept) pop_back();
  return count - kept;
}

}  // namespace Pelorin
