// A log whose memory does not grow with virtual time: it keeps the first `head` entries it
// was given and the latest `tail` ones, and knows how many it let go in between. Every entry
// has an absolute sequence number (0 for the first ever appended), so a reader can mark
// size() and come back to everything appended since, as long as it is still kept:
//
//   BoundedLog<int> log(2, 4);        // the first 2 and the last 4
//   for (int i = 0; i < 10; ++i) log.Append(i);
//   log.size();                       // 10: entries 0..9 were appended
//   log.dropped();                    // 4: entries 2..5 are gone
//   log.Kept(1), log.Kept(6);         // true, true; log.Kept(3) is false
//   for (const int& v : log) ...      // 0 1 6 7 8 9
//
// `tail` must be a power of two (the hot path masks instead of dividing); 0 keeps no tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vemu {

// Ends the process with a message: a reader asked for an entry the log no longer keeps (a
// bug in the reader, which should have looked at Kept() or marked size() later), or a log
// was made with a tail that is not a power of two. (Code that includes this header may be
// built without exceptions.)
[[noreturn]] void BoundedLogMisuse(const char* what, std::uint64_t sequence, std::uint64_t size,
                                   std::uint64_t dropped, std::size_t head);

template <typename T>
class BoundedLog {
 public:
  BoundedLog(std::size_t head, std::size_t tail) : headLimit_(head), tailLimit_(tail) {
    if ((tail & (tail - 1)) != 0) BoundedLogMisuse("a tail that is not a power of two", 0, 0, 0, head);
  }

  // Room for the head and the tail up front: an entry then stays where it is until the tail
  // comes round to its slot. (Untouched pages of a large reservation cost no memory.)
  void Reserve() {
    head_.reserve(headLimit_);
    tail_.reserve(tailLimit_);
  }
  // Whether the slot that `sequence` was given still holds it (with Reserve()).
  bool StillInSlot(std::uint64_t sequence) const {
    return sequence < headLimit_ || size_ - sequence <= tailLimit_;
  }

  // Entries appended so far: one past the newest sequence number.
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Entries appended but no longer kept (they lay between the head and the tail).
  std::uint64_t dropped() const { return TailBegin() - HeadEnd(); }
  std::size_t headLimit() const { return headLimit_; }
  std::size_t tailLimit() const { return tailLimit_; }

  bool Kept(std::uint64_t sequence) const {
    return sequence < size_ && (sequence < HeadEnd() || sequence >= TailBegin());
  }
  // The entry, or nullptr when it is not kept.
  const T* Find(std::uint64_t sequence) const { return Kept(sequence) ? &Slot(sequence) : nullptr; }
  T* Find(std::uint64_t sequence) { return Kept(sequence) ? &Slot(sequence) : nullptr; }
  // The entry; one never appended or already let go ends the process with a message.
  const T& at(std::uint64_t sequence) const {
    if (!Kept(sequence)) BoundedLogMisuse("an entry it does not keep", sequence, size_, dropped(), headLimit_);
    return Slot(sequence);
  }
  const T& operator[](std::uint64_t sequence) const { return at(sequence); }
  const T& front() const { return at(FirstKept()); }
  const T& back() const { return at(size_ - 1); }

  // The oldest entry still kept (size() when empty).
  std::uint64_t FirstKept() const { return HeadEnd() > 0 ? 0 : TailBegin(); }
  // `sequence` if it is kept, else the first kept one after it (size() if none).
  std::uint64_t NextKept(std::uint64_t sequence) const {
    if (sequence >= size_ || Kept(sequence)) return sequence < size_ ? sequence : size_;
    return TailBegin();
  }

  // The slot of the next entry, to be filled in by the caller: a default-constructed one
  // while the log grows, then the oldest tail entry's, as it was.
  [[gnu::always_inline]] T& AppendSlot() {
    const std::uint64_t sequence = size_++;
    if (sequence >= headLimit_ + tailLimit_ && tailLimit_ != 0) [[likely]] {
      return tail_[(sequence - headLimit_) & (tailLimit_ - 1)];  // the tail has come round
    }
    if (sequence < headLimit_) return head_.emplace_back();
    if (tailLimit_ == 0) return scratch_;
    return tail_.emplace_back();
  }

  T& Append(const T& entry) {
    const std::uint64_t sequence = size_++;
    if (sequence < headLimit_) {
      head_.push_back(entry);
      return head_.back();
    }
    if (tailLimit_ == 0) {
      scratch_ = entry;  // kept nowhere: the caller may still fill it in
      return scratch_;
    }
    const std::uint64_t position = sequence - headLimit_;
    if (tail_.size() < tailLimit_) {
      tail_.push_back(entry);
      return tail_.back();
    }
    T& slot = tail_[position & (tailLimit_ - 1)];
    slot = entry;
    return slot;
  }

  void Clear() {
    head_.clear();
    tail_.clear();
    size_ = 0;
  }

  // Sequence numbers in order, skipping what was dropped.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator(const BoundedLog* log, std::uint64_t sequence) : log_(log), sequence_(sequence) {}
    reference operator*() const { return log_->Slot(sequence_); }
    pointer operator->() const { return &log_->Slot(sequence_); }
    const_iterator& operator++() {
      ++sequence_;
      if (sequence_ == log_->HeadEnd()) sequence_ = log_->TailBegin();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    std::uint64_t sequence() const { return sequence_; }
    bool operator==(const const_iterator& other) const { return sequence_ == other.sequence_; }
    bool operator!=(const const_iterator& other) const { return sequence_ != other.sequence_; }

   private:
    const BoundedLog* log_;
    std::uint64_t sequence_;
  };
  const_iterator begin() const { return const_iterator(this, FirstKept()); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  std::uint64_t HeadEnd() const { return size_ < headLimit_ ? size_ : headLimit_; }
  std::uint64_t TailBegin() const {
    const std::uint64_t end = HeadEnd();
    return size_ - end > tailLimit_ ? size_ - tailLimit_ : end;
  }
  const T& Slot(std::uint64_t sequence) const {
    if (sequence < headLimit_) return head_[sequence];
    return tail_[(sequence - headLimit_) & (tailLimit_ - 1)];
  }
  T& Slot(std::uint64_t sequence) {
    if (sequence < headLimit_) return head_[sequence];
    return tail_[(sequence - headLimit_) & (tailLimit_ - 1)];
  }

  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::vector<T> head_;
  std::vector<T> tail_;  // grows to tailLimit_, then wraps
  std::uint64_t size_ = 0;
  T scratch_{};
};

}  // namespace vemu
