/*
 * Keeps a tree of progress counters, where each child room owns an Entry in its parent's children_
 * that records the parent and the amount the child last added to the parent's done_. A change to
 * done, total or weight calls propagate, which recomputes that node's share of its weight and
 * pushes only the difference upward until the root hands done and total to its notifier.
 * DownloadProgress turns those notifications into rising percentages and sums transfer time for a
 * speed figure.
 */
#include "varno/base/progress.h"

#include <chrono>
#include <cmath>

namespace VARNO {

Progress::Progress(INotif* notifier, uint32_t total) : total_(total), notifier_(notifier) {}

// Children first: their entries point into this node.
Progress::~Progress() {
  for (Entry& entry : children_) entry.room.reset();
}

void Progress::propagate() {
  if (entry_ == nullptr) {
    if (notifier_) notifier_->notify(done_, total_);
    return;
  }
  // The share is weight scaled by done/total, capped at weight once done reaches total; a total of
  // 0 counts as complete. Example: weight 50 with 100 done of 200 gives 25.
  uint32_t contribution = weight_;
  if (total_ != 0) {
    const double ratio = (1.0 / total_) * done_;
    if (ratio < 1.0) contribution = static_cast<uint32_t>(weight_ * ratio);
  }
  // An unchanged share stops the walk, so the root is notified only when its own count moves.
  if (contribution == entry_->contribution) return;
  Progress* parent = entry_->parent;
  parent->done_ += contribution - entry_->contribution;  // modulo 2^32, as the counts are
  entry_->contribution = contribution;
  parent->propagate();
}

void Progress::advance(int32_t delta) {
  if (delta == 0) return;
  if (delta > 0) {
    done_ += static_cast<uint32_t>(delta);
  } else {
    const uint32_t down = static_cast<uint32_t>(-static_cast<int64_t>(delta));
    // A decrease larger than done_ is ignored rather than clamped to 0.
    if (down <= done_) done_ -= down;
  }
  propagate();
}

void Progress::setTotal(uint32_t total) {
  if (total == total_) return;
  if (done_ != 0) {
    if (total_ != 0 && total_ > done_) {
      // Done keeps its ratio under the new total, rounded to nearest: 30 of 100 moved to 200
      // becomes (30*200+50)/100 = 60. A node already at or past its total, or whose total was 0,
      // becomes complete under the new one.
      done_ = static_cast<uint32_t>((static_cast<uint64_t>(done_) * total + total_ / 2) / total_);
    } else if (done_ >= total_) {
      done_ = total;
    }
  }
  total_ = total;
  propagate();
}

Progress::IRoom* Progress::createRoom(uint32_t weight) {
  children_.emplace_back();
  Entry& entry = children_.back();
  entry.parent = this;
  entry.room.reset(new ProgressRoom(weight));
  entry.room->entry_ = &entry;
  entry.room->setWeight(weight);
  return entry.room.get();
}

void Progress::setWeight(uint32_t weight) {
  if (weight == weight_) return;
  // The parent's childWeights_ changes by the difference, with unsigned wrap-around carrying
  // decreases.
  if (entry_ != nullptr) entry_->parent->childWeights_ += weight - weight_;
  weight_ = weight;
  propagate();
}

void DownloadProgress::transferStarted() { start_ = now(); }

void DownloadProgress::transferStopped() {
  const uint64_t t = now();
  if (start_ != 0 && t > start_) accumulated_ += t - start_;
}

void DownloadProgress::notify(uint32_t done, uint32_t total) {
  if (total == 0) return;
  // Only rising percentages are reported, so a drop in done never repeats onPercent for a lower
  // value.
  const uint32_t percent = done * 100u / total;
  if (percent > lastPercent_) {
    lastPercent_ = percent;
    onPercent(percent);
  }
}

double DownloadProgress::downloadSpeed() const {
  if (accumulated_ == 0 || bytes_ == 0) return 0;
  // accumulated_ is in microseconds, so dividing by 1e6 gives bytes per second.
  return bytes_ / (static_cast<double>(accumulated_) / 1e6);
}

uint64_t DownloadProgress::now() const {
  // A steady clock, so wall-clock changes do not affect measured transfer time.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace VARNO
