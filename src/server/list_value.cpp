/*
 * Keeps the elements in one heap block used as a ring, where a logical index is turned into a slot
 * by adding the head and wrapping at the capacity. Pushes make room first and then construct into
 * a free slot; pops destroy an end slot and may then move the rest into a smaller block. Growing
 * and shrinking both go through Reallocate, which relies on moved-from elements owning nothing.
 */
#include "server/list_value.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

namespace Pelorin {

List::Element::Element(std::string_view text) {
  // 15 bytes still fit inline, with tag 15; 16 bytes go to the heap. Inline tags stop at 15, so
  // they never equal kHeapTag.
  if (text.size() <= kInlineCapacity) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[kTagByte] = static_cast<char>(text.size());
    return;
  }
  if (text.size() > UINT32_MAX) throw std::length_error("list element too long");
  char* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  const auto size = static_cast<std::uint32_t>(text.size());
  std::memcpy(bytes_, &data, sizeof data);
  std::memcpy(bytes_ + sizeof data, &size, sizeof size);
  bytes_[kTagByte] = static_cast<char>(kHeapTag);
}

// Takes over a heap text by copying its pointer; zeroing the other tag leaves a valid empty
// element, so the text is freed once.
List::Element::Element(Element&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  other.bytes_[kTagByte] = 0;
}

char* List::Element::HeapData() const noexcept {
  char* data;
  std::memcpy(&data, bytes_, sizeof data);
  return data;
}

std::uint32_t List::Element::HeapSize() const noexcept {
  std::uint32_t size;
  std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
  return size;
}

// An inline view points into the slot itself, so it dangles once the element is moved, even though
// a heap text stays where it is.
std::string_view List::Element::View() const noexcept {
  if (OnHeap()) return std::string_view(HeapData(), HeapSize());
  return std::string_view(bytes_, static_cast<unsigned char>(bytes_[kTagByte]));
}

void List::Element::Release() noexcept {
  if (OnHeap()) delete[] HeapData();
  bytes_[kTagByte] = 0;
}

List::Block* List::Allocate(std::size_t capacity) {
  assert(capacity <= kMaxLength);
  void* memory = ::operator new(sizeof(Block) + capacity * sizeof(Element));
  Block* block = new (memory) Block{};
  block->capacity = static_cast<std::uint32_t>(capacity);
  return block;
}

void List::Free(Block* block) noexcept {
  if (block == nullptr) return;
  // Only the `size` slots from `head` on hold constructed elements; the others are raw memory and
  // must not be destroyed.
  for (std::uint32_t i = 0; i < block->size; ++i) {
    std::uint32_t position = block->head + i;
    if (position >= block->capacity) position -= block->capacity;
    block->Slots()[position].~Element();
  }
  block->~Block();
  ::operator delete(static_cast<void*>(block));
}

List::List(std::initializer_list<std::string_view> elements) {
  reserve(elements.size());
  for (const std::string_view element : elements) push_back(element);
}

List::~List() { Free(block_); }

List::List(const List& other) {
  reserve(other.size());
  for (const std::string_view element : other) push_back(element);
}

List& List::operator=(const List& other) {
  if (this != &other) {
    // The copy is complete before the old block is freed, so a failed allocation leaves this list
    // unchanged.
    List copy(other);
    *this = std::move(copy);
  }
  return *this;
}

List& List::operator=(List&& other) noexcept {
  if (this != &other) {
    Free(block_);
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void List::reserve(std::size_t capacity) {
  if (capacity == 0 || (block_ != nullptr && block_->capacity >= capacity)) return;
  Reallocate(capacity);
}

// Lays the elements out from slot 0 of the new block, so the head is 0 again. Allocation comes
// first: if it throws, nothing has moved.
void List::Reallocate(std::size_t capacity) {
  assert(capacity >= size() && capacity > 0);
  Block* grown = Allocate(capacity);
  const std::size_t count = size();
  for (std::size_t i = 0; i < count; ++i) {
    Element& source = Slot(i);
    new (&grown->Slots()[i]) Element(std::move(source));
  }
  grown->size = static_cast<std::uint32_t>(count);
  Free(block_);  // every moved-from element is empty, so this frees only the
                 // block
  block_ = grown;
}

void List::ReserveAdditional(std::size_t count) {
  const std::size_t capacity = block_ == nullptr ? 0 : block_->capacity;
  const std::size_t needed = size() + count;
  if (needed <= capacity) return;
  // Growing by half keeps pushes amortised O(1) while a list of a few elements
  // stays within a slot or two of its length.
  const std::size_t grown = capacity + std::max<std::size_t>(1, capacity / 2);
  // With capacity 4 and 4 elements, one more needs 5, growth by half gives 6, and 6 is reserved.
  reserve(std::min(std::max(needed, grown), kMaxLength));
}

void List::push_back(std::string_view element) {
  // Built before the block can move, since `element` may be a view into this very list.
  Element made(element);
  ReserveAdditional(1);
  new (&block_->Slots()[Physical(block_->size)]) Element(std::move(made));
  ++block_->size;
}

void List::push_front(std::string_view element) {
  Element made(element);
  ReserveAdditional(1);
  // The head steps back and wraps: from slot 0 of a block of 6 it goes to slot 5.
  block_->head = block_->head == 0 ? block_->capacity - 1 : block_->head - 1;
  new (&block_->Slots()[block_->head]) Element(std::move(made));
  ++block_->size;
}

void List::DestroyFront() noexcept {
  assert(!empty());
  block_->Slots()[block_->head].~Element();
  block_->head = block_->head + 1 == block_->capacity ? 0 : block_->head + 1;
  --block_->size;
}

void List::DestroyBack() noexcept {
  assert(!empty());
  Slot(block_->size - 1).~Element();
  --block_->size;
}

void List::ShrinkIfSparse() noexcept {
  if (block_ == nullptr) return;
  // The last pop frees the block, so an emptied list holds no storage.
  if (block_->size == 0) {
    clear();
    return;
  }
  if (!ShouldShrink(block_->size, block_->capacity)) return;
  try {
    Reallocate(ShrunkCapacity(block_->size));
  } catch (const std::bad_alloc&) {
    // Keeping the larger buffer is correct, only less thrifty.
  }
}

void List::pop_front() noexcept {
  DestroyFront();
  ShrinkIfSparse();
}

void List::pop_back() noexcept {
  DestroyBack();
  ShrinkIfSparse();
}

void List::Set(std::size_t index, std::string_view element) {
  assert(index < size());
  // Copied before the old element is destroyed, as `element` may view that same slot.
  Element made(element);
  Element& slot = Slot(index);
  slot.~Element();
  new (&slot) Element(std::move(made));
}

// `from` and `to` must differ, or the text would be destroyed before it is moved. The source stays
// a constructed, empty element.
void List::MoveSlot(std::size_t from, std::size_t to) noexcept {
  Element& target = Slot(to);
  target.~Element();
  new (&target) Element(std::move(Slot(from)));
}

void List::KeepRange(std::size_t first, std::size_t last) noexcept {
  assert(first <= last && last < size());
  while (size() > last + 1) DestroyBack();
  // The tail went first because `last` counts from the old head. Keeping 1..2 of 5 drops two at
  // the back, then one here.
  for (std::size_t i = 0; i < first; ++i) DestroyFront();
  ShrinkIfSparse();
}

void List::clear() noexcept {
  Free(block_);
  block_ = nullptr;
}

bool operator==(const List& a, const List& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace Pelorin
