#pragma once
// A list read as one sequence but held in two parts: a shared, immutable head (the projected basemap
// of a frame, which every map over the frame and every copy of a request holds) and a tail of the
// holder's own (the lines and fills a product adds). Copying a request copies only the tail; the
// thousands of basemap rings stay in one place however many maps are drawn at once.
//
// Appending goes to the tail. Anything that would change the head (resize) first copies it into the
// tail, so no holder ever sees another's change.

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace corvane_render {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++at_;
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class SharedList;
    const_iterator(const SharedList* list, std::size_t at) : list_(list), at_(at) {}
    const SharedList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> own) : own_(std::move(own)) {}  // NOLINT: a vector is a list of its own
  explicit SharedList(std::shared_ptr<const std::vector<T>> head) : head_(std::move(head)) {
    if (head_ && head_->empty()) head_.reset();
  }
  SharedList& operator=(std::vector<T> own) {
    head_.reset();
    own_ = std::move(own);
    return *this;
  }

  std::size_t size() const { return head_size() + own_.size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const {
    const std::size_t h = head_size();
    return i < h ? (*head_)[i] : own_[i - h];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return own_.empty() ? head_->back() : own_.back(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // The two contiguous parts, in order (either may be empty).
  std::array<std::span<const T>, 2> parts() const {
    return {head_ ? std::span<const T>(*head_) : std::span<const T>(), std::span<const T>(own_)};
  }
  // The shared head (null when there is none): what keeps its elements alive.
  const std::shared_ptr<const std::vector<T>>& head() const { return head_; }

  void push_back(T value) { own_.push_back(std::move(value)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return own_.emplace_back(std::forward<A>(a)...);
  }
  // Appends [first, last); `at` must be end().
  template <class It>
  void insert(const_iterator at, It first, It last) {
    (void)at;
    own_.insert(own_.end(), first, last);
  }
  void reserve(std::size_t n) { own_.reserve(n > head_size() ? n - head_size() : 0); }
  void clear() {
    head_.reset();
    own_.clear();
  }
  void resize(std::size_t n) {
    unshare();
    own_.resize(n);
  }

 private:
  std::size_t head_size() const { return head_ ? head_->size() : 0; }
  void unshare() {
    if (!head_) return;
    std::vector<T> all(head_->begin(), head_->end());
    all.insert(all.end(), std::make_move_iterator(own_.begin()), std::make_move_iterator(own_.end()));
    own_ = std::move(all);
    head_.reset();
  }

  std::shared_ptr<const std::vector<T>> head_;
  std::vector<T> own_;
};

}  // namespace corvane_render
