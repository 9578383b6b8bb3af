/*
 * Builds a tree of contexts in which a child holds its parent strongly and a parent lists its
 * children weakly, so ancestors stay alive while an unused child can go. The With functions get
 * their child from NewChild, which links it to the parent or cancels it at once. Cancel records
 * the reason, sets the signal and then walks down the tree.
 */
#include "base/context.h"

namespace larimo {

Context::~Context() {
  if (timer_) timer_->Stop();
}

ContextPtr Context::Background() {
  static ContextPtr bg(new Context());
  return bg;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::any Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // A null key equals the default key_ of contexts that carry no value; has_value() passes over
    // those.
    if (c->key_ == key && c->value_.has_value()) return c->value_;
  }
  return {};
}

void Context::Cancel(const Error& why) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    err_ = why;
    // Taken out so that the children are cancelled with mu_ released; NewChild adds none once err_
    // is set.
    children.swap(children_);
  }
  // Set after err_, so whoever sees Done() set finds the reason in Err().
  done_.Set();
  if (timer_) timer_->Stop();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel(why);
  }
}

ContextPtr Context::NewChild(const ContextPtr& parent) {
  ContextPtr child(new Context());
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  Error parent_err;
  {
    // Check and insertion share one lock, so a child is either in the list Cancel swaps out or
    // sees the error here.
    std::lock_guard<std::mutex> lock(parent->mu_);
    parent_err = parent->err_;
    if (!parent_err) {
      // Drop children that are gone so long-lived parents do not grow without bound.
      std::erase_if(parent->children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      parent->children_.push_back(child);
    }
  }
  if (parent_err) child->Cancel(parent_err);
  return child;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr child = Context::NewChild(parent);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, MonoTime deadline,
                                               Clock* clock) {
  if (clock == nullptr) clock = &SystemClock();
  ContextPtr child = Context::NewChild(parent);
  // The earlier deadline wins: with 5s inherited, asking for 10s leaves Deadline() at 5s.
  if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  std::weak_ptr<Context> weak = child;
  // A deadline equal to now has passed, so a zero timeout gives a cancelled context without a
  // timer.
  if (deadline <= clock->Now()) {
    child->Cancel(ErrDeadlineExceeded);
  } else {
    auto t = clock->At(deadline, [weak] {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
    });
    std::lock_guard<std::mutex> lock(child->mu_);
    child->timer_ = std::move(t);
  }
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d, Clock* clock) {
  Clock* c = clock ? clock : &SystemClock();
  return WithDeadline(parent, c->Now() + d, c);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value) {
  ContextPtr child = Context::NewChild(parent);
  child->key_ = key;
  child->value_ = std::move(value);
  return child;
}

}  // namespace larimo
