/*
 * Keeps timers in rings of buckets, one ring per level, where each higher level covers more ticks
 * per bucket. Starting a timer picks the finest level that can hold its delay and links it a
 * number of buckets ahead of that level's current position. Each tick moves level 0 by one bucket
 * and empties it, then drains a share of the active bucket on each upper level, either firing a
 * timer or placing it again for the ticks it still has left. New timers go into a bucket other
 * than the active one, so callbacks can start timers while a bucket is being drained.
 */
#include "core/timerw.h"

#include <algorithm>
#include <bit>

#include "core/die.h"

namespace core {

namespace {

bool isLog2(uint32_t v) { return std::has_single_bit(v) && v <= (uint32_t{1} << 30); }
uint32_t log2Of(uint32_t v) { return static_cast<uint32_t>(std::countr_zero(v)); }

RCtw initTWOne(cHTimerOneWheel& w, uint32_t size) {
  if (!isLog2(size)) return RC_HTW_ERR_NO_LOG2;
  w.buckets = std::make_unique<cHTimerBucket[]>(size);
  // An empty head must point to itself; a null one would look like a filled bucket to isSelf.
  for (uint32_t i = 0; i < size; i++) w.buckets[i].head.setSelf();
  w.activeBucket = &w.buckets[0];
  w.bucketIndex = 0;
  w.ticks = 0;
  w.wheelSize = size;
  w.wheelMask = size - 1;
  w.tickDone = false;
  return RC_HTW_OK;
}

}  // namespace

const char* RCtw::String() const {
  switch (v_) {
    case 0:
      return "RC_HTW_OK";
    case -1:
      return "RC_HTW_ERR_NO_RESOURCES";
    case -2:
      return "RC_HTW_ERR_TIMER_IS_ON";
    case -3:
      return "RC_HTW_ERR_NO_LOG2";
    case -4:
      return "RC_HTW_ERR_MAX_WHEELS";
    case -5:
      return "RC_HTW_ERR_NOT_ENOUGH_BITS";
    default:
      return "Unknown RC_HTW_ERR";
  }
}

void cHTimerWheelLink::appendTail(cHTimerWheelLink* head) {
  next = head;
  prev = head->prev;
  head->prev->next = this;
  head->prev = this;
}

// Clearing both links is what makes IsRunning false, so a second detach is caught by the null
// check.
void cHTimerWheelLink::detach() {
  if (next == nullptr || prev == nullptr) fatal(" next can't zero ");
  prev->next = next;
  next->prev = prev;
  reset();
}

CHTimerObj::~CHTimerObj() {
  if (IsRunning() && tw_ != nullptr) tw_->Stop(*this);
}

CNATimerWheel::~CNATimerWheel() {
  // Timers that outlive the wheel must not reach back into it.
  for (int l = 0; l < kMaxLevels; l++) {
    cHTimerOneWheel& w = timerw_[l];
    for (uint32_t b = 0; w.buckets && b < w.wheelSize; b++) {
      cHTimerWheelLink& head = w.buckets[b].head;
      while (!head.isSelf()) {
        CHTimerObj* t = CHTimerObj::from(head.next);
        t->detach();
        t->root_ = nullptr;
        t->tw_ = nullptr;
      }
    }
  }
}

RCtw CNATimerWheel::InitTW(uint32_t wheelSize, uint32_t level1Div, uint8_t levels) {
  for (auto& w : timerw_) {
    if (RCtw rc = initTWOne(w, wheelSize); !rc.ok()) return rc;
  }
  ticks_.fill(0);
  if (!isLog2(level1Div)) return RC_HTW_ERR_NO_LOG2;
  if (level1Div > wheelSize) return RC_HTW_ERR_NOT_ENOUGH_BITS;
  wheelSize_ = wheelSize;
  wheelShift_ = log2Of(wheelSize);
  wheelMask_ = wheelSize - 1;
  // With 1024 buckets and divisor 16 this is 10 - 4 = 6, so a level 1 bucket spans 64 ticks and a
  // level 2 bucket 4096.
  wheelLevel1Shift_ = wheelShift_ - log2Of(level1Div);
  wheelLevel1Err_ = (uint32_t{1} << wheelLevel1Shift_) - 1;
  noExceedFactor_ = 31 - 32 / level1Div;
  if (levels == 0 || levels > kMaxLevels) return RC_HTW_ERR_MAX_WHEELS;
  // Every level's ticks per bucket must fit in 32 bits.
  if ((levels - 1u) * wheelLevel1Shift_ >= 32) return RC_HTW_ERR_NOT_ENOUGH_BITS;
  maxLevels_ = levels;
  cntDiv_ = static_cast<uint16_t>(uint32_t{1} << wheelLevel1Shift_);
  for (int l = 1; l < kMaxLevels; l++) {
    uint32_t shift = static_cast<uint32_t>(l) * wheelLevel1Shift_;
    // The shift is evaluated for used levels only, whose shift the check above keeps below 32.
    exData_[l] = cnaTimerExData{.cntDiv = l < levels ? uint32_t{1} << shift : 0};
  }
  return RC_HTW_OK;
}

void CNATimerWheel::link(CHTimerObj& t, int level, uint32_t bucket) {
  cHTimerBucket& b = timerw_[level].buckets[bucket];
  t.appendTail(&b.head);
  b.count++;
  t.root_ = &b;
  t.wheel_ = static_cast<uint8_t>(level);
  t.tw_ = this;
}

void CNATimerWheel::unlink(CHTimerObj& t) {
  if (t.root_->count == 0) fatal(" counter can't be zero ");
  t.root_->count--;
  t.detach();
  t.root_ = nullptr;
}

RCtw CNATimerWheel::Start(CHTimerObj& t, uint32_t ticks) {
  if (t.IsRunning()) fatal(" can't start a running timer ");
  if (t.cb_ == nullptr) fatal(" can't start a timer without a callback (cb is nil) ");
  activeTimers_++;
  if (ticks >= wheelSize_) return restart(t, ticks);
  t.ticksLeft_ = 0;
  const cHTimerOneWheel& w = timerw_[0];
  // A delay of 0 becomes 1, because the active bucket has had its turn and would come round again
  // only after a full turn. The mask wraps the position: index 1020 plus 10 ticks gives bucket 6
  // of 1024.
  link(t, 0, (std::max(ticks, uint32_t{1}) + w.bucketIndex) & w.wheelMask);
  return RC_HTW_OK;
}

RCtw CNATimerWheel::restart(CHTimerObj& t, uint32_t ticks) {
  if (t.IsRunning()) return RC_HTW_ERR_TIMER_IS_ON;
  uint32_t span = uint32_t{1} << wheelLevel1Shift_;
  uint32_t shift = wheelLevel1Shift_;
  for (int l = 1; l < maxLevels_; l++) {
    uint32_t e = (ticks + span - 1) >> shift;  // 32-bit, like the counts it came from
    if (e < wheelSize_) {
      t.ticksLeft_ = 0;
      const cHTimerOneWheel& w = timerw_[l];
      // The current bucket counts as the first, hence the - 1: 5000 ticks on level 1 give e = 79,
      // placed 78 buckets ahead. The minimum of 2 keeps the timer out of the active bucket, which
      // may be draining.
      link(t, l, (std::max(e, uint32_t{2}) + w.bucketIndex - 1) & w.wheelMask);
      return RC_HTW_OK;
    }
    span <<= wheelLevel1Shift_;
    shift += wheelLevel1Shift_;
  }
  const int top = maxLevels_ - 1;
  const cHTimerOneWheel& w = timerw_[top];
  // Too long for the top level, so the timer takes its farthest bucket and remembers the rest.
  // With three levels of 1024, 5000000 ticks use up 1023 * 4096 = 4190208 and leave 809792 for
  // OnTick to place again.
  t.ticksLeft_ = ticks - wheelMask_ * (uint32_t{1} << (shift - wheelLevel1Shift_));
  link(t, top, (wheelSize_ + w.bucketIndex - 1) & w.wheelMask);
  return RC_HTW_OK;
}

RCtw CNATimerWheel::Stop(CHTimerObj& t) {
  if (!t.IsRunning()) return RC_HTW_OK;
  unlink(t);
  activeTimers_--;
  return RC_HTW_OK;
}

void CNATimerWheel::advance(int level) {
  cHTimerOneWheel& w = timerw_[level];
  w.bucketIndex = (w.bucketIndex + 1) & w.wheelMask;
  w.tickDone = w.bucketIndex == 0;
  w.activeBucket = &w.buckets[w.bucketIndex];
  ticks_[level]++;
  w.ticks++;
}

// The timer is unlinked before its callback runs, so the callback may start it again.
void CNATimerWheel::fire(CHTimerObj& t) {
  // Nothing touches the timer after its callback returns, so the callback may also destroy it.
  unlink(t);
  activeTimers_--;
  t.cb_(t.cbArg_);
  processedEvents_++;
}

void CNATimerWheel::OnTick(uint32_t minPerTick) {
  advance(0);
  cHTimerBucket* b0 = timerw_[0].activeBucket;
  while (!b0->head.isSelf()) fire(*CHTimerObj::from(b0->head.next));

  for (int l = 1; l < maxLevels_; l++) {
    cnaTimerExData& ex = exData_[l];
    cHTimerBucket* b = timerw_[l].activeBucket;
    if (!b->head.isSelf()) {
      // The quota is fixed at the start of a period and rounded up, so the bucket is empty before
      // the level advances: 6400 timers over 64 ticks make 100 per tick.
      if (ex.cntState == 0) ex.cntPerIte = std::max(minPerTick, (b->count + ex.cntDiv - 1) / ex.cntDiv);
      for (uint32_t n = 0; n < ex.cntPerIte && !b->head.isSelf(); n++) {
        CHTimerObj& t = *CHTimerObj::from(b->head.next);
        if (t.ticksLeft_ != 0) {
          // The timer stays active throughout, so activeTimers_ is left unchanged, unlike in Stop
          // and fire.
          unlink(t);
          restart(t, t.ticksLeft_);
        } else {
          fire(t);
        }
      }
    }
    // Advancing comes after draining, so the newly active bucket gets its first share on the next
    // tick.
    if (++ex.cntState >= ex.cntDiv) {
      advance(l);
      ex.cntState = 0;
    }
  }
}

}  // namespace core
